// The files quill render writes, never losing one: each output is written to a new temporary
// file in the target's own directory and renamed over the target only when the whole render has
// succeeded. On a failure, and on SIGINT, SIGTERM or SIGHUP, quill removes only its own
// temporary files; it never removes or replaces a path it did not create.
#pragma once

#include <string>

namespace quill {

// One output. "-" is standard output. A target that exists and is not a regular file (a
// device, a pipe) is written like standard output: from an unnamed temporary file, copied to it
// at the end. A directory is an error.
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
    // Removes the temporary file unless commit() succeeded.
    ~OutputFile();

    // The descriptor to write to.
    int fd() const { return descriptor; }
    // The target as the user named it (for messages).
    const std::string& name() const { return targetName; }
    bool toStdout() const { return targetName == "-"; }

    // Puts the written file in place: renamed over the target, or copied to standard output
    // or the device. Throws std::runtime_error.
    void commit();

private:
    void discard();

    std::string targetName;
    std::string renameTo; // where the temporary file goes (the target, symlinks followed)
    std::string temp;     // the temporary file's path; empty when it has none
    std::string copyTo;   // a device or pipe to copy to at commit
    bool copyToStdout = false;
    int descriptor = -1;
    int slot = -1; // in the signal handler's list
    bool committed = false;
};

// While a render runs: SIGINT, SIGTERM and SIGHUP remove every temporary file of an OutputFile
// alive at that moment, print one line on standard error and end quill with 128 + the signal
// (130, 143, 129). Restores the previous handlers when it ends.
class InterruptGuard {
public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

    // Holds the signals back (while the outputs are put in place) until release().
    void hold();
    void release();
};

} // namespace quill
