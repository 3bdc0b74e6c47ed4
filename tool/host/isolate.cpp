/*
 * Runs a function in a forked child and collects its outcome in the parent. Results come back
 * through a pipe, the child's output optionally through a second pipe, and progress notes through
 * an anonymous shared mapping. The child tags its answer 'O' for a returned text or 'E' for an
 * exception message, then leaves with _exit. The parent polls the pipes in steps of at most 100
 * ms, checking the deadline, changes to the stage and whether the child has ended. On a time-out
 * or stall it kills the child, then reaps it and turns the status and answer into an
 * IsolatedResult.
 */
#include "tool/host/isolate.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

namespace quill {

namespace {

// The cap on captured output, 1 MiB. Bytes past it are still read and dropped, so the child never
// blocks on a full pipe.
constexpr std::size_t kCapturedLimit = 1u << 20;

// Retries after EINTR and after short writes. Any other failure, or a zero-byte write, stops
// silently, so the parent receives only what got through.
void writeAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

// Memory the child writes and the parent reads after the child has ended.
class SharedStage {
public:
    // A size of 0 or a failed mmap leaves `mapped` null: span() is then empty, changed() is always
    // false and text() is empty. The mapping is MAP_SHARED and made before the fork, so the
    // child's writes are visible to the parent.
    explicit SharedStage(std::size_t size) {
        if (size == 0) {
            return;
        }
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            return;
        }
        mapped = static_cast<char*>(p);
        mappedSize = size;
        mapped[0] = '\0';
    }
    ~SharedStage() {
        if (mapped != nullptr) {
            ::munmap(mapped, mappedSize);
        }
    }
    SharedStage(const SharedStage&) = delete;
    SharedStage& operator=(const SharedStage&) = delete;

    std::span<char> span() const { return {mapped, mappedSize}; }
    // True when the buffer differs from what it held at the last call.
    bool changed() {
        if (mapped == nullptr) {
            return false;
        }
        seen.resize(mappedSize);
        if (std::memcmp(seen.data(), mapped, mappedSize) == 0) {
            return false;
        }
        std::memcpy(seen.data(), mapped, mappedSize);
        return true;
    }
    std::string text() const {
        // strnlen keeps the note inside the mapping, so a child that never wrote a NUL yields at
        // most mappedSize bytes.
        return mapped != nullptr ? std::string(mapped, strnlen(mapped, mappedSize)) : std::string();
    }
    char first() const { return mapped != nullptr ? mapped[0] : '\0'; }

private:
    char* mapped = nullptr;
    std::size_t mappedSize = 0;
    std::vector<char> seen;
};

[[noreturn]] void runChild(const std::function<std::string(std::span<char>)>& work,
                           std::span<char> stage, int resultFd, int outputFd) {
    // The child ends with its parent, also when the parent is stopped from outside.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before prctl ran leaves the child reparented to pid 1, and the death
    // signal would never come, so the child leaves at once.
    if (::getppid() == 1) {
        ::_exit(1);
    }
    // A crash ends the child by its signal, whatever handlers the process had installed
    // (a sanitizer's, say), so that the parent can tell a crash from a failure.
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
        std::signal(sig, SIG_DFL);
    }
    // When output is captured, both standard output and standard error go into the pipe. Otherwise
    // standard output is pointed at standard error.
    if (outputFd >= 0) {
        ::dup2(outputFd, STDOUT_FILENO);
        ::dup2(outputFd, STDERR_FILENO);
        ::close(outputFd);
    } else {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
    }
    std::string message;
    try {
        // The first byte tags the message for the parent: 'O' for an answer, 'E' for an error.
        message = "O" + work(stage);
    } catch (const std::exception& e) {
        message = std::string("E") + e.what();
    } catch (...) {
        message = "Eunknown failure";
    }
    writeAll(resultFd, message);
    ::close(resultFd);
    // _exit neither flushes stdio nor runs atexit handlers, so buffered output is flushed here by
    // hand.
    std::fflush(nullptr);
    ::_exit(0);
}

} // namespace

bool childEnded(pid_t pid, int& status) {
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        // A return of 0 means the child is still running. ECHILD counts as ended, so a child that
        // cannot be waited for does not keep the loop running.
        return r == pid || (r < 0 && errno == ECHILD);
    }
}

void drainPipe(int fd, std::string& into, std::size_t limit) {
    // Switching to non-blocking makes read fail with EAGAIN once the pipe is empty, which ends the
    // loop. Example: with `into` at 1048000 bytes and the limit at 1048576, a 4096-byte read
    // appends 576 bytes and drops the rest.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        if (into.size() < limit) {
            into.append(buffer, std::min(static_cast<std::size_t>(n), limit - into.size()));
        }
    }
}

