// quill render never loses a file: every way a render can fail leaves every existing target
// byte for byte, no new file in its directory and no process running; it writes to standard
// output as a pipeline needs; and it says on standard error what looks wrong without failing.
#include "tests/tool/tool_cli_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>

// The process environment, handed to posix_spawn so quill runs with the test's environment.
extern char** environ;

using namespace quill_test;
using namespace std::chrono_literals;

namespace {

// Written into each target before a run; any change to these bytes shows in the snapshot
// comparison.
const std::string kOldBytes = "yesterday's notes: not to be lost\n";

// Only the names directly in the directory, not below it.
std::set<std::string> namesIn(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Everything under a directory: each regular file's bytes, and what the other entries are.
std::map<std::string, std::string> snapshot(const std::filesystem::path& dir) {
    // Keys are paths relative to dir, such as "a-directory.mid" or "clean.lv2/manifest.ttl".
    std::map<std::string, std::string> files;
    // Recursive, so entries inside a-directory.mid or a copied bundle count too.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        const std::string name = std::filesystem::relative(entry.path(), dir).string();
        // Tested first: is_symlink looks at the link itself, while is_regular_file follows it. A
        // link is therefore recorded by what it points to and never read through as the file it
        // names.
        if (entry.is_symlink()) {
            files[name] = "<link to " + std::filesystem::read_symlink(entry.path()).string() + ">";
        } else if (entry.is_regular_file()) {
            files[name] = readFile(entry.path());
        } else {
            // The named pipe fifo becomes "<special>"; opening it to read would block until a
            // writer came.
            files[name] = entry.is_directory() ? "<directory>" : "<special>";
        }
    }
    return files;
}

// Where quill's standard output goes.
enum class Stdout {
    File,       // a file of the test
    Full,       // /dev/full: every write fails
    ClosedPipe, // a pipe whose reader takes 10 bytes and leaves, as `head -c 10`
    UnreadPipe, // a pipe nobody reads: quill's writes wait once it is full
};

// Starts `program` (quill or a copy) with stdin empty, stdout as asked and stderr in `dir`.
// Answers the process ID and, for a pipe, the reading end.
std::pair<pid_t, int> start(const std::string& program, const std::vector<std::string>& args,
                            const TempDir& dir, Stdout out) {
    // argv[0] is the program path, followed by the arguments.
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // One more slot for the null pointer that ends argv.
    argv.reserve(all.size() + 1);
    // By non-const reference, since data() of a non-const string gives the char* argv needs. The
    // pointers stay valid while all lives, which is past posix_spawn.
    for (std::string& a : all) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    int pipeEnds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is empty, so nothing quill does can wait on the terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out == Stdout::File || out == Stdout::Full) {
        // .stdout lives in dir, not in work, so it never appears in the snapshot of work.
        posix_spawn_file_actions_addopen(
            &actions, 1, out == Stdout::Full ? "/dev/full" : (dir / ".stdout").c_str(),
            O_WRONLY | O_CREAT | O_TRUNC, 0644);
    } else {
        // O_CLOEXEC keeps both original pipe ends out of quill after exec; only the copy made on
        // descriptor 1 survives. So once the test closes its read end, no reader is left and
        // quill's next write raises SIGPIPE.
        EXPECT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    }
    // Standard error also goes to dir, outside work; it is read after the process ends.
    posix_spawn_file_actions_addopen(&actions, 2, (dir / ".stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so program must be a path, as QUILL_PATH and {work}/quill
    // are.
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end is closed, so quill holds the only one and the reader
    // sees end of file when quill ends.
    if (pipeEnds[1] >= 0) {
        ::close(pipeEnds[1]);
    }
    // The read end is -1 for File and Full.
    return {pid, pipeEnds[0]};
}

// Waits for `pid` to end, at most `limit`; then kills it. Answers the status as a shell shows
// it (128 + the signal for a process a signal ended), or -1 when it had to be killed.
int finish(pid_t pid, std::chrono::milliseconds limit) {
    // Polls every 5 ms rather than blocking, so the limit can be enforced.
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            // -1 matches no expected status, so a process the test had to kill fails its case.
            return -1;
        }
        std::this_thread::sleep_for(5ms);
    }
    // A process ended by SIGPIPE (13) answers 141, SIGTERM (15) 143, SIGINT (2) 130 and SIGHUP (1)
    // 129. These are the statuses the cases expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Waits until `ready` or 30 s; answers whether it came.
bool waitFor(const std::function<bool()>& ready) {
    // 30 s bounds every wait, so a render that never reaches the awaited state fails instead of
    // hanging the test.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A temporary file of quill in `dir` that has data.
bool temporaryHasData(const std::filesystem::path& dir) {
    // Looks only directly in dir. An entry whose name holds ".quill-" counts as quill's temporary.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::error_code ec;
        if (contains(entry.path().filename().string(), ".quill-") &&
            std::filesystem::file_size(entry.path(), ec) > 0 && !ec) {
            return true;
        }
    }
    return false;
}

// Makes a directory in which no file can be created, also for root (whose permission checks
// pass anyway): the immutable attribute where the file system has it. Answers false when
// neither works.
bool makeUnwritable(const std::filesystem::path& dir, bool on) {
    // For other users, permissions are enough: read and search only when on, everything back when
    // off. This branch always answers true.
    if (::geteuid() != 0) {
        std::filesystem::permissions(dir, on ? std::filesystem::perms::owner_read |
                                                   std::filesystem::perms::owner_exec
                                             : std::filesystem::perms::owner_all);
        return true;
    }
    // chattr works only where the file system has the attribute; its messages are discarded and
    // its exit status answers whether it worked.
    return std::system(("chattr " + std::string(on ? "+i " : "-i ") + shellQuote(dir.string()) +
                        " 2>/dev/null")
                           .c_str()) == 0;
}

} // namespace

