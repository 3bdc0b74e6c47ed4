// quill check end to end: a clean plug-in passes, each spoiled fixture fails the check that
// is there to find its fault (and says why), and the output is replayable and machine-readable.

#include "tests/tool/tool_cli_support.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using quill_test::contains;
using quill_test::lines;
using quill_test::Outcome;
using quill_test::TempDir;

// The line of one check ("PASS  name   why"), or empty.
std::string lineOf(const std::string& out, const std::string& check) {
    for (const std::string& line : lines(out)) {
        if (line.size() > 6 && line.compare(6, check.size() + 1, check + " ") == 0) {
            return line;
        }
    }
    return {};
}

Outcome check(const std::string& plugin, const std::vector<std::string>& extra,
              const TempDir& dir) {
    std::vector<std::string> args = {"check", plugin, "--quick", "--seed", "7"};
    args.insert(args.end(), extra.begin(), extra.end());
    return quill_test::quill(args, dir);
}

TEST(QuillCheck, QuillmontPassesEveryCheck) {
    REQUIRE_QUILLMONT();
    TempDir dir;
    const Outcome run = check(quill_test::quillmontPath(), {}, dir);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    std::size_t checks = 0;
    for (const std::string& line : lines(run.out)) {
        if (line.rfind("PASS  ", 0) == 0 || line.rfind("WARN  ", 0) == 0 ||
            line.rfind("FAIL  ", 0) == 0 || line.rfind("SKIP  ", 0) == 0) {
            ++checks;
            const bool realtimeSkipped = !RTSAN_LINKED && line.rfind("SKIP  realtime", 0) == 0;
            // LV2's declarations have no VST 2 counterpart.
            const bool metadataSkipped = line.rfind("SKIP  metadata", 0) == 0;
            EXPECT_TRUE(line.rfind("PASS  ", 0) == 0 || realtimeSkipped || metadataSkipped) << line;
        }
    }
    EXPECT_EQ(checks, 18u) << run.out;
    EXPECT_TRUE(contains(run.out, RTSAN_LINKED ? "18 checks: 17 passed, 0 passed with warnings, "
                                                 "0 failed, 1 skipped"
                                               : "18 checks: 16 passed, 0 passed with warnings, "
                                                 "0 failed, 2 skipped"))
        << run.out;
    // Quillmont sends notes: the event check has something to look at.
    EXPECT_TRUE(contains(lineOf(run.out, "events"), "events in")) << run.out;
}

TEST(QuillCheck, CleanFixturePassesEveryCheck) {
    TempDir dir;
    const Outcome run = check(CHECK_GOOD, {}, dir);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, " 0 failed")) << run.out;
    EXPECT_FALSE(contains(run.out, "WARN  ")) << run.out;
    EXPECT_TRUE(lineOf(run.out, "realtime").rfind(RTSAN_LINKED ? "PASS" : "SKIP", 0) == 0)
        << run.out;
}

// One fixture variant, one check, the verdict it must get and a part of its reason.
struct Verdict {
    const char* fixture;
    const char* check;
    const char* status; // "FAIL" or "WARN"
    const char* why;
    const char* timeout = "300";

    friend void PrintTo(const Verdict& v, std::ostream* os) { *os << v.check << " " << v.why; }
};

class QuillCheckVerdict : public ::testing::TestWithParam<Verdict> {};

TEST_P(QuillCheckVerdict, SaysSo) {
    const Verdict& v = GetParam();
    TempDir dir;
    const Outcome run =
        check(v.fixture, {"--only", v.check, "--cycles", "300", "--timeout", v.timeout}, dir);
    const bool fail = std::string(v.status) == "FAIL";
    EXPECT_EQ(run.exitCode, fail ? 1 : 0) << run.out << run.err;
    const std::string line = lineOf(run.out, v.check);
    EXPECT_EQ(line.rfind(std::string(v.status) + "  ", 0), 0u) << run.out;
    EXPECT_TRUE(contains(line, v.why)) << line;
    EXPECT_TRUE(contains(run.out, fail ? "1 failed" : "1 passed with warnings")) << run.out;
}

