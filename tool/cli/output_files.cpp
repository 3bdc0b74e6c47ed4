#include "tool/cli/output_files.h"

#include "tool/cli/exit_codes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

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
    throw std::runtime_error("cannot write " + (target == "-" ? "standard output" : target) + ": " +
                             why);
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

// The path a symbolic link leads to, link after link, also when the last one dangles: where an
// output through it is written. A path that is not a link is its own; after 40 links (a loop)
// the last one is answered, still a link.
std::string followLinks(std::string path) {
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            return path;
        }
        std::string link(PATH_MAX, '\0');
        const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
        if (n <= 0) {
            return path;
        }
        link.resize(static_cast<std::size_t>(n));
        if (link[0] != '/') {
            link.insert(0, directoryOf(path) + "/");
        }
        path = std::move(link);
    }
    return path;
}

// ".NAME.quill-XXXXXX" beside the target, NAME shortened where the whole would be longer than
// the directory takes, so that every name the file system accepts can be a target.
std::string tempPattern(const std::string& target) {
    const std::string dir = directoryOf(target);
    std::string base = baseName(target);
    const std::string suffix = ".quill-XXXXXX";
    long nameMax = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    if (nameMax <= 0) {
        nameMax = 255;
    }
    const auto room =
        static_cast<std::size_t>(std::max<long>(nameMax - 1 - static_cast<long>(suffix.size()), 0));
    if (base.size() > room) {
        std::size_t cut = room;
        // Not inside a UTF-8 character.
        while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0u) == 0x80u) {
            --cut;
        }
        base.resize(cut);
    }
    return dir + "/." + base + suffix;
}

// What makes two names one file: device and inode when it exists, else the path it would be
// created at (its directory's real path and its own name).
struct FileIdentity {
    bool exists = false;
    bool characterDevice = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::string path;

    bool operator==(const FileIdentity& other) const {
        return exists == other.exists &&
               (exists ? device == other.device && inode == other.inode : path == other.path);
    }
};

FileIdentity identityOf(const std::string& path) {
    FileIdentity id;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        id.exists = true;
        id.characterDevice = S_ISCHR(st.st_mode);
        id.device = st.st_dev;
        id.inode = st.st_ino;
        return id;
    }
    const std::string target = followLinks(path);
    char resolved[PATH_MAX];
    id.path = ::realpath(directoryOf(target).c_str(), resolved) != nullptr
                  ? std::string(resolved) + "/" + baseName(target)
                  : target;
    return id;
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
            if (w < 0 && errno == EPIPE) {
                throw ClosedPipe((target == "-" ? "standard output" : target) +
                                 " was closed by its reader");
            }
            if (w <= 0) {
                cannotWrite(target, std::strerror(errno));
            }
            done += w;
        }
    }
}

// A write to a pipe whose reader has gone fails with EPIPE rather than end the process. A
// handler (not SIG_IGN) so that programs a plug-in starts get the usual SIGPIPE again.
extern "C" void onBrokenPipe(int) {}

struct sigaction g_previousPipe;

} // namespace

void checkOutputsApart(const std::vector<NamedFile>& outputs,
                       const std::vector<NamedFile>& inputs) {
    std::vector<FileIdentity> seen;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const NamedFile& out = outputs[i];
        seen.push_back(identityOf(out.path));
        if (out.path == "-" || seen.back().characterDevice) {
            continue;
        }
        for (std::size_t k = 0; k < i; ++k) {
            if (outputs[k].path != "-" && seen[k] == seen.back()) {
                throw UsageError(outputs[k].role + " " + outputs[k].path + " and " + out.role +
                                 " " + out.path +
                                 " are the same file; give each output a file "
                                 "of its own");
            }
        }
        for (const NamedFile& in : inputs) {
            if (!in.path.empty() && identityOf(in.path) == seen.back()) {
                throw UsageError(out.role + " " + out.path + " is the same file as " + in.role +
                                 " " + in.path + "; quill does not write over a file it reads");
            }
        }
    }
}