// For each case: fill a fresh work directory, snapshot it, start quill, drive it to the state the
// case names, and perhaps signal it. Then the snapshot must be unchanged, standard error must hold
// the expected parts, and no process may remain.
TEST(QuillRenderSafety, EveryFailureLeavesEveryTargetAsItWas) {
    REQUIRE_QUILLMONT();
    // Made before any case, so running() can name processes that outlive quill.
    const LeftBehind orphans;
    // Kept as strings so messages can be built by concatenation below.
    const std::string crash = CRASH_FIXTURE, crashLate = CRASH_LATE_FIXTURE, hang = HANG_FIXTURE;
    const std::string probe = PROBE_FIXTURE, quillmont = quillmontPath();
    enum class How {
        Run,        // to its end
        Interrupt,  // `signal` once a temporary file has data: the render is under way
        Committing, // `signal` once the render's child has ended and quill puts the outputs in
                    // place (waiting there for a reader)
        Waiting,    // `signal` after 3 s
        Unwritable, // in a directory in which nothing can be written
        TargetGone, // keep.wav becomes a directory while quill waits for the reader of `fifo`,
                    // who then reads it all
    };
    struct Case {
        // Also shown as the trace of the case.
        const char* what;
        // {target} is keep.mid, {work} the directory holding it, keep.wav, a-directory.mid/
        // and the named pipe `fifo`; {quill} the program run
        std::vector<std::string> args;
        // Below, 1 is a failure while running or writing and 2 a refusal of the arguments. 3 is a
        // crash of a plug-in, 4 a plug-in that stopped answering past --timeout. 128 plus the
        // signal number is a process ended by a signal.
        int exitCode;
        std::vector<std::string> says = {}; // on standard error; empty: nothing at all
        How how = How::Run;
        int signal = 0;
        Stdout out = Stdout::File;
        // Runs after the common files exist, to add inside work what one case needs.
        std::function<void(const std::filesystem::path& work)> setup = nullptr;
        bool copyOfQuill = false; // run {work}/quill, a copy of quill
    };
    // Both time parameters at 0, for the densest MIDI the default generator makes. Used where the
    // listing must outgrow a pipe, or a long render must still be writing when the signal comes.
    const std::vector<std::string> dense = {"--set", "Max time=0", "--set", "Min time=0"};
    // Takes args by value and appends the dense settings after them.
    const auto withDense = [&](std::vector<std::string> args) {
        args.insert(args.end(), dense.begin(), dense.end());
        return args;
    };
    // A copy of the probe inside work, so it can be named as an output and any change to it shows
    // in the snapshot.
    const auto copyProbe = [probe](const std::filesystem::path& work) {
        std::filesystem::copy_file(probe, work / "plug.so");
    };
    std::vector<Case> cases = {
        {"unknown parameter",
         {"render", "--set", "Nte=0.5", "--out", "{target}"},
         2,
         {"unknown parameter 'Nte'"}},
        {"missing plug-in",
         {"render", "{work}/missing.so", "--out", "{target}"},
         1,
         {"{work}/missing.so: No such file or directory"}},
        {"a library that is not a plug-in",
         {"render", NO_ENTRY_FIXTURE, "--out", "{target}"},
         1,
         {"exports neither VSTPluginMain nor main"}},
        {"the generator crashes as it is made",
         {"render", crash, "--out", "{target}"},
         3,
         {crash + " crashed (signal 11", "no output was written"}},
        {"the generator crashes in the middle",
         {"render", crashLate, "--blocks", "400", "--out", "{target}", "--csv", "{work}/list.csv"},
         3,
         {crashLate + " crashed (signal 11"}},
        {"the instrument crashes as it is made",
         {"render", "--through", crash, "--wav", "{work}/keep.wav"},
         3,
         {crash + " crashed (signal 11"}},
        {"the instrument crashes in the middle",
         {"render", "--through", crashLate, "--wav", "{work}/keep.wav"},
         3,
         {crashLate + " crashed (signal 11"}},
        {"the generator hangs past --timeout",
         {"render", hang, "--timeout", "1", "--out", "{target}"},
         4,
         {hang + " did not answer for 1 s (--timeout) and was stopped"}},
        {"the instrument hangs past --timeout",
         {"render", "--through", hang, "--timeout", "1", "--wav", "{work}/keep.wav"},
         4,
         {hang + " did not answer for 1 s"}},
        {"a record with numParams -1",
         {"render", NEGATIVE_PARAMS_FIXTURE, "--out", "{target}"},
         1,
         {std::string(NEGATIVE_PARAMS_FIXTURE) + ": the plug-in's record says numParams is -1, "
                                                 "outside 0..100000"}},
        {"an existing directory as the target",
         {"render", "--out", "{work}/a-directory.mid"},
         1,
         {"cannot write {work}/a-directory.mid: Is a directory"}},
        {.what = "a directory in which nothing can be written",
         .args = {"render", "--out", "{target}"},
         .exitCode = 1,
         .says = {"cannot write {target}: "},
         .how = How::Unwritable},
        // All outputs or none: a stream that fails after the files were written leaves them.
        {"a device that is full, with a MIDI file",
         {"render", "--seconds", "2", "--out", "{target}", "--csv", "/dev/full"},
         1,
         {"cannot write /dev/full: No space left on device"}},
        {.what = "standard output that is full, with a MIDI file",
         .args = {"render", "--seconds", "2", "--out", "{target}", "--through", probe, "--wav",
                  "-"},
         .exitCode = 1,
         .says = {"cannot write standard output: No space left on device"},
         .out = Stdout::Full},
        {.what = "standard output closed by its reader, the WAV going there",
         .args = {"render", "--seconds", "2", "--out", "{target}", "--through", probe, "--wav",
                  "-"},
         .exitCode = 141,
         .out = Stdout::ClosedPipe},
        {.what = "standard output closed by its reader, the listing going there",
         // 280 KB of listing: more than a pipe holds, so that quill writes after the reader left
         .args = withDense({"render", "--seconds", "2", "--out", "{target}", "--csv", "-"}),
         .exitCode = 141,
         .out = Stdout::ClosedPipe},
        {.what = "a target that turned into a directory: the file put in place is put back",
         .args = {"render", "--seconds", "2", "--out", "{target}", "--csv", "{work}/fifo",
                  "--through", probe, "--wav", "{work}/keep.wav"},
         .exitCode = 1,
         .says = {"cannot write {work}/keep.wav: Is a directory"},
         .how = How::TargetGone},
        // Never an output over another output or over an input.
        {"two outputs naming one file",
         {"render", "--out", "{target}", "--csv", "{target}"},
         2,
         {"--out {target} and --csv {target} are the same file"}},
        {.what = "an output that is a hard link to another",
         .args = {"render", "--out", "{work}/hard.mid", "--through", probe, "--wav",
                  "{work}/keep.wav"},
         .exitCode = 2,
         .says = {"--out {work}/hard.mid and --wav {work}/keep.wav are the same file"},
         .setup =
             [](const std::filesystem::path& work) {
                 // A hard link makes hard.mid and keep.wav one file under two names; quill must
                 // see through the different names.
                 std::filesystem::create_hard_link(work / "keep.wav", work / "hard.mid");
             }},
        {.what = "the plug-in as the output",
         .args = {"render", "{work}/plug.so", "--out", "{work}/plug.so"},
         .exitCode = 2,
         .says = {"--out {work}/plug.so is the same file as the plug-in {work}/plug.so"},
         .setup = copyProbe},
        {.what = "the instrument as the output, through a link",
         .args = {"render", "--through", "{work}/plug.so", "--wav", "{work}/link.wav"},
         .exitCode = 2,
         .says = {"--wav {work}/link.wav is the same file as the instrument {work}/plug.so"},
         .setup =
             [copyProbe](const std::filesystem::path& work) {
                 copyProbe(work);
                 // The relative link resolves inside work to plug.so, so the output named link.wav
                 // is the instrument itself.
                 std::filesystem::create_symlink("plug.so", work / "link.wav");
             }},
        {.what = "the automation file as the output",
         .args = {"render", "--automate", "{work}/auto.csv", "--csv", "{work}/auto.csv"},
         .exitCode = 2,
         .says = {"--csv {work}/auto.csv is the same file as the automation file {work}/auto.csv"},
         .setup =
             [](const std::filesystem::path& work) {
                 // One readable line, so the refusal can only come from the output naming this
                 // file.
                 std::ofstream(work / "auto.csv") << "1,Note,0.5\n";
             }},
        {.what = "quill itself as the output",
         .args = {"render", quillmont, "--out", "{work}/quill"},
         .exitCode = 2,
         .says = {"--out {work}/quill is the same file as quill itself"},
         .setup =
             [](const std::filesystem::path& work) {
                 // A copy of quill inside work, run instead of QUILL_PATH through copyOfQuill, so
                 // the output names the running program and only the copy is at risk.
                 std::filesystem::copy_file(QUILL_PATH, work / "quill");
             },
         .copyOfQuill = true},
        // Signals work wherever quill waits.
        {.what = "SIGTERM while quill waits for a reader of a named pipe",
         .args = {"render", "--seconds", "2", "--out", "{target}", "--csv", "{work}/fifo"},
         .exitCode = 143,
         .says = {"quill: stopped by SIGTERM; the outputs were left as they were"},
         .how = How::Committing,
         .signal = SIGTERM},
        {.what = "SIGINT while quill waits for a reader of standard output",
         .args = {"render", "--seconds", "2", "--out", "{target}", "--through", probe, "--wav",
                  "-"},
         .exitCode = 130,
         .says = {"quill: stopped by SIGINT; the outputs were left as they were"},
         .how = How::Committing,
         .signal = SIGINT,
         .out = Stdout::UnreadPipe},
        {.what = "SIGHUP long after the listing filled a pipe: a slow reader is not a hung plug-in",
         .args = withDense(
             {"render", "--seconds", "36000", "--timeout", "1", "--out", "{target}", "--csv", "-"}),
         .exitCode = 129,
         .says = {"quill: stopped by SIGHUP; the outputs were left as they were"},
         .how = How::Waiting,
         .signal = SIGHUP,
         .out = Stdout::UnreadPipe},
        // Inputs that are refused before they fill memory or overflow.
        {"an automation file that is a device",
         {"render", "--automate", "/dev/zero", "--out", "{target}"},
         2,
         {"--automate: /dev/zero is a device, not an automation file"}},
        {"an automation file that is a directory",
         {"render", "--automate", "{work}/a-directory.mid", "--out", "{target}"},
         2,
         {"--automate: {work}/a-directory.mid is a directory, not an automation file"}},
        {.what = "an automation file over 64 MiB",
         .args = {"render", "--automate", "{work}/huge.csv", "--out", "{target}"},
         .exitCode = 2,
         .says = {"--automate: {work}/huge.csv is larger than 64 MiB"},
         .setup =
             [](const std::filesystem::path& work) {
                 // A valid first line.
                 std::ofstream(work / "huge.csv") << "1,Note,0.5\n";
                 // Grows the file to 64 MiB plus one byte, 67108865, the smallest size over the
                 // limit. The added bytes are zeros.
                 std::filesystem::resize_file(work / "huge.csv", (std::uintmax_t{64} << 20) + 1);
             }},
        {.what = "an automation line over 64 KiB",
         .args = {"render", "--automate", "{work}/long.csv", "--out", "{target}"},
         .exitCode = 2,
         .says = {"{work}/long.csv:2: the line is longer than 64 KiB"},
         .setup =
             [](const std::filesystem::path& work) {
                 std::ofstream(work / "long.csv") << "1,Note,0.5\n"
                                                  << std::string(70000, ' ') << "\n";
             }},
        {.what = "an automation time far beyond the render",
         .args = {"render", "--automate", "{work}/far.csv", "--out", "{target}"},
         .exitCode = 2,
         .says = {"{work}/far.csv:2: time 1e15 is beyond the render, which is 10 s long"},
         .setup =
             [](const std::filesystem::path& work) {
                 std::ofstream(work / "far.csv") << "5,Note,1\n1e15,Note,0\n";
             }},
        {"a rate no file can state",
         {"render", "--rate", "1e-50", "--out", "{target}"},
         2,
         {"--rate: 1e-50 is outside 1..10000000 Hz"}},
        {"a rate below 1 Hz for a WAV",
         {"render", "--rate", "0.4", "--through", probe, "--wav", "{work}/keep.wav"},
         2,
         {"--rate: 0.4 is outside 1..10000000 Hz"}},
    };
#if defined(QUILL_LV2_FIXTURES)
    // Where LV2 differs: a plug-in is a bundle (a folder of Turtle files and a library), named by
    // its folder, and its faults come from run().
    const std::string lv2Crash = std::string(LV2_CRASH_BUNDLE) + "#urn:quill:fixture:lv2_crash";
    // As the expected messages show, an LV2 plug-in is named by its bundle, "#" and its URI.
    const std::string lv2Hang = std::string(LV2_HANG_BUNDLE) + "#urn:quill:fixture:lv2_hang";
    const auto copyBundle = [](const std::filesystem::path& work) {
        // Copies the clean bundle into work as clean.lv2, so its files can be named as outputs.
        std::filesystem::copy(LV2_CLEAN_BUNDLE, work / "clean.lv2");
    };
    const std::vector<Case> lv2Cases = {
        {"an LV2 generator crashes in the middle",
         {"render", LV2_CRASH_BUNDLE, "--out", "{target}", "--csv", "{work}/list.csv"},
         3,
         {lv2Crash + " crashed (signal 11", "no output was written"}},
        {"an LV2 instrument crashes in the middle",
         {"render", "--through", LV2_CRASH_BUNDLE, "--out", "{target}", "--wav", "{work}/keep.wav"},
         3,
         {lv2Crash + " crashed (signal 11"}},
        {"an LV2 instrument hangs past --timeout",
         {"render", "--through", LV2_HANG_BUNDLE, "--timeout", "1", "--out", "{target}", "--wav",
          "{work}/keep.wav"},
         4,
         {lv2Hang + " did not answer for 1 s (--timeout) and was stopped"}},
        {"an LV2 plug-in that requires a feature quill does not offer",
         {"render", LV2_UNKNOWN_FEATURE_BUNDLE, "--out", "{target}"},
         1,
         {"requires LV2 features quill does not offer: urn:quill:fixture:no-such-feature"}},
        {.what = "the LV2 bundle's library as the output",
         .args = {"render", "{work}/clean.lv2", "--out", "{work}/clean.lv2/lv2_clean.so"},
         .exitCode = 2,
         .says = {"--out {work}/clean.lv2/lv2_clean.so is the same file as the plug-in "
                  "{work}/clean.lv2/lv2_clean.so"},
         .setup = copyBundle},
        {.what = "the LV2 instrument's manifest as the output, through a link",
         .args = {"render", "--through", "{work}/clean.lv2", "--wav", "{work}/link.wav"},
         .exitCode = 2,
         .says = {"--wav {work}/link.wav is the same file as the instrument "
                  "{work}/clean.lv2/manifest.ttl"},
         .setup =
             [copyBundle](const std::filesystem::path& work) {
                 copyBundle(work);
                 // The link points at the bundle's manifest, which the expected message counts as
                 // the instrument's file.
                 std::filesystem::create_symlink("clean.lv2/manifest.ttl", work / "link.wav");
             }},
    };
    // The LV2 cases join the others and run in the same loop.
    cases.insert(cases.end(), lv2Cases.begin(), lv2Cases.end());
#endif
    // Three more cases: each signal is sent once the 36000 s render has begun writing, and the
    // status must be 128 plus the signal number.
    for (auto [sig, name, code] :
         {std::tuple{SIGINT, "SIGINT", 130}, {SIGTERM, "SIGTERM", 143}, {SIGHUP, "SIGHUP", 129}}) {
        // Positional aggregate initialisation: what, args, exitCode, says, how, signal. out, setup
        // and copyOfQuill keep their defaults.
        cases.push_back(
            {name,
             withDense({"render", "--seconds", "36000", "--out", "{target}"}),
             code,
             {std::string("quill: stopped by ") + name + "; the outputs were left as they were"},
             How::Interrupt,
             sig});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh directory per case, so nothing one case leaves can affect the next.
        TempDir dir;
        // work is one level down, so the .stdout and .stderr that start writes into dir stay out
        // of the snapshot.
        const std::filesystem::path work = dir.path() / "work";
        std::filesystem::create_directories(work / "a-directory.mid");
        const std::string target = (work / "keep.mid").string();
        // Binary mode keeps the bytes exactly as kOldBytes.
        std::ofstream(target, std::ios::binary) << kOldBytes;
        std::ofstream(work / "keep.wav", std::ios::binary) << kOldBytes;
        // A new named pipe each case; nothing opens it unless a case names it as an output.
        ASSERT_EQ(::mkfifo((work / "fifo").c_str(), 0644), 0);
        // setup runs after the common files, so the hard link has keep.wav to point at.
        if (c.setup) {
            c.setup(work);
        }
        const std::string program = c.copyOfQuill ? (work / "quill").string() : QUILL_PATH;
        // Replaces every occurrence of {target} and {work}; {target} is the full path of keep.mid.
        const auto expand = [&](std::string s) {
            for (const auto& [key, value] :
                 {std::pair<std::string, std::string>{"{target}", target},
                  {"{work}", work.string()}}) {
                for (std::size_t at; (at = s.find(key)) != std::string::npos;) {
                    s.replace(at, key.size(), value);
                }
            }
            return s;
        };
        std::vector<std::string> args;
        for (const std::string& a : c.args) {
            args.push_back(expand(a));
        }
        // Taken after setup and before quill starts: the state every case must end in. Only
        // TargetGone edits it below.
        std::map<std::string, std::string> expected = snapshot(work);

        // Applied after the snapshot, since it changes no entry. When it cannot be applied, only
        // this case is skipped.
        if (c.how == How::Unwritable && !makeUnwritable(work, true)) {
            // Printed and passed over rather than skipped through gtest, which would end the whole
            // test.
            std::cout << "[ SKIPPED  ] " << c.what << ": cannot make a directory unwritable\n";
            continue;
        }
        // Named, not a structured binding: the lambdas below capture it (clang-tidy's clang 14
        // does not take captured bindings).
        const std::pair<pid_t, int> started = start(program, args, dir, c.out);
        const pid_t pid = started.first;
        const int pipeEnd = started.second;
        // Reads up to 10 bytes and closes, so quill's later writes meet a pipe without a reader.
        if (c.out == Stdout::ClosedPipe) { // as `head -c 10`
            char ten[10];
            std::size_t got = 0;
            // poll waits at most 30 s for data. The loop stops after 10 bytes, on end of file, or
            // when poll times out.
            for (pollfd p{pipeEnd, POLLIN, 0}; got<sizeof ten&& ::poll(&p, 1, 30000)> 0;) {
                const ssize_t n = ::read(pipeEnd, ten + got, sizeof ten - got);
                // 0 is end of file and a negative answer an error; either way reading stops.
                if (n <= 0) {
                    break;
                }
                got += static_cast<std::size_t>(n);
            }
            ::close(pipeEnd);
        }
        // The render's child has written (a temporary file has data) and ended, and quill is
        // still there: it is putting the outputs in place.
        const auto committing = [&] { return temporaryHasData(work) && childrenOf(pid).empty(); };
        if (c.how == How::Interrupt) {
            EXPECT_TRUE(waitFor([&] { return temporaryHasData(work); }))
                << "the render never started writing";
        } else if (c.how == How::Committing) {
            EXPECT_TRUE(waitFor(committing)) << "the render never came to its end";
            // 100 ms after the child ended, so the signal comes while quill waits to put the
            // outputs in place, not just before.
            std::this_thread::sleep_for(100ms);
        } else if (c.how == How::Waiting) {
            // With --timeout 1, three seconds blocked on a full pipe would already have ended the
            // run as a hang if quill counted such a wait against the plug-in. The expected 129
            // shows it does not.
            std::this_thread::sleep_for(3s);
        } else if (c.how == How::TargetGone) {
            EXPECT_TRUE(waitFor(committing)) << "the render never came to its end";
            // While quill waits for the fifo's reader, keep.wav is swapped for a directory.
            std::filesystem::remove(work / "keep.wav");
            std::filesystem::create_directory(work / "keep.wav");
            // The snapshot must now show the directory. keep.mid must still hold kOldBytes, so the
            // MIDI file quill had put in place must be put back.
            expected["keep.wav"] = "<directory>";
            // Reading the whole listing lets quill go on to keep.wav, where it must fail.
            const std::string listing = readFile(work / "fifo"); // opens it, reads to the end
            // The CSV heading shows quill had really written the listing before failing.
            EXPECT_EQ(listing.substr(0, 7), "time_s,") << listing;
        }
        if (c.signal != 0) {
            ::kill(pid, c.signal);
        }
        // 5 s to end after a signal, 60 s to run otherwise; -1 when it had to be killed.
        const int exitCode = finish(pid, c.signal != 0 ? 5s : 60s);
        // For UnreadPipe the read end stays open until now. Closing it earlier would end quill by
        // SIGPIPE instead of by the signal the case sends.
        if (pipeEnd >= 0 && c.out != Stdout::ClosedPipe) {
            ::close(pipeEnd);
        }
        if (c.how == How::Unwritable) {
            // Gives the directory its write access back, so its entries can be removed again.
            makeUnwritable(work, false);
        }
        const std::string err = readFile(dir / ".stderr");

        EXPECT_EQ(exitCode, c.exitCode) << err;
        for (const std::string& part : c.says) {
            EXPECT_TRUE(contains(err, expand(part))) << "[" << expand(part) << "] in " << err;
        }
        // No expected parts means standard error must be empty, as for a reader that closed the
        // pipe early.
        if (c.says.empty()) {
            EXPECT_EQ(err, "") << "quietly";
        }
        // Same names, same bytes, same kinds of entries: no target changed, no temporary was left,
        // nothing was removed.
        EXPECT_EQ(snapshot(work), expected) << "a target changed, or a file was left or removed";
        EXPECT_FALSE(contains(err, "terminate called")) << err;
        // Checked after every case, including those the test had to kill.
        EXPECT_EQ(orphans.running(), std::vector<std::string>{}) << "processes left running";
    }
}