IsolatedResult runIsolated(const std::function<std::string(std::span<char> stage)>& work,
                           const IsolationOptions& options) {
    IsolatedResult result;
    int answer[2];
    int output[2] = {-1, -1};
    // Close-on-exec: a program a plug-in starts does not hold quill's pipes.
    if (::pipe2(answer, O_CLOEXEC) != 0) {
        result.error = std::string("cannot create a pipe: ") + std::strerror(errno);
        return result;
    }
    if (options.captureOutput && ::pipe2(output, O_CLOEXEC) != 0) {
        result.error = std::string("cannot create a pipe: ") + std::strerror(errno);
        ::close(answer[0]);
        ::close(answer[1]);
        return result;
    }
    SharedStage stage(options.stageSize);
    // Buffered output is flushed before the fork, so the child's copy of it is not written a
    // second time.
    std::fflush(nullptr); // nothing buffered may be written twice
    const pid_t pid = ::fork();
    if (pid < 0) {
        result.error = std::string("cannot start a child process: ") + std::strerror(errno);
        for (int fd : {answer[0], answer[1], output[0], output[1]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        return result;
    }
    if (pid == 0) {
        ::close(answer[0]);
        if (output[0] >= 0) {
            ::close(output[0]);
        }
        runChild(work, stage.span(), answer[1], output[1]);
    }
    ::close(answer[1]);
    if (output[1] >= 0) {
        ::close(output[1]);
    }

    std::string received;
    bool answerOpen = true;
    bool outputOpen = output[0] >= 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
    // Progress (a change of the stage buffer) is looked at every 100 ms when stalls count.
    const bool watchStall = options.stallSeconds > 0 && options.stageSize > 0;
    auto lastChange = std::chrono::steady_clock::now();
    char buffer[4096];
    bool ended = false; // the child has ended and `status` holds how
    int status = 0;
    while (answerOpen || outputOpen) {
        // With idleTimeout, every observed change moves the deadline forward. For example, a 10 s
        // time-out with a change at 7 s moves the deadline to 17 s. A stall needs stallSeconds
        // without any change, whether idleTimeout is on or off.
        if (options.idleTimeout || watchStall) {
            const auto now = std::chrono::steady_clock::now();
            if (stage.changed()) {
                lastChange = now;
                if (options.idleTimeout) {
                    deadline = now + std::chrono::seconds(options.timeoutSeconds);
                }
            } else if (watchStall &&
                       now - lastChange >= std::chrono::seconds(options.stallSeconds)) {
                result.stalled = true;
                break;
            }
            // While the first byte is the waiting mark, the deadline is renewed on every pass, so
            // the time-out cannot expire. The stall check above still applies.
            if (options.idleTimeout && options.waitingMark != '\0' &&
                stage.first() == options.waitingMark) {
                deadline = now + std::chrono::seconds(options.timeoutSeconds);
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            result.timedOut = true;
            break;
        }
        pollfd fds[2];
        nfds_t count = 0;
        if (answerOpen) {
            fds[count++] = {answer[0], POLLIN, 0};
        }
        if (outputOpen) {
            fds[count++] = {output[0], POLLIN, 0};
        }
        // Looked at every 100 ms at most: the child's end, a stall, the deadline.
        const int ready = ::poll(fds, count, static_cast<int>(std::min<long long>(left, 100)));
        for (nfds_t i = 0; ready > 0 && i < count; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                // After EINTR this descriptor is skipped for the pass; the next poll looks at it
                // again.
                continue;
            }
            const bool isAnswer = fds[i].fd == answer[0];
            // A read of 0 (end of file, including after POLLHUP) or an error closes that side for
            // the loop.
            if (n <= 0) {
                (isAnswer ? answerOpen : outputOpen) = false;
                continue;
            }
            if (isAnswer) {
                received.append(buffer, static_cast<std::size_t>(n));
            } else if (result.captured.size() < kCapturedLimit) {
                result.captured.append(buffer, static_cast<std::size_t>(n));
            }
        }
        // The child's end, not the pipes', ends the wait: a process it started may hold them.
        if (childEnded(pid, status)) {
            ended = true;
            break;
        }
    }
    // Only once the child has ended is the rest pulled out of the pipes. The answer has no limit;
    // captured output keeps its 1 MiB cap.
    if (ended) {
        if (answerOpen) {
            drainPipe(answer[0], received, std::string::npos);
        }
        if (outputOpen) {
            drainPipe(output[0], result.captured, kCapturedLimit);
        }
    }
    ::close(answer[0]);
    if (output[0] >= 0) {
        ::close(output[0]);
    }
    // If the child has not ended, either the wait ran out or both pipes closed first. The child is
    // killed only in the first case, and the blocking waitpid then reaps it in both.
    if (!ended) {
        if (result.timedOut || result.stalled) {
            ::kill(pid, SIGKILL);
        }
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // The stage is read here, after the child is gone; the parent's mapping lasts until `stage` is
    // destroyed at return.
    result.stage = stage.text();

    // A stall or time-out is reported first, then a signal, and only then the answer's tag, so a
    // child killed by a signal counts as crashed even if an 'O' answer arrived.
    if (result.stalled) {
        result.error =
            "made no progress for " + std::to_string(options.stallSeconds) + " s and was stopped";
    } else if (result.timedOut) {
        result.error = "did not finish within " + std::to_string(options.timeoutSeconds) +
                       " s and was stopped";
    } else if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char* name = ::strsignal(sig);
        result.error = "crashed (signal " + std::to_string(sig) + ", " +
                       (name != nullptr ? name : "unknown") + ")";
    } else if (!received.empty() && received[0] == 'O') {
        result.ok = true;
        result.output = received.substr(1);
    } else if (!received.empty() && received[0] == 'E') {
        result.threw = true;
        result.error = received.substr(1);
    } else {
        // The exit status is given as -1 when the child did not exit normally.
        result.error = "ended without an answer (exit status " +
                       std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
    }
    return result;
}

} // namespace quill
