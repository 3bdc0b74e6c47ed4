// Running the quill binary from tests.
#pragma once

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quill_test {

struct Outcome {
    int exitCode = -1;
    std::string out;
    std::string err;
};

inline std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

// A fresh directory for one test, removed afterwards.
class TempDir {
public:
    TempDir() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root = std::filesystem::path(::testing::TempDir()) /
               ("quill-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" +
                info->name());
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
    }
    ~TempDir() { std::filesystem::remove_all(root); }
    const std::filesystem::path& path() const { return root; }
    std::string operator/(const std::string& name) const { return (root / name).string(); }

private:
    std::filesystem::path root;
};

// Runs a shell command line; stdin is empty, stdout and stderr are captured.
inline Outcome runShell(const std::string& command, const TempDir& dir) {
    const std::string out = dir / ".stdout";
    const std::string err = dir / ".stderr";
    const int status = std::system(
        (command + " </dev/null >" + shellQuote(out) + " 2>" + shellQuote(err)).c_str());
    Outcome run;
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = readFile(out);
    run.err = readFile(err);
    return run;
}

// Runs quill with these arguments (and optional "NAME=value " environment prefix).
inline Outcome quill(const std::vector<std::string>& args, const TempDir& dir,
                     const std::string& env = "") {
    std::string command = env + shellQuote(QUILL_PATH);
    for (const std::string& a : args) {
        command += ' ';
        command += shellQuote(a);
    }
    return runShell(command, dir);
}

inline bool commandExists(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::string quillmontPath() {
#ifdef QUILLMONT_PATH
    return QUILLMONT_PATH;
#else
    return {};
#endif
}

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The processes whose parent is `parent`, as "PID NAME", from /proc.
inline std::vector<std::pair<pid_t, std::string>> childrenOf(pid_t parent) {
    std::vector<std::pair<pid_t, std::string>> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::string stat = readFile(entry.path() / "stat");
        const std::size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) {
            continue; // ended meanwhile
        }
        char state = '?';
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent &&
            state != 'Z') {
            found.emplace_back(std::stoi(name), stat.substr(open + 1, close - open - 1));
        }
    }
    return found;
}

// Processes left behind by what a test runs: the test process adopts the orphans of everything
// it starts (PR_SET_CHILD_SUBREAPER), so that a process quill started and did not end becomes
// its child.
class LeftBehind {
public:
    LeftBehind() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

    // The processes still running, as "PID NAME", once those that ended are reaped; the last
    // ones get `graceMs` to go (a killed process needs a moment). `expected` are left out.
    std::vector<std::string> running(const std::set<pid_t>& expected = {},
                                     int graceMs = 3000) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
        for (;;) {
            int status = 0;
            while (::waitpid(-1, &status, WNOHANG) > 0) {
            }
            std::vector<std::string> left;
            for (const auto& [pid, name] : childrenOf(::getpid())) {
                if (expected.count(pid) == 0) {
                    left.push_back(std::to_string(pid) + " " + name);
                }
            }
            if (left.empty() || std::chrono::steady_clock::now() > until) {
                return left;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
};

// True when a third-party plug-in is installed at `path` and this build's quill can load it: an
// ELF module of this build's word size (the machine's plug-ins are 64-bit, so a 32-bit build
// cannot load them). A file that is not ELF is left to the test.
inline bool pluginLoadableHere(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char header[5] = {};
    if (!in.read(header, sizeof header)) {
        return false;
    }
    const bool elf = header[0] == 0x7f && header[1] == 'E' && header[2] == 'L' && header[3] == 'F';
    if (!elf) {
        return true;
    }
    return header[4] == (sizeof(void*) == 8 ? 2 : 1);
}

} // namespace quill_test

#define REQUIRE_QUILLMONT()                                                                        \
    if (quill_test::quillmontPath().empty())                                                       \
    GTEST_SKIP() << "the plug-in module is not part of this build"

#define REQUIRE_PLUGIN(path)                                                                       \
    if (!quill_test::pluginLoadableHere(path))                                                     \
    GTEST_SKIP() << (path) << " is not installed for this build's word size"

#define REQUIRE_COMMAND(name)                                                                      \
    if (!quill_test::commandExists(name))                                                          \
    GTEST_SKIP() << (name) << " is not installed"