TEST(QuillRenderSafety, SuccessReplacesTheTargetAndNothingElse) {
    REQUIRE_QUILLMONT();
    TempDir dir;
    const std::string target = dir / "notes.mid";
    std::ofstream(target) << kOldBytes;
    // rw-r----- rather than a usual default, so a replacement created with a default mode is
    // caught.
    std::filesystem::permissions(target, std::filesystem::perms::owner_read |
                                             std::filesystem::perms::owner_write |
                                             std::filesystem::perms::group_read);
    const std::set<std::string> before = namesIn(dir.path());
    const Outcome run = quill({"render", "--seconds", "2", "--out", target}, dir);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // "MThd" opens every Standard MIDI File, so the old bytes were replaced.
    EXPECT_EQ(readFile(target).substr(0, 4), "MThd");
    // .stdout and .stderr were made by the test's shell after `before` was taken.
    std::set<std::string> after = namesIn(dir.path());
    after.erase(".stdout");
    after.erase(".stderr");
    EXPECT_EQ(after, before);
    // Masking with perms::all keeps only the permission bits for the comparison.
    EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read)
        << "the new file keeps the mode of the one it replaced";
}

TEST(QuillRenderSafety, AnyNameTheFileSystemTakesCanBeATarget) {
    REQUIRE_QUILLMONT();
    TempDir dir;
    // The longest names a directory takes leave no room for a temporary name built from them.
    const std::string longName = std::string(245, 'a') + ".mid", longest(255, 'b');
    std::filesystem::create_directories(dir.path() / "sub");
    // A link to a file not yet there, inside sub.
    std::filesystem::create_symlink("sub/made.mid", dir.path() / "dangling.mid");
    for (const std::string& name : {longName, longest, std::string("dangling.mid")}) {
        SCOPED_TRACE(name);
        const Outcome run = quill({"render", "--seconds", "1", "--out", dir / name}, dir);
        EXPECT_EQ(run.exitCode, 0) << run.err;
    }
    EXPECT_EQ(readFile(dir / longName).substr(0, 4), "MThd");
    EXPECT_EQ(readFile(dir / longest).substr(0, 4), "MThd");
    // The link's target is created; the link stays a link.
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "dangling.mid"));
    EXPECT_EQ(readFile(dir / "sub/made.mid").substr(0, 4), "MThd");
    // No temporaries remain: only the three targets, sub, and the two capture files.
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{longName, longest, "dangling.mid", "sub",
                                                          ".stdout", ".stderr"}));
    EXPECT_EQ(namesIn(dir.path() / "sub"), std::set<std::string>{"made.mid"});
}

