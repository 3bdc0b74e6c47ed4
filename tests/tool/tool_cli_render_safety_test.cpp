// quill render never loses a file: every way a render can fail leaves the existing target byte
// for byte and no new file in its directory; it writes to standard output as a pipeline needs;
// and it says on standard error what looks wrong without failing.
#include "tests/tool/tool_cli_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <chrono>
#include <set>
#include <thread>

extern char** environ;

using namespace quill_test;

namespace {

const std::string kOldBytes = "yesterday's notes: not to be lost\n";

std::set<std::string> namesIn(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Starts quill with its output in files of `dir`, waits until its temporary MIDI file has
// data (the render is under way), sends `sig` and waits for quill to end.
Outcome interruptMidRender(const std::vector<std::string>& args, const TempDir& dir,
                           const std::filesystem::path& work, int sig) {
    std::vector<std::string> all = {QUILL_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(all.size() + 1);
    for (std::string& a : all) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (dir / ".stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (dir / ".stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, QUILL_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0);
    Outcome run;
    if (spawned != 0) {
        return run;
    }
    // Under way: a temporary file beside the target that has grown.
    bool underWay = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!underWay && std::chrono::steady_clock::now() < until) {
        for (const auto& entry : std::filesystem::directory_iterator(work)) {
            std::error_code ec;
            if (contains(entry.path().filename().string(), ".quill-") &&
                std::filesystem::file_size(entry.path(), ec) > 0 && !ec) {
                underWay = true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(underWay) << "the render never started writing";
    ::kill(pid, sig);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = readFile(dir / ".stdout");
    run.err = readFile(dir / ".stderr");
    return run;
}

// Makes a directory in which no file can be created, also for root (whose permission checks
// pass anyway): the immutable attribute where the file system has it. Answers false when
// neither works.
bool makeUnwritable(const std::filesystem::path& dir, bool on) {
    if (::geteuid() != 0) {
        std::filesystem::permissions(dir, on ? std::filesystem::perms::owner_read |
                                                   std::filesystem::perms::owner_exec
                                             : std::filesystem::perms::owner_all);
        return true;
    }
    return std::system(("chattr " + std::string(on ? "+i " : "-i ") + shellQuote(dir.string()) +
                        " 2>/dev/null")
                           .c_str()) == 0;
}

} // namespace

TEST(QuillRenderSafety, EveryFailureLeavesTheTargetAsItWas) {
    REQUIRE_QUILLMONT();
    const std::string crash = CRASH_FIXTURE, crashLate = CRASH_LATE_FIXTURE, hang = HANG_FIXTURE;
    enum class How { Run, Interrupt, Unwritable };
    struct Case {
        const char* what;
        std::vector<std::string> args; // {target} is the existing file, {work} its directory
        int exitCode;
        std::vector<std::string> says; // on standard error
        How how = How::Run;
        int signal = 0;
        const char* target = "keep.mid";
    };
    const std::vector<std::string> dense = {"--set", "Max time=0", "--set", "Min time=0"};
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
         {"render", "--through", crash, "--wav", "{target}"},
         3,
         {crash + " crashed (signal 11"},
         How::Run,
         0,
         "keep.wav"},
        {"the instrument crashes in the middle",
         {"render", "--through", crashLate, "--wav", "{target}"},
         3,
         {crashLate + " crashed (signal 11"},
         How::Run,
         0,
         "keep.wav"},
        {"the generator hangs past --timeout",
         {"render", hang, "--timeout", "1", "--out", "{target}"},
         4,
         {hang + " did not answer for 1 s (--timeout) and was stopped"}},
        {"the instrument hangs past --timeout",
         {"render", "--through", hang, "--timeout", "1", "--wav", "{target}"},
         4,
         {hang + " did not answer for 1 s"},
         How::Run,
         0,
         "keep.wav"},
        {"an existing directory as the target",
         {"render", "--out", "{work}/a-directory.mid"},
         1,
         {"cannot write {work}/a-directory.mid: Is a directory"}},
        {"a directory in which nothing can be written",
         {"render", "--out", "{target}"},
         1,
         {"cannot write {target}: "},
         How::Unwritable},
    };
    for (auto [sig, name, code] :
         {std::tuple{SIGINT, "SIGINT", 130}, {SIGTERM, "SIGTERM", 143}, {SIGHUP, "SIGHUP", 129}}) {
        Case c{"",
               {"render", "--seconds", "36000", "--out", "{target}"},
               code,
               {std::string("quill: stopped by ") + name + "; the outputs were left as they were"},
               How::Interrupt,
               sig};
        c.args.insert(c.args.end(), dense.begin(), dense.end());
        cases.push_back(c);
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.signal != 0 ? std::string("signal ") + std::to_string(c.signal) : c.what);
        TempDir dir;
        const std::filesystem::path work = dir.path() / "work";
        std::filesystem::create_directories(work / "a-directory.mid");
        const std::string target = (work / c.target).string();
        std::ofstream(target, std::ios::binary) << kOldBytes;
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
        const std::set<std::string> before = namesIn(work);

        Outcome run;
        if (c.how == How::Interrupt) {
            run = interruptMidRender(args, dir, work, c.signal);
        } else if (c.how == How::Unwritable) {
            if (!makeUnwritable(work, true)) {
                std::cout << "[ SKIPPED  ] " << c.what << ": cannot make a directory unwritable\n";
                continue;
            }
            run = quill(args, dir);
            makeUnwritable(work, false);
        } else {
            run = quill(args, dir);
        }

        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        for (const std::string& part : c.says) {
            EXPECT_TRUE(contains(run.err, expand(part)))
                << "[" << expand(part) << "] in " << run.err;
        }
        EXPECT_EQ(readFile(target), kOldBytes) << "the existing target changed";
        EXPECT_EQ(namesIn(work), before) << "a file was left behind or removed";
        EXPECT_TRUE(std::filesystem::is_directory(work / "a-directory.mid"));
        EXPECT_FALSE(contains(run.err, "terminate called")) << run.err;
    }
}

TEST(QuillRenderSafety, SuccessReplacesTheTargetAndNothingElse) {
    REQUIRE_QUILLMONT();
    TempDir dir;
    const std::string target = dir / "notes.mid";
    std::ofstream(target) << kOldBytes;
    std::filesystem::permissions(target, std::filesystem::perms::owner_read |
                                             std::filesystem::perms::owner_write |
                                             std::filesystem::perms::group_read);
    const std::set<std::string> before = namesIn(dir.path());
    const Outcome run = quill({"render", "--seconds", "2", "--out", target}, dir);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(readFile(target).substr(0, 4), "MThd");
    // .stdout and .stderr were made by the test's shell after `before` was taken.
    std::set<std::string> after = namesIn(dir.path());
    after.erase(".stdout");
    after.erase(".stderr");
    EXPECT_EQ(after, before);
    EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read)
        << "the new file keeps the mode of the one it replaced";
}

