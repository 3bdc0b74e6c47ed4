// quill's exit status and the error that stands for a wrong command line. Every command answers
// one of these statuses; main turns a UsageError into kExitUsage.
#pragma once

#include <stdexcept>

namespace quill {

// Exit status: 0 done, 1 a plug-in or file failed, 2 the command line is wrong, 3 a plug-in of a
// render crashed, 4 a plug-in of a render stopped answering for --timeout seconds. A render
// stopped by SIGINT, SIGTERM or SIGHUP ends with 128 + the signal (130, 143, 129); one whose
// reader closed its pipe ends by SIGPIPE, which a shell shows as 141.
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitCrashed = 3;
inline constexpr int kExitTimedOut = 4;

// A mistake in what the user asked for (unknown parameter, bad value), as opposed to a failure of
// the plug-in or the system.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The reader of a pipe quill writes to has gone (`quill render --csv - | head`): the reader's
// choice, not a failure. quill removes its temporary files and ends quietly by SIGPIPE, as the
// other programs of a pipeline do.
class ClosedPipe : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace quill
