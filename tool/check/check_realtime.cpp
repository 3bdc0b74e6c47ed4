// The real-time check: every call into the plug-in's processing entries runs inside a
// real-time context of LLVM's RealtimeSanitizer runtime, which intercepts malloc, free, locks
// and blocking system calls there. The runtime is linked, when it is available at build time
// (libclang_rt.rtsan), into a small helper program, quill-realtime-check, and not into quill:
// its interceptors would otherwise sit under every system call of quill render. quill runs the
// check by starting the helper; its entry points are weak here, so a quill built without the
// helper says that the check was skipped.
//
// What fails and what passes: a call that can wait or allocate fails (the runtime stops the
// process at the first one: a blocking lock, a wait, malloc/free, file or console I/O, sleeping,
// a blocking system call). A try-lock never waits, and the unlock of a mutex the same thread
// obtained by a try-lock inside the plug-in's processing releases it without waiting: that is
// the accepted way to share state with the audio thread, so it passes with a WARN and the
// counts. The runtime of LLVM 19 has no suppressions and does not intercept
// pthread_mutex_trylock, but it intercepts pthread_mutex_unlock; so the helper interposes both
// (realtime_locks.cpp, exported from the helper, see check.cmake) and counts into the state here
// (check_realtime_locks.h).
//
// The helper beats once per processing call on a pipe to quill check's child, which passes the
// beats on as progress, so that a slow real-time run is told from a hung one. The helper ends
// with that child (a parent-death signal), also when quill stops the child because the plug-in
// hangs.
//
// The check runs the plug-in through the hosted-plug-in interface, either format, with the hooks
// around the plug-in's own work set (PluginCallHooks): the real-time context is entered just
// before each call into its processing and left while a host function it calls runs, so that
// only the plug-in's own work counts.

#include "tool/check/check.h"
#include "tool/check/check_realtime_locks.h"
#include "tool/check/check_support.h"
#include "tool/host/isolate.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

// The RealtimeSanitizer runtime's own names, present only in quill-realtime-check.
extern "C" {
void __rtsan_init() __attribute__((weak));           // NOLINT(bugprone-reserved-identifier)
void __rtsan_realtime_enter() __attribute__((weak)); // NOLINT(bugprone-reserved-identifier)
void __rtsan_realtime_exit() __attribute__((weak));  // NOLINT(bugprone-reserved-identifier)
}