// A plug-in that starts a helper process and leaves it running, holding copies of every
// descriptor quill did not close on exec: quill waits for its own child only, so each command
// takes its usual time, and it leaves the helper to the plug-in.
TEST(QuillChildProcesses, AHelperOfAPluginKeepsNobodyWaiting) {
    // Checked at the end, after the test has killed the helpers itself.
    const LeftBehind orphans;
    TempDir dir;
    // pidList is the file where the fixture records the PIDs of the helpers it starts; it is named
    // to the fixture through QUILL_FIXTURE_PIDS.
    const std::string spawn = SPAWN_FIXTURE, pidList = dir / "helpers";
    // One command of each kind, each loading the fixture. Every --timeout is above the 8 s bound
    // below, so no timeout can explain a slow run.
    const std::vector<std::vector<std::string>> commands = {
        {"render", spawn, "--seconds", "1", "--timeout", "10", "--out", dir / "x.mid", "--csv",
         dir / "x.csv"},
        {"info", spawn, "--timeout", "10"},
        {"check", spawn, "--only", "open-cold", "--only", "realtime", "--timeout", "30"},
    };
    for (const std::vector<std::string>& args : commands) {
        SCOPED_TRACE(args[0]);
        const auto started = std::chrono::steady_clock::now();
        const Outcome run = quill(args, dir, "QUILL_FIXTURE_PIDS=" + shellQuote(pidList) + " ");
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        // Waiting on the helper, which holds descriptors inherited from quill, would hold a
        // command far longer than 8 s.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 8s) << "waited for the helper";
        // "did not answer" would mean quill mistook the helper for a hung plug-in.
        EXPECT_FALSE(contains(run.out + run.err, "did not answer")) << run.out << run.err;
    }
    // The render's listing was written in full.
    EXPECT_EQ(lines(readFile(dir / "x.csv")).front(),
              "time_s,sample,block,offset,status,key,velocity");
    std::set<pid_t> helpers;
    for (const std::string& line : lines(readFile(pidList))) {
        // One PID per line.
        helpers.insert(std::stoi(line));
    }
    // At least one helper per command.
    EXPECT_GE(helpers.size(), 3u);
    std::size_t stillRunning = 0;
    for (pid_t helper : helpers) {
        // kill answers 0 only for a process that still exists. Each success counts a helper still
        // alive, and the signal ends it.
        stillRunning += ::kill(helper, SIGKILL) == 0 ? 1 : 0;
    }
    // Every helper must have outlived quill: quill leaves them to the plug-in.
    EXPECT_EQ(stillRunning, helpers.size()) << "the helpers were ended by someone";
    EXPECT_EQ(orphans.running(), std::vector<std::string>{}) << "processes left running";
}