OutputFile::OutputFile(std::string target, Mode mode) : targetName(std::move(target)) {
    if (targetName == "-") {
        if (mode == Mode::Stream) {
            // A copy: while plug-ins run, standard output itself is pointed at standard error.
            descriptor = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
            if (descriptor < 0) {
                cannotWrite(targetName, std::strerror(errno));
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
    // Through a symbolic link the file it points to is written, created when the link dangles.
    renameTo = followLinks(targetName);
    if (struct stat link{}; ::lstat(renameTo.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        cannotWrite(targetName, std::strerror(ELOOP));
    }
    std::string pattern = tempPattern(renameTo);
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

void OutputFile::sendOut() {
    if (copyToStdout) {
        copyAll(descriptor, STDOUT_FILENO, targetName);
    } else if (!copyTo.empty()) {
        // A named pipe without a reader waits here; the signals still end quill.
        const int to = ::open(copyTo.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (to < 0) {
            cannotWrite(targetName, std::strerror(errno));
        }
        try {
            copyAll(descriptor, to, targetName);
        } catch (...) {
            ::close(to);
            throw;
        }
        if (::close(to) != 0) {
            cannotWrite(targetName, std::strerror(errno));
        }
    }
    ::close(descriptor); // the unnamed temporary file, or the copy of standard output
    descriptor = -1;
}

void OutputFile::syncFile() {
    const bool synced = ::fsync(descriptor) == 0;
    const int why = errno;
    const bool closed = ::close(descriptor) == 0;
    descriptor = -1;
    if (!synced || !closed) {
        cannotWrite(targetName, std::strerror(synced ? errno : why));
    }
}

void OutputFile::place() {
    // The target was a regular file or nothing when the render began; whatever took its place
    // since (a directory, a link, a device) is not quill's to move or replace.
    if (struct stat st{}; ::lstat(renameTo.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        cannotWrite(targetName,
                    S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "it is no longer a regular file");
    }
    // Where the target exists the two names are swapped, so that the old file waits under the
    // temporary name until every output is in place, and can be put back until then.
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, renameTo.c_str(), RENAME_EXCHANGE) == 0) {
        placed = Placed::Swapped;
        return;
    }
    if (errno == ENOENT &&
        ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, renameTo.c_str(), RENAME_NOREPLACE) == 0) {
        placed = Placed::Created;
        return;
    }
    if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) {
        // A file system that cannot swap names: a plain rename, which cannot be undone.
        if (::rename(temp.c_str(), renameTo.c_str()) == 0) {
            placed = Placed::Replaced;
            forgetTemp(slot);
            temp.clear();
            return;
        }
    }
    cannotWrite(targetName, std::strerror(errno));
}

void OutputFile::undoPlace() {
    if (placed == Placed::Swapped) {
        ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, renameTo.c_str(), RENAME_EXCHANGE);
    } else if (placed == Placed::Created) {
        ::renameat2(AT_FDCWD, renameTo.c_str(), AT_FDCWD, temp.c_str(), RENAME_NOREPLACE);
    }
    placed = Placed::No;
}

void OutputFile::commitAll(const std::vector<OutputFile*>& outputs, InterruptGuard& interrupts) {
    for (OutputFile* o : outputs) {
        if (!o->isFile()) {
            o->sendOut();
        }
    }
    for (OutputFile* o : outputs) {
        if (o->isFile()) {
            o->syncFile();
        }
    }
    // Only renames and the removal of the old files while the signals wait: nothing here waits
    // for a reader or a device.
    interrupts.hold();
    std::vector<OutputFile*> done;
    try {
        for (OutputFile* o : outputs) {
            if (o->isFile()) {
                o->place();
                done.push_back(o);
            }
        }
    } catch (...) {
        for (auto it = done.rbegin(); it != done.rend(); ++it) {
            (*it)->undoPlace();
        }
        interrupts.release();
        throw;
    }
    for (OutputFile* o : done) {
        if (o->placed == Placed::Swapped) {
            ::unlink(o->temp.c_str()); // the old file
        }
        forgetTemp(o->slot);
        o->temp.clear();
    }
    for (OutputFile* o : outputs) {
        o->committed = true;
    }
    interrupts.release();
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
    struct sigaction brokenPipe {};
    brokenPipe.sa_handler = onBrokenPipe;
    sigemptyset(&brokenPipe.sa_mask);
    ::sigaction(SIGPIPE, &brokenPipe, &g_previousPipe);
}

InterruptGuard::~InterruptGuard() {
    release(); // a signal held back until now still finds quill's handler
    for (int i = 0; i < 3; ++i) {
        ::sigaction(kSignals[i], &g_previous[i], nullptr);
    }
    ::sigaction(SIGPIPE, &g_previousPipe, nullptr);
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