namespace quill {

bool realtimeSanitizerLinked() {
    return __rtsan_init != nullptr && __rtsan_realtime_enter != nullptr &&
           __rtsan_realtime_exit != nullptr;
}

namespace realtime {

thread_local bool t_realtime = false;
thread_local TryLocked t_tryLocked;
std::atomic<std::int64_t> g_tryLocks{0};
std::atomic<std::int64_t> g_tryObtained{0};
std::atomic<std::int64_t> g_tryUnlocks{0};

} // namespace realtime

namespace {

using realtime::t_realtime;

constexpr const char* kStage = "quill-check-stage: ";
constexpr const char* kViolation = "intercepted call to real-time unsafe function";

// In the helper: the pipe its beats go to (-1: none).
int g_beatFd = -1;

// One beat of progress: into the stage buffer in quill check's child, down the pipe in the helper.
// Called between processing calls, outside the real-time context.
void beat() {
    check::progress();
    if (g_beatFd >= 0) {
        const char one = '.';
        if (::write(g_beatFd, &one, 1) < 0 && errno != EINTR) {
            g_beatFd = -1;
        }
    }
}
void enterRealtime() {
    t_realtime = true;
    __rtsan_realtime_enter();
}

void leaveRealtime() {
    __rtsan_realtime_exit();
    t_realtime = false;
}

void stage(const std::string& what) {
    check::stage("realtime: " + what);
    std::fprintf(stderr, "%s%s\n", kStage, what.c_str());
    std::fflush(stderr);
    // In the helper the stage goes down the beat pipe too, a line between the beats.
    if (g_beatFd >= 0) {
        const std::string line = "\n" + what + "\n";
        if (::write(g_beatFd, line.data(), line.size()) < 0 && errno != EINTR) {
            g_beatFd = -1;
        }
    }
}

// quill-realtime-check beside quill, or where it is installed.
std::string helperPath() {
    char exe[4096] = {};
    const ssize_t len = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (len <= 0) {
        return {};
    }
    std::string dir(exe, static_cast<std::size_t>(len));
    dir.erase(dir.rfind('/'));
    for (const std::string& candidate :
         {dir + "/quill-realtime-check", dir + "/../libexec/quill/quill-realtime-check"}) {
        if (char resolved[4096]; ::access(candidate.c_str(), X_OK) == 0 &&
                                 ::realpath(candidate.c_str(), resolved) != nullptr) {
            return resolved;
        }
    }
    return {};
}

// What the helper prints on standard output: the status, the reason, then one note a line.
std::string formatResult(const CheckResult& r) {
    const auto flat = [](std::string s) {
        std::replace(s.begin(), s.end(), '\n', ' ');
        return s;
    };
    std::string out = std::to_string(static_cast<int>(r.status)) + "\n" + flat(r.reason) + "\n";
    for (const std::string& n : r.notes) {
        out += flat(n) + "\n";
    }
    return out;
}

CheckResult parseResult(const std::string& text) {
    CheckResult r;
    r.name = "realtime";
    std::size_t pos = 0;
    std::vector<std::string> lines;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    if (lines.size() < 2) {
        r.status = CheckStatus::Fail;
        r.reason = "quill-realtime-check answered nothing readable";
        return r;
    }
    r.status = static_cast<CheckStatus>(std::atoi(lines[0].c_str()));
    r.reason = lines[1];
    r.notes.assign(lines.begin() + 2, lines.end());
    return r;
}

// Runs the check in the helper (its standard error is this process's, so the runtime's report
// reaches the caller). A helper that dies makes this process die the same way, so that the
// group's death report reads the runtime's words.
std::vector<CheckResult> realtimeInHelper(const std::string& helper, const CheckContext& c) {
    int out[2];
    int beats[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot create a pipe for quill-realtime-check");
    }
    if (::pipe2(beats, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        throw std::runtime_error("cannot create a pipe for quill-realtime-check");
    }
    std::string path = c.path, seed = std::to_string(c.seed), self = helper;
    std::string budget = std::to_string(c.budgetSeconds), beatFd = "3";
    char* argv[] = {self.data(), path.data(), seed.data(), budget.data(), beatFd.data(), nullptr};
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls until exec. The helper ends with this process, however it
        // ends: a plug-in that hangs in the helper gets this process stopped.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(1);
        }
        // dup2 leaves the copies open across exec; an end already at its number is kept open.
        for (const auto& [from, to] : {std::pair{out[1], STDOUT_FILENO}, {beats[1], 3}}) {
            if (from == to) {
                ::fcntl(to, F_SETFD, 0);
            } else if (::dup2(from, to) < 0) {
                ::_exit(127);
            }
        }
        ::execv(helper.c_str(), argv);
        ::_exit(127);
    }
    const int forkError = errno;
    ::close(out[1]);
    ::close(beats[1]);
    if (pid < 0) {
        ::close(out[0]);
        ::close(beats[0]);
        throw std::runtime_error("cannot start " + helper + ": " + std::strerror(forkError));
    }
    // The answer, and the beats passed on as this child's progress, until the helper ends (a
    // process the plug-in started may hold the pipes open after that).
    std::string text;
    char buffer[4096];
    bool beating = true;
    bool answering = true;
    std::string stageLine;
    int status = 0;
    bool ended = false;
    while (!ended) {
        const auto wanted = [](bool open) { return static_cast<short>(open ? POLLIN : 0); };
        pollfd fds[2] = {{out[0], wanted(answering), 0}, {beats[0], wanted(beating), 0}};
        if (::poll(fds, 2, 100) < 0 && errno != EINTR) {
            break;
        }
        if (beating && fds[1].revents != 0) {
            const ssize_t n = ::read(beats[0], buffer, sizeof buffer);
            if (n > 0) {
                // Beats are dots; a stage is a line of its own between them.
                for (ssize_t i = 0; i < n; ++i) {
                    if (buffer[i] == '\n') {
                        if (!stageLine.empty()) {
                            check::stage("realtime: " + stageLine);
                        }
                        stageLine.clear();
                    } else if (buffer[i] != '.' || !stageLine.empty()) {
                        stageLine += buffer[i];
                    }
                }
                check::progress();
            } else if (n == 0 || errno != EINTR) {
                beating = false;
            }
        }
        if (answering && fds[0].revents != 0) {
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n > 0) {
                text.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                answering = false;
            }
        }
        ended = childEnded(pid, status);
    }
    if (ended) {
        drainPipe(out[0], text, std::string::npos);
    }
    ::close(out[0]);
    ::close(beats[0]);
    while (!ended && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) {
        std::signal(WTERMSIG(status), SIG_DFL);
        ::raise(WTERMSIG(status));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fflush(nullptr);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }
    return {parseResult(text)};
}