TEST(QuillRenderPipeline, DashIsStdoutAndStatusGoesToStderr) {
    REQUIRE_QUILLMONT();
    TempDir dir;
    const std::string mid = dir / "notes.mid";
    ASSERT_EQ(quill({"render", "--seconds", "3", "--out", mid}, dir).exitCode, 0);

    // The same bytes on standard output as in the file, and the status on standard error.
    const Outcome piped = quill({"render", "--seconds", "3", "--out", "-"}, dir);
    ASSERT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_EQ(piped.out, readFile(mid));
    EXPECT_EQ(piped.err, "quill: wrote 6 MIDI events (3.000 s at 44100 Hz) to standard output\n");

    // --quiet: no status, no warning; an error still shows.
    const Outcome quiet =
        quill({"render", PROBE_FIXTURE, "--blocks", "10", "--out", "-", "--quiet"}, dir);
    ASSERT_EQ(quiet.exitCode, 0) << quiet.err;
    EXPECT_EQ(quiet.out.substr(0, 4), "MThd");
    EXPECT_EQ(quiet.err, "");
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
    EXPECT_TRUE(contains(run.out, "0, 0, Header, 0, 1, 22050")) << run.out;
    EXPECT_TRUE(contains(run.out, "1, 0, Title_t, \"Quillmont\"")) << run.out;
    EXPECT_TRUE(contains(run.out, "Note_on_c, 0, 60, 72")) << run.out;
    EXPECT_TRUE(contains(run.out, "0, 0, End_of_file")) << run.out;
}

TEST(QuillRenderPipeline, WavOnStandardOutputIsACompleteFile) {
    REQUIRE_QUILLMONT();
    TempDir dir;
    const std::string wav = dir / "probe.wav";
    ASSERT_EQ(
        quill({"render", "--seconds", "2", "--through", PROBE_FIXTURE, "--wav", wav}, dir).exitCode,
        0);
    const Outcome run =
        quill({"render", "--seconds", "2", "--through", PROBE_FIXTURE, "--wav", "-"}, dir);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, readFile(wav)) << "the header says how much data follows, as in a file";
}

TEST(QuillRenderWarnings, SaysWhatLooksWrongWithoutFailing) {
    REQUIRE_QUILLMONT();
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> says;
        std::vector<std::string> saysNot;
    };
    const std::string probe = PROBE_FIXTURE, deaf = DEAF_FIXTURE;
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
        for (std::string a : c.args) {
            if (const std::size_t at = a.find("{dir}"); at != std::string::npos) {
                a.replace(at, 5, dir.path().string());
            }
            args.push_back(a);
        }
        const Outcome run = quill(args, dir);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out, "");
        for (const std::string& part : c.says) {
            EXPECT_TRUE(contains(run.err, part)) << "[" << part << "] in " << run.err;
        }
        for (const std::string& part : c.saysNot) {
            EXPECT_FALSE(contains(run.err, part)) << "[" << part << "] in " << run.err;
        }
        args.push_back("--quiet");
        EXPECT_EQ(quill(args, dir).err, "") << "--quiet silences warnings";
    }
}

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
