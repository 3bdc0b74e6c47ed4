// quill check: a battery of tests that a VST 2 plug-in should survive in any host. Each group
// of checks runs in its own child process, so a plug-in that crashes or hangs fails that
// group and the others still run.
#pragma once

#include <string>
#include <vector>

namespace quill {

struct CheckArgs {
    std::string plugin; // empty: the Quillmont plug-in beside quill
    bool json = false;
    std::string seed;                // empty: a new one, printed
    bool quick = false;              // shorter stress phases (for CI)
    bool verbose = false;            // every note, not only those of warnings and failures
    std::string timeout = "300";     // time budget of each group of checks, seconds
    std::vector<std::string> only;   // run only these checks (by name)
    std::string cycles = "1000";     // open/close cycles
    std::string threadSeconds = "3"; // thread-safety run (0.5 with --quick)
};

// Runs the battery, prints one line per check and a summary. Answers the exit status: 0 when
// nothing failed, 1 when a check failed or the plug-in cannot be loaded; throws UsageError
// for bad options.
int runCheck(const CheckArgs& args);

// The names of the checks, in the order they run.
std::vector<std::string> checkNames();

// True when the RealtimeSanitizer runtime is linked into this program.
bool realtimeSanitizerLinked();

// main() of quill-realtime-check, the program with the sanitizer's runtime that the real-time
// group runs: PLUGIN SEED; prints the result on standard output.
int realtimeCheckMain(int argc, char** argv);

} // namespace quill