const Verdict kVerdicts[] = {
    {CHECK_TEXT_OVERRUN, "parameter-texts", "FAIL", "effGetParamDisplay overruns a 64-byte buffer"},
    {CHECK_TEXT_OVERRUN, "parameter-fuzz", "FAIL", "overruns a 64-byte buffer"},
    {CHECK_PROGRAM_OVERRUN, "program-texts", "FAIL", "effGetProgramName overruns a 64-byte buffer"},
    {CHECK_PROGRAM_OVERRUN, "programs", "FAIL", "overruns a 64-byte buffer"},
    {CHECK_EVENT_AT_END, "events", "FAIL", "offsets must lie in 0.."},
    {CHECK_EVENT_OUTSIDE, "events", "FAIL", "outside any processing call"},
    {CHECK_EVENT_BAD_MIDI, "events", "FAIL", "data byte 2 is 0x80"},
    {CHECK_EVENT_ORDER, "events", "FAIL", "out of order"},
    {CHECK_EVENT_AT_END, "automation", "FAIL", "offsets must lie in 0.."},
    {CHECK_OUTPUT_OVERRUN, "process-replacing", "FAIL", "wrote past the block in output 0"},
    {CHECK_OUTPUT_NAN, "process", "FAIL", "is NaN"},
    {CHECK_PARAM_RANGE, "parameter-fuzz", "FAIL", "not in 0..1"},
    {CHECK_PARAM_RANGE, "automation", "FAIL", "answers"},
    // A leak per instance fails; one per library load is a WARN with the bytes a load (16 KiB
    // and what the allocator adds: 16399 on x86_64, 16400 on i686).
    {CHECK_LEAK, "open-close-cycles", "FAIL", "memory grows with each instance: heap +"},
    {CHECK_LEAK_LOAD, "open-close-cycles", "WARN",
     "memory grows with each library load, not with each instance: 16"},
    {CHECK_LOCALE, "locale", "FAIL", "changed"},
    // A Max that is clamped to its Min and forgets what was asked loses its value when a host
    // restores in reverse order; a chunk that forgets a parameter loses it too.
    {CHECK_STATE_CLAMP, "state", "FAIL", "parameters that did not come back: 1 (Max)"},
    {CHECK_CHUNK_PARTIAL, "state", "FAIL", "parameters that did not come back: 1 (Mix)"},
    // Every parameter comes back from the chunk, but not what the instance derived from them.
    {CHECK_CHUNK_EVENTS, "state", "FAIL",
     "a fresh instance restored from the chunk sends other events: 13 against 13, the first 0 "
     "alike"},
    {CHECK_THREADS, "thread-safety", "FAIL", "crashed (signal 11"},
    // A crash names where it happened, so that it can be found again.
    {CHECK_CRASH_4096, "process-replacing", "FAIL",
     "crashed (signal 11, Segmentation fault) during processReplacing at 44100 Hz, blocks of "
     "4096"},
    {CHECK_SWITCH_RATE, "switching", "FAIL",
     "crashed (signal 11, Segmentation fault) during switching: 176400 Hz"},
    // Slow but progressing is a WARN that says how far it got; no progress is a hang.
    {CHECK_SLOW_PARAMS, "automation", "WARN", "SLOW: block ", "6"},
    {CHECK_HANG_PARAMS, "automation", "FAIL",
     "made no progress for 2 s and was stopped (hang) during automation: block", "6"},
    {CHECK_HANG_PARAMS, "parameter-fuzz", "FAIL", "(hang) during parameter-fuzz: parameter 1", "6"},
    // Counts no host can size anything by are refused by the load itself.
    {NEGATIVE_PARAMS_FIXTURE, "open-cold", "FAIL",
     "the plug-in's record says numParams is -1, outside 0..100000"},
    {HUGE_PROGRAMS_FIXTURE, "open-cold", "FAIL",
     "the plug-in's record says numPrograms is 2147483647, outside 0..100000"},
};

INSTANTIATE_TEST_SUITE_P(Fixture, QuillCheckVerdict, ::testing::ValuesIn(kVerdicts),
                         [](const ::testing::TestParamInfo<Verdict>& info) {
                             std::string name = std::to_string(info.index) + "_" + info.param.check;
                             for (char& c : name) {
                                 if (c == '-') {
                                     c = '_';
                                 }
                             }
                             return name;
                         });

TEST(QuillCheck, CrashFailsItsGroupAndTheOthersStillRun) {
    TempDir dir;
    const Outcome run = check(CHECK_CRASH_4096, {}, dir);
    EXPECT_EQ(run.exitCode, 1) << run.out;
    // The processing group dies; checks in other processes go on and pass.
    EXPECT_EQ(lineOf(run.out, "events").rfind("FAIL", 0), 0u) << run.out;
    EXPECT_EQ(lineOf(run.out, "locale").rfind("PASS", 0), 0u) << run.out;
    EXPECT_EQ(lineOf(run.out, "parameter-texts").rfind("PASS", 0), 0u) << run.out;
}

