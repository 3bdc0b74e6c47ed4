// The files quill render writes, never losing one: each output is written to a new temporary
// file in the target's own directory, and the outputs are put in place all together, only when
// the whole render has succeeded and every output has been written. On a failure, and on
// SIGINT, SIGTERM or SIGHUP, quill removes only its own temporary files; it never removes or
// replaces a path it did not create, and never writes an output over another output or over a
// file it reads.
#pragma once

#include <string>
#include <vector>

namespace quill {

class InterruptGuard;

// A file quill render names on its command line, for the check that no two of them are one.
struct NamedFile {
    std::string role; // "--out", "the plug-in", ...
    std::string path; // as the user gave it
};

// Throws UsageError when two outputs are one file, or an output is one of the inputs (the
// plug-ins, the automation file, quill itself), naming both. Files are compared by device and
// inode after following symbolic links; a target that does not exist yet by the path it would
// be created at. Standard output ("-") and character devices (/dev/null takes any number of
// outputs) are left out.
void checkOutputsApart(const std::vector<NamedFile>& outputs, const std::vector<NamedFile>& inputs);

// One output. "-" is standard output. A target that exists and is not a regular file (a
// device, a named pipe) is written like standard output: from an unnamed temporary file, copied
// to it at the end. A directory is an error. Through a symbolic link the file it points to is
// written (and created, when the link dangles).
class OutputFile {
public:
    enum class Mode {
        Seekable, // the writer needs to seek back (MIDI, WAV): "-" goes through a temporary file
        Stream,   // written front to back (a listing): "-" is standard output itself
    };

    // Checks the target and creates the temporary file. Throws std::runtime_error
    // ("cannot write TARGET: why") before anything runs.
    OutputFile(std::string target, Mode mode);
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // Removes the temporary file unless the output was put in place.
    ~OutputFile();

    // The descriptor to write to.
    int fd() const { return descriptor; }
    // The target as the user named it (for messages).
    const std::string& name() const { return targetName; }
    bool toStdout() const { return targetName == "-"; }

    // Puts every output in place, or none. First the outputs bound for standard output, a
    // device or a named pipe are copied there, with the signals working (a reader that never
    // comes cannot hold quill); bytes that reached a pipe or a terminal cannot be taken back,
    // but a failure there leaves every file target as it was. Then the temporary files are
    // flushed to disk, and then renamed over their targets with the signals held back for the
    // renames only; when a rename fails, the ones already done are undone (on file systems that
    // can swap two names; see renameat2). Throws std::runtime_error, or ClosedPipe when the
    // reader of standard output or of a named pipe has gone.
    static void commitAll(const std::vector<OutputFile*>& outputs, InterruptGuard& interrupts);

private:
    enum class Placed { No, Swapped, Created, Replaced };

    bool isFile() const { return !temp.empty(); }
    void sendOut();   // a stream output: copied to its destination
    void syncFile();  // a file output: flushed to disk and closed
    void place();     // a file output: renamed over its target
    void undoPlace(); // puts back what place() did, where it can
    void discard();

    std::string targetName;
    std::string renameTo; // where the temporary file goes (the target, symlinks followed)
    std::string temp;     // the temporary file's path; empty when it has none
    std::string copyTo;   // a device or pipe to copy to at commit
    bool copyToStdout = false;
    int descriptor = -1;
    int slot = -1; // in the signal handler's list
    Placed placed = Placed::No;
    bool committed = false;
};

// While a render runs: SIGINT, SIGTERM and SIGHUP remove every temporary file of an OutputFile
// alive at that moment, print one line on standard error and end quill with 128 + the signal
// (130, 143, 129). SIGPIPE does not end quill (nor the render's child process, which inherits
// this): a write to a closed pipe fails with EPIPE instead, so that quill can clean up first.
// Restores the previous handlers when it ends.
class InterruptGuard {
public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

    // Holds the signals back (while the outputs are renamed into place) until release().
    void hold();
    void release();
};

} // namespace quill