std::vector<CheckResult> realtimeRun(const CheckContext& c) {
    CheckResult r;
    r.name = "realtime";
    if (!realtimeSanitizerLinked()) {
        if (const std::string helper = helperPath(); !helper.empty()) {
            return realtimeInHelper(helper, c);
        }
        r.status = CheckStatus::Skip;
        r.reason = "this quill was built without the RealtimeSanitizer runtime "
                   "(libclang_rt.rtsan from libclang-rt-19-dev): not checked";
        return {r};
    }
    __rtsan_init();
    if (realtime::resolveLockFunctions != nullptr) {
        realtime::resolveLockFunctions();
    }
    stage("loading");
    std::unique_ptr<HostedPlugin> plug = check::openInstance(c, {44100.0, 4096});
    check::Rng rng(c.seed, "realtime");
    const bool lv2 = plug->format() == PluginFormat::Lv2;
    std::int64_t calls = 0, events = 0;
    std::vector<PluginEvent> sent;
    sent.reserve(1 << 16);
    std::vector<std::int32_t> lengths = {1, 64, 512, 4096};
    // Heavy plug-ins (convolution with tiny blocks) get 5 s for each length, less when the
    // group's budget is short (48 lengths share it).
    const double perLength = std::min(5000.0, c.budgetSeconds * 1000.0 / 60.0);
    for (int i = 0; i < 8; ++i) {
        lengths.push_back(rng.range(0, 2048));
    }
    setPluginCallHooks({&enterRealtime, &leaveRealtime});
    for (const double rate : {44100.0, 96000.0}) {
        for (const bool replacing : {true, false}) {
            if (!replacing && !plug->hasAccumulatingEntry()) {
                continue;
            }
            if (replacing && plug->vst2() != nullptr &&
                plug->vst2()->effect().processReplacing == nullptr) {
                continue;
            }
            for (const std::int32_t frames : lengths) {
                stage(std::string(lv2         ? "run"
                                  : replacing ? "processReplacing"
                                              : "process") +
                      " at " + check::formatFloat(rate) + " Hz, blocks of " +
                      std::to_string(frames));
                plug->deactivate();
                if (plug->canChangeSetup()) {
                    plug->changeSetup({rate, std::max(frames, 1)});
                } else if (plug->setup().sampleRate != rate) {
                    // The new instance first: the library stays loaded (see useSetup).
                    plug = check::openInstance(c, {rate, 4096});
                }
                plug->setEventSink(&sent);
                plug->activate();
                check::AudioBuffers audio(plug->audioInputs(), plug->audioOutputs(), c.seed);
                const std::size_t params = plug->parameters().size();
                const std::int64_t count = std::clamp<std::int64_t>(
                    static_cast<std::int64_t>(rate / 8) / std::max(frames, 1), 4, 4000);
                const auto started = std::chrono::steady_clock::now();
                for (std::int64_t b = 0; b < count && check::millisecondsSince(started) < perLength;
                     ++b) {
                    beat();
                    if (params > 0 && b % 4 == 3) {
                        const std::size_t i =
                            static_cast<std::size_t>(rng.range(0, static_cast<int>(params) - 1));
                        plug->setParameterValue(i, check::randomValue(rng, plug->parameters()[i]));
                    }
                    audio.prepare(frames);
                    plug->process({audio.inputs(), audio.outputs(), frames, {}, !replacing});
                    events += static_cast<std::int64_t>(sent.size());
                    sent.clear();
                    ++calls;
                }
            }
        }
    }
    setPluginCallHooks({});
    stage("closing");
    plug->deactivate();
    plug.reset();
    r.reason = std::to_string(calls) +
               (lv2 ? " calls of run() (44100 and 96000 Hz, "
                    : " processing calls (44100 and 96000 Hz, both entries, ") +
               "blocks of 0 to 4096, parameter changes between them) in a real-time context: "
               "no allocation, lock or blocking system call";
    r.notes.push_back(std::to_string(events) + " events received meanwhile");
    if (realtime::g_tryLocks > 0) {
        check::raise(r, CheckStatus::Warn,
                     "no call that can wait or allocate in " + std::to_string(calls) +
                         " processing calls, but " + std::to_string(realtime::g_tryLocks.load()) +
                         " try-locks (" + std::to_string(realtime::g_tryObtained.load()) +
                         " obtained the mutex) and " +
                         std::to_string(realtime::g_tryUnlocks.load()) +
                         " unlocks of a mutex obtained by a try-lock");
    }
    return {r};
}

