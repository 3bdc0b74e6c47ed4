// Runs work in a child process so that a plug-in that crashes or hangs cannot take the
// caller down with it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <span>
#include <string>

namespace quill {

struct IsolationOptions {
    int timeoutSeconds = 10;
    // Collect the child's standard output and error (up to 1 MiB) into `captured`; otherwise
    // its standard output goes to standard error, so that a chatty plug-in cannot mix with
    // the caller's results.
    bool captureOutput = false;
    // Bytes of memory shared with the child and handed to work() as its stage buffer: a
    // NUL-terminated note of where it is, which the parent still reads after a crash or a hang.
    std::size_t stageSize = 0;
    // Count the time-out from the last change anywhere in the stage buffer rather than from the
    // start, so that long work that shows it advances (a render writing its position there) runs
    // as long as it needs and only a child that stops advancing is stopped.
    bool idleTimeout = false;
    // With a stage buffer: a child whose buffer has not changed anywhere for this many seconds
    // is stopped as stalled, before the time-out (0: never). With it the caller tells a child
    // that is slow (still advancing at the time-out) from one that hangs.
    int stallSeconds = 0;
    // With idleTimeout: while the stage buffer starts with this byte the child waits on
    // something the work does not control (the reader of a pipe it writes), and the time-out
    // does not run (0: none).
    char waitingMark = 0;
};

struct IsolatedResult {
    bool ok = false;
    std::string output;    // what the work answered, when ok
    std::string error;     // why not, when not ok: the work's exception, a signal, a time-out
    bool threw = false;    // error is the message of the exception the work threw
    bool timedOut = false; // error says the child was stopped at the time-out
    bool stalled = false;  // error says the child was stopped after no change (stallSeconds)
    std::string captured;  // the child's standard output and error, when captured
    std::string stage;     // the last note the work left in its stage buffer
};

// Forks; the child (which ends with its parent) runs work() with the stage buffer, sends back
// the text it answers or the message of the exception it throws, and ends with _exit. A crash
// ends it by its signal, whatever handlers the process had. The parent waits at most
// options.timeoutSeconds, then kills the child. The pipes to the child are close-on-exec, and
// the child is judged by its exit (waitpid), so that a process a plug-in starts and leaves
// running, holding a copy of the child's standard output, keeps nobody waiting.
IsolatedResult runIsolated(const std::function<std::string(std::span<char> stage)>& work,
                           const IsolationOptions& options);

// The same without a stage buffer or captured output.
inline IsolatedResult runIsolated(const std::function<std::string()>& work, int timeoutSeconds) {
    return runIsolated([&](std::span<char>) { return work(); },
                       IsolationOptions{.timeoutSeconds = timeoutSeconds});
}

// Whether the child `pid` has ended, without waiting; reaps it and stores its status when so.
bool childEnded(pid_t pid, int& status);

// Appends to `into` (up to `limit` bytes in all; the rest is read and dropped) what is waiting in
// the pipe `fd` now, without waiting for more: after its writer has ended, a process it started
// may hold the pipe open, so its end may never come.
void drainPipe(int fd, std::string& into, std::size_t limit);

} // namespace quill