// A library that hangs when it is loaded again after it was unloaded (Debian's a-fluidsynth does):
// open-warm fails, but the plug-in opens, so the other groups, each a process of its own, run;
// open-close-cycles, which loads it again and again, fails too.
TEST(QuillCheck, AHangOnReloadFailsOnlyTheReloads) {
    TempDir dir;
    const Outcome run = check(CHECK_RELOAD_HANG,
                              {"--only", "open-cold", "--only", "open-warm", "--only",
                               "open-close-cycles", "--only", "locale", "--timeout", "6"},
                              dir);
    EXPECT_EQ(run.exitCode, 1) << run.out;
    EXPECT_EQ(lineOf(run.out, "open-cold").rfind("PASS", 0), 0u) << run.out;
    EXPECT_TRUE(contains(lineOf(run.out, "open-cold"), "stopped later, during open-warm"))
        << run.out;
    EXPECT_EQ(lineOf(run.out, "open-warm").rfind("FAIL", 0), 0u) << run.out;
    EXPECT_TRUE(contains(lineOf(run.out, "open-warm"), "(hang) during open-warm")) << run.out;
    EXPECT_EQ(lineOf(run.out, "open-close-cycles").rfind("FAIL", 0), 0u) << run.out;
    EXPECT_EQ(lineOf(run.out, "locale").rfind("PASS", 0), 0u) << run.out;
}

// The real-time group by what can wait: a lock or an allocation fails, a try-lock (and the
// unlock of what it obtained) passes with a WARN and its counts.
struct RealtimeCase {
    const char* name; // of the test
    const char* fixture;
    const char* status; // "PASS", "WARN", "FAIL"
    const char* why;    // a part of the line

    friend void PrintTo(const RealtimeCase& c, std::ostream* os) { *os << c.why; }
};

class QuillCheckRealtime : public ::testing::TestWithParam<RealtimeCase> {};

TEST_P(QuillCheckRealtime, FailsWhatCanWaitOnly) {
    const RealtimeCase& c = GetParam();
    TempDir dir;
    const Outcome run = check(c.fixture, {"--only", "realtime"}, dir);
    const std::string line = lineOf(run.out, "realtime");
    if (!RTSAN_LINKED) {
        // Never a pass without the runtime.
        EXPECT_EQ(line.rfind("SKIP", 0), 0u) << run.out;
        EXPECT_EQ(run.exitCode, 0);
        return;
    }
    EXPECT_EQ(run.exitCode, std::string(c.status) == "FAIL" ? 1 : 0) << run.out << run.err;
    EXPECT_EQ(line.rfind(c.status, 0), 0u) << run.out;
    EXPECT_TRUE(contains(line, c.why)) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Fixture, QuillCheckRealtime,
    ::testing::Values(
        RealtimeCase{"Clean", CHECK_GOOD, "PASS", "no allocation, lock or blocking system call"},
        // One try-lock, obtained, and one unlock in each processReplacing call (half the calls
        // go through process).
        RealtimeCase{"TryLock", CHECK_TRYLOCK, "WARN",
                     "in 16884 processing calls, but 8442 try-locks (8442 obtained the mutex) "
                     "and 8442 unlocks of a mutex obtained by a try-lock"},
        RealtimeCase{"Lock", CHECK_LOCK, "FAIL",
                     "called pthread_mutex_lock during processReplacing"},
        RealtimeCase{"Malloc", CHECK_ALLOC, "FAIL", "called malloc during processReplacing"}),
    [](const ::testing::TestParamInfo<RealtimeCase>& info) {
        return std::string(info.param.name);
    });

// A plug-in that spins in processing hangs the real-time helper, a process of its own: it ends
// with the group that started it.
TEST(QuillCheck, AHangInTheRealTimeCheckLeavesNoProcessRunning) {
    if (!RTSAN_LINKED) {
        GTEST_SKIP() << "quill-realtime-check is not part of this build";
    }
    const quill_test::LeftBehind orphans;
    TempDir dir;
    const Outcome run = check(CHECK_HANG_PROCESS, {"--only", "realtime", "--timeout", "6"}, dir);
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    const std::string line = lineOf(run.out, "realtime");
    EXPECT_EQ(line.rfind("FAIL", 0), 0u) << run.out;
    EXPECT_TRUE(contains(line, "made no progress for 2 s and was stopped (hang)")) << line;
    EXPECT_EQ(orphans.running(), std::vector<std::string>{}) << "processes left running";
}