TEST(QuillRenderPipeline, DashIsStdoutAndStatusGoesToStderr) {
    REQUIRE_QUILLMONT();
    TempDir dir;
    const std::string mid = dir / "notes.mid";
    // The reference file, rendered with the same arguments as the piped run.
    ASSERT_EQ(quill({"render", "--seconds", "3", "--out", mid}, dir).exitCode, 0);

    // The same bytes on standard output as in the file, and the status on standard error.
    const Outcome piped = quill({"render", "--seconds", "3", "--out", "-"}, dir);
    ASSERT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_EQ(piped.out, readFile(mid));
    // The status line gives the event count, the length and the rate: 6 events in 3 s at 44100 Hz.
    EXPECT_EQ(piped.err, "quill: wrote 6 MIDI events (3.000 s at 44100 Hz) to standard output\n");

    // --quiet: no status, no warning; an error still shows.
    const Outcome quiet =
        quill({"render", PROBE_FIXTURE, "--blocks", "10", "--out", "-", "--quiet"}, dir);
    ASSERT_EQ(quiet.exitCode, 0) << quiet.err;
    EXPECT_EQ(quiet.out.substr(0, 4), "MThd");
    EXPECT_EQ(quiet.err, "");
    // A refused parameter still reports, and exits with 2, under --quiet.
    const Outcome quietError = quill({"render", "--set", "Nte=1", "--quiet"}, dir);
    EXPECT_EQ(quietError.exitCode, 2);
    EXPECT_TRUE(contains(quietError.err, "unknown parameter 'Nte'")) << quietError.err;

    // Only one output on standard output.
    const Outcome two = quill({"render", "--out", "-", "--csv"}, dir);
    EXPECT_EQ(two.exitCode, 2);
    EXPECT_TRUE(contains(two.err, "only one output can go to standard output")) << two.err;

    // The CSV in a file, the MIDI on standard output: each where it was asked for.
    const std::string csv = dir / "events.csv";
    const Outcome both = quill({"render", "--seconds", "3", "--out", "-", "--csv", csv}, dir);
    ASSERT_EQ(both.exitCode, 0) << both.err;
    EXPECT_EQ(both.out, readFile(mid));
    // The listing holds the same six events the status line counts.
    EXPECT_EQ(lines(readFile(csv)).size(), 7u) << readFile(csv); // heading and six events
}

