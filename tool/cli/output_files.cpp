#include "tool/cli/output_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace quill {

namespace {

// The temporary files alive now, for the signal handler: fixed storage, so that the handler
// reads nothing that may be moving. A slot is in use when its first byte is not NUL.
constexpr int kSlots = 8;
char g_temps[kSlots][PATH_MAX];

int registerTemp(const std::string& path) {
    for (int i = 0; i < kSlots; ++i) {
        if (g_temps[i][0] == '\0' && path.size() < PATH_MAX) {
            std::memcpy(g_temps[i], path.c_str(), path.size() + 1);
            return i;
        }
    }
    return -1;
}

void forgetTemp(int slot) {
    if (slot >= 0) {
        g_temps[slot][0] = '\0';
    }
}

void writeStderr(const char* text) {
    const std::size_t n = std::strlen(text);
    ssize_t ignored = ::write(STDERR_FILENO, text, n);
    (void)ignored;
}

extern "C" void onInterrupt(int sig) {
    // Only async-signal-safe calls here: unlink, write, _exit. The child process that runs the
    // plug-ins ends with quill (it asked the kernel for that when it started).
    bool removed = false;
    for (auto& temp : g_temps) {
        if (temp[0] != '\0') {
            ::unlink(temp);
            removed = true;
        }
    }
    writeStderr(sig == SIGINT    ? "quill: stopped by SIGINT"
                : sig == SIGTERM ? "quill: stopped by SIGTERM"
                                 : "quill: stopped by SIGHUP");
    writeStderr(removed ? "; the outputs were left as they were\n" : "\n");
    ::_exit(128 + sig);
}

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction g_previous[3];

[[noreturn]] void cannotWrite(const std::string& target, const std::string& why) {
    throw std::runtime_error("cannot write " + target + ": " + why);
}

std::string directoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An unnamed temporary file (for standard output and devices): nothing to clean up.
int anonymousTemp(const std::string& target) {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern =
        std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/quill-render-XXXXXX";
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        cannotWrite(target, std::string("cannot create a temporary file in ") +
                                directoryOf(pattern) + ": " + std::strerror(errno));
    }
    ::unlink(pattern.c_str());
    return fd;
}

void copyAll(int from, int to, const std::string& target) {
    if (::lseek(from, 0, SEEK_SET) < 0) {
        cannotWrite(target, std::strerror(errno));
    }
    char buffer[1 << 16];
    for (;;) {
        ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            cannotWrite(target, std::strerror(errno));
        }
        if (n == 0) {
            return;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(to, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w <= 0) {
                cannotWrite(target, std::strerror(errno));
            }
            done += w;
        }
    }
}

} // namespace

OutputFile::OutputFile(std::string target, Mode mode) : targetName(std::move(target)) {
    if (targetName == "-") {
        if (mode == Mode::Stream) {
            // A copy: while plug-ins run, standard output itself is pointed at standard error.
            descriptor = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
            if (descriptor < 0) {
                cannotWrite("standard output", std::strerror(errno));
            }
        } else {
            descriptor = anonymousTemp(targetName);
            copyToStdout = true;
        }
        return;
    }
    struct stat st {};
    if (::stat(targetName.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            cannotWrite(targetName, std::strerror(EISDIR));
        }
        if (!S_ISREG(st.st_mode)) { // a device or a pipe: written at the end, never replaced
            if (::access(targetName.c_str(), W_OK) != 0) {
                cannotWrite(targetName, std::strerror(errno));
            }
            descriptor = anonymousTemp(targetName);
            copyTo = targetName;
            return;
        }
    }
    // Through a symbolic link the file it points to is replaced, not the link.
    renameTo = targetName;
    char resolved[PATH_MAX];
    if (::realpath(targetName.c_str(), resolved) != nullptr) {
        renameTo = resolved;
    }
    std::string pattern = directoryOf(renameTo) + "/." + baseName(renameTo) + ".quill-XXXXXX";
    descriptor = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (descriptor < 0) {
        cannotWrite(targetName, std::strerror(errno));
    }
    temp = pattern;
    slot = registerTemp(temp);
    // The new file gets the mode the old one had, or what a newly created file would get.
    mode_t permissions = 0666;
    if (::stat(renameTo.c_str(), &st) == 0) {
        permissions = st.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        permissions &= ~mask;
    }
    ::fchmod(descriptor, permissions);
}

OutputFile::~OutputFile() {
    if (!committed) {
        discard();
    }
}

void OutputFile::discard() {
    if (!temp.empty()) {
        ::unlink(temp.c_str());
        forgetTemp(slot);
        temp.clear();
    }
    if (descriptor >= 0) {
        ::close(descriptor);
    }
    descriptor = -1;
}

void OutputFile::commit() {
    if (copyToStdout) {
        copyAll(descriptor, STDOUT_FILENO, targetName);
    } else if (!copyTo.empty()) {
        const int to = ::open(copyTo.c_str(), O_WRONLY | O_CLOEXEC);
        if (to < 0) {
            cannotWrite(targetName, std::strerror(errno));
        }
        try {
            copyAll(descriptor, to, targetName);
        } catch (...) {
            ::close(to);
            throw;
        }
        ::close(to);
    } else if (!temp.empty()) {
        if (::fsync(descriptor) != 0) {
            cannotWrite(targetName, std::strerror(errno));
        }
        if (::rename(temp.c_str(), renameTo.c_str()) != 0) {
            cannotWrite(targetName, std::strerror(errno));
        }
        forgetTemp(slot);
        temp.clear();
    }
    if (descriptor >= 0 && ::close(descriptor) != 0) {
        descriptor = -1;
        cannotWrite(targetName, std::strerror(errno));
    }
    descriptor = -1;
    committed = true;
}

InterruptGuard::InterruptGuard() {
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    for (int sig : kSignals) {
        sigaddset(&action.sa_mask, sig); // one handler at a time
    }
    for (int i = 0; i < 3; ++i) {
        ::sigaction(kSignals[i], &action, &g_previous[i]);
    }
}

InterruptGuard::~InterruptGuard() {
    release(); // a signal held back until now still finds quill's handler
    for (int i = 0; i < 3; ++i) {
        ::sigaction(kSignals[i], &g_previous[i], nullptr);
    }
}

void InterruptGuard::hold() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kSignals) {
        sigaddset(&set, sig);
    }
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
}

void InterruptGuard::release() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kSignals) {
        sigaddset(&set, sig);
    }
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

} // namespace quill