std::vector<CheckResult> realtimeDeath(const std::string& why, const std::string& output) {
    CheckResult r;
    r.name = "realtime";
    r.status = CheckStatus::Fail;
    std::string where;
    std::size_t stagePos = std::string::npos;
    for (std::size_t pos = output.find(kStage); pos != std::string::npos;
         pos = output.find(kStage, pos + 1)) {
        stagePos = pos;
    }
    if (stagePos != std::string::npos) {
        const std::size_t start = stagePos + std::strlen(kStage);
        where = output.substr(start, output.find('\n', start) - start);
    }
    const std::size_t v = output.find(kViolation);
    if (v != std::string::npos) {
        const std::size_t open = output.find('`', v);
        const std::size_t close = open == std::string::npos ? open : output.find('`', open + 1);
        const std::string function =
            close == std::string::npos ? "?" : output.substr(open + 1, close - open - 1);
        r.reason = "real-time violation: the plug-in called " + function + " during " + where;
        // The first frames of the stack in the plug-in, as the runtime printed them.
        char exe[4096] = {};
        const ssize_t len = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
        const std::string self = len > 0 ? std::string(exe, static_cast<std::size_t>(len)) : "";
        std::size_t line = output.find('\n', v);
        for (int k = 0; k < 4 && line != std::string::npos; ++k) {
            const std::size_t next = output.find('\n', line + 1);
            std::string text = output.substr(line + 1, next == std::string::npos ? std::string::npos
                                                                                 : next - line - 1);
            while (!text.empty() && text.front() == ' ') {
                text.erase(0, 1);
            }
            // The runtime's own frames (in quill or its helper) and its symbolizer remarks say
            // nothing.
            const std::string helper = helperPath();
            const bool own =
                (!self.empty() && text.find("(" + self + "+") != std::string::npos) ||
                (!helper.empty() && text.find("(" + helper + "+") != std::string::npos);
            if (!text.empty() && text.rfind("==", 0) != 0 && !own) {
                r.notes.push_back(text);
            } else {
                --k;
            }
            line = next;
        }
        r.notes.push_back("the runtime stops at the first violation; fix it and run again to "
                          "see the next");
    } else {
        r.reason = "the plug-in " + why;
    }
    return {r};
}

} // namespace

CheckGroup realtimeGroup() { return {{"realtime"}, realtimeRun, true, realtimeDeath}; }

int realtimeCheckMain(int argc, char** argv) {
    if ((argc != 3 && argc != 5) || !realtimeSanitizerLinked()) {
        std::fprintf(stderr, "quill-realtime-check PLUGIN SEED [BUDGET-SECONDS BEAT-FD]: quill "
                             "check's real-time check, run by quill (built with the "
                             "RealtimeSanitizer runtime)\n");
        return 2;
    }
    CheckContext context;
    context.path = argv[1];
    context.seed = std::strtoull(argv[2], nullptr, 10);
    if (argc == 5) {
        context.budgetSeconds = std::strtod(argv[3], nullptr);
        g_beatFd = std::atoi(argv[4]);
        // Not passed on to programs the plug-in starts.
        ::fcntl(g_beatFd, F_SETFD, FD_CLOEXEC);
    }
    // The answer goes to standard output as it is now, through a copy that programs the plug-in
    // starts do not get; what the plug-in itself prints goes to standard error, so that it
    // cannot mix with the answer.
    const int answerFd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (answerFd >= 0) {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
    }
    try {
        context.plugin = findPlugin(context.path);
        const std::vector<CheckResult> results = realtimeRun(context);
        const std::string answer = formatResult(results.at(0));
        std::fflush(stdout);
        for (std::size_t done = 0; done < answer.size();) {
            const ssize_t n = ::write(answerFd >= 0 ? answerFd : STDOUT_FILENO,
                                      answer.data() + done, answer.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return 1;
            }
            done += static_cast<std::size_t>(n);
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quill-realtime-check: %s\n", e.what());
        return 1;
    }
}

} // namespace quill