TEST(QuillRenderPipeline, MidiOnStdoutReadsBackWithMidicsv) {
    REQUIRE_QUILLMONT();
    REQUIRE_COMMAND("midicsv");
    TempDir dir;
    // In a subshell, so that the test's redirections apply to the whole pipeline.
    const Outcome run =
        runShell("(" + shellQuote(QUILL_PATH) + " render --seconds 3 --out - | midicsv)", dir);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // midicsv's header record: format 0, one track, and 22050 in the division field.
    EXPECT_TRUE(contains(run.out, "0, 0, Header, 0, 1, 22050")) << run.out;
    // The track's title carries the plug-in's name.
    EXPECT_TRUE(contains(run.out, "1, 0, Title_t, \"Quillmont\"")) << run.out;
    // A note on channel 0 at key 60, the Note parameter's default text, with velocity 72.
    EXPECT_TRUE(contains(run.out, "Note_on_c, 0, 60, 72")) << run.out;
    EXPECT_TRUE(contains(run.out, "0, 0, End_of_file")) << run.out;
}

TEST(QuillRenderPipeline, WavOnStandardOutputIsACompleteFile) {
    REQUIRE_QUILLMONT();
    TempDir dir;
    const std::string wav = dir / "probe.wav";
    // The reference WAV file, rendered with the same arguments.
    ASSERT_EQ(
        quill({"render", "--seconds", "2", "--through", PROBE_FIXTURE, "--wav", wav}, dir).exitCode,
        0);
    const Outcome run =
        quill({"render", "--seconds", "2", "--through", PROBE_FIXTURE, "--wav", "-"}, dir);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, readFile(wav)) << "the header says how much data follows, as in a file";
}