TEST(QuillCheck, OutOfRangeAnswersAreReportedNotFailed) {
    TempDir dir;
    const Outcome run = check(CHECK_PARAM_NAN, {"--only", "parameter-fuzz", "-v"}, dir);
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(lineOf(run.out, "parameter-fuzz").rfind("PASS", 0), 0u) << run.out;
    EXPECT_TRUE(contains(run.out, "INFO: set to NaN, getParameter answers NaN for 2 of 2"))
        << run.out;
}

TEST(QuillCheck, TextSizesAreReportedByTier) {
    REQUIRE_QUILLMONT();
    TempDir dir;
    const Outcome run =
        check(quill_test::quillmontPath(), {"--only", "parameter-texts", "-v"}, dir);
    EXPECT_EQ(run.exitCode, 0) << run.out;
    // "Max amplitude" and its NUL: 14 bytes, past the bare 8 and 9 bytes, inside 64.
    EXPECT_TRUE(contains(run.out, "the longest 14 bytes")) << run.out;
    EXPECT_TRUE(contains(run.out, "INFO: effGetParamName overruns a 9-byte buffer")) << run.out;
    EXPECT_FALSE(contains(run.out, "overruns a 64-byte")) << run.out;
    EXPECT_FALSE(contains(run.out, "effGetParamDisplay overruns a 9-byte")) << run.out;
}

TEST(QuillCheck, SeedIsPrintedAndReplays) {
    REQUIRE_QUILLMONT();
    TempDir dir;
    const std::vector<std::string> args = {"--only", "automation", "--only", "parameter-fuzz"};
    const Outcome first = check(quill_test::quillmontPath(), args, dir);
    const Outcome again = check(quill_test::quillmontPath(), args, dir);
    EXPECT_TRUE(contains(first.out, "seed 7 (replay with --seed 7)")) << first.out;
    EXPECT_FALSE(lineOf(first.out, "automation").empty()) << first.out;
    EXPECT_EQ(lineOf(first.out, "automation"), lineOf(again.out, "automation"));
    // Without --seed a new one is drawn and printed.
    const Outcome fresh =
        quill_test::quill({"check", quill_test::quillmontPath(), "--only", "identity"}, dir);
    EXPECT_TRUE(contains(fresh.out, "(replay with --seed ")) << fresh.out;
}

TEST(QuillCheck, JsonListsEveryCheckWithItsStatus) {
    TempDir dir;
    const Outcome run =
        check(CHECK_EVENT_AT_END, {"--json", "--only", "events", "--only", "identity"}, dir);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(contains(run.out, "\"seed\": 7")) << run.out;
    EXPECT_TRUE(contains(run.out, "{\"name\": \"identity\", \"status\": \"PASS\"")) << run.out;
    EXPECT_TRUE(contains(run.out, "{\"name\": \"events\", \"status\": \"FAIL\"")) << run.out;
    EXPECT_TRUE(contains(run.out, "\"failed\": 1")) << run.out;
    EXPECT_FALSE(contains(run.out, "PASS  ")) << "no text lines in JSON mode";
}

TEST(QuillCheck, BadOptionsAndUnloadablePlugins) {
    TempDir dir;
    Outcome run = quill_test::quill({"check", CHECK_GOOD, "--only", "nonsense"}, dir);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(contains(run.err, "unknown check 'nonsense'")) << run.err;
    run = quill_test::quill({"check", CHECK_GOOD, "--seed", "x1"}, dir);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(contains(run.err, "--seed 'x1'")) << run.err;
    // A file that is not a plug-in: open-cold fails, everything else is skipped, not passed.
    run = quill_test::quill({"check", NULL_FIXTURE, "--seed", "1"}, dir);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(lineOf(run.out, "open-cold").rfind("FAIL", 0), 0u) << run.out;
    EXPECT_TRUE(contains(run.out, " 0 passed")) << run.out;
    EXPECT_EQ(lineOf(run.out, "locale").rfind("SKIP", 0), 0u) << run.out;
}

} // namespace