// Warnings go to standard error while the run still ends with status 0. Each case names parts that
// must appear and parts that must not.
TEST(QuillRenderWarnings, SaysWhatLooksWrongWithoutFailing) {
    REQUIRE_QUILLMONT();
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> says;
        std::vector<std::string> saysNot;
    };
    const std::string probe = PROBE_FIXTURE, deaf = DEAF_FIXTURE;
    // The deaf fixture takes no MIDI and stays silent, so it draws both warnings but neither the
    // no-MIDI nor the clipping one. The good render must draw no warning at all.
    const std::vector<Case> cases = {
        {"a generator that sends nothing",
         {"render", probe, "--blocks", "20", "--out", "{dir}/x.mid"},
         {"warning: " + probe + " sent no MIDI in the whole render"},
         {}},
        {"an instrument that takes no MIDI and stays silent",
         {"render", "--seconds", "3", "--through", deaf, "--wav", "{dir}/x.wav"},
         {"warning: " + deaf + " does not take MIDI", "warning: " + deaf + "'s output was silent"},
         {"sent no MIDI", "clipped"}},
        {"a good render says nothing more",
         {"render", "--seconds", "3", "--through", probe, "--wav", "{dir}/x.wav"},
         {},
         {"warning"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::vector<std::string> args;
        // Taken by value so the case is left unchanged. Only the first "{dir}" is replaced, and
        // each argument here has at most one.
        for (std::string a : c.args) {
            if (const std::size_t at = a.find("{dir}"); at != std::string::npos) {
                a.replace(at, 5, dir.path().string());
            }
            args.push_back(a);
        }
        const Outcome run = quill(args, dir);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        // Every output goes to a file; none goes to standard output.
        EXPECT_EQ(run.out, "");
        for (const std::string& part : c.says) {
            EXPECT_TRUE(contains(run.err, part)) << "[" << part << "] in " << run.err;
        }
        for (const std::string& part : c.saysNot) {
            EXPECT_FALSE(contains(run.err, part)) << "[" << part << "] in " << run.err;
        }
        // The same run again with --quiet, whose standard error must then be empty.
        args.push_back("--quiet");
        EXPECT_EQ(quill(args, dir).err, "") << "--quiet silences warnings";
    }
}

// Renders 10 s of the default generator's notes through the third-party instrument, so both must
// be present.
TEST(QuillRenderWarnings, CountsClippedSamplesAndThePeak) {
    const std::string kars = "/usr/lib/vst/Kars-vst.so";
    REQUIRE_PLUGIN(kars);
    REQUIRE_QUILLMONT();
    TempDir dir;
    const Outcome run =
        quill({"render", "--seconds", "10", "--through", kars, "--wav", dir / "kars.wav"}, dir);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Kars goes past full scale on a few of the default notes' attacks.
    EXPECT_TRUE(contains(run.err, "warning: 9 samples were clipped at full scale (peak 1.23, "))
        << run.err;
}
