// quill with LV2 plug-ins, end to end: the forms a plug-in can be named by, the forms a control
// value can take, Quillmont's two formats giving the same bytes, LV2 and VST 2 plug-ins mixed in
// one render, and quill check's verdicts on the fixture bundles (tests/tool/fixtures/
// lv2_fixture.cpp). Only the fixtures and Quillmont are used: nothing depends on the machine's
// LV2 plug-ins (LV2_PATH is set to the fixtures' folder where a search happens).
#include "tests/tool/tool_cli_support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#if defined(QUILL_LV2_FIXTURES)

namespace {

using quill_test::contains;
using quill_test::lines;
using quill_test::Outcome;
using quill_test::readFile;
using quill_test::TempDir;

const std::string kClean = LV2_CLEAN_BUNDLE;
const std::string kFixtures = FIXTURE_DIR;
// A search over the fixtures' folder alone.
const std::string kSearch = "LV2_PATH=" + quill_test::shellQuote(FIXTURE_DIR) + " ";

std::string valueOf(const std::string& out, const std::string& key) {
    for (const std::string& line : lines(out)) {
        if (line.rfind(key + ":", 0) == 0) {
            const std::size_t at = line.find_first_not_of(' ', key.size() + 1);
            return at == std::string::npos ? std::string() : line.substr(at);
        }
    }
    return {};
}

// A test name from a description: letters and digits, the rest as underscores.
std::string testName(std::size_t index, const std::string& text) {
    std::string name = std::to_string(index) + "_" + text;
    for (char& c : name) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
            c = '_';
        }
    }
    return name;
}

struct Lookup {
    const char* what;
    std::string name;
    bool found;
    std::string expect; // the URI found, or a part of the message
    friend void PrintTo(const Lookup& l, std::ostream* os) { *os << l.what; }
};

class QuillLv2Lookup : public ::testing::TestWithParam<Lookup> {};

TEST_P(QuillLv2Lookup, Finds) {
    const Lookup& l = GetParam();
    TempDir dir;
    const Outcome run = quill_test::quill({"info", l.name}, dir, kSearch);
    if (l.found) {
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(valueOf(run.out, "URI"), l.expect) << run.out;
        EXPECT_EQ(valueOf(run.out, "format"), "LV2") << run.out;
    } else {
        EXPECT_EQ(run.exitCode, 1) << run.out;
        EXPECT_TRUE(contains(run.err, l.expect)) << run.err;
    }
}

const std::string kPair = LV2_PAIR_BUNDLE;
INSTANTIATE_TEST_SUITE_P(
    Form, QuillLv2Lookup,
    ::testing::Values(
        Lookup{"bundle folder", kClean, true, "urn:quill:fixture:lv2_clean"},
        Lookup{"bundle folder with a slash", kClean + "/", true, "urn:quill:fixture:lv2_clean"},
        Lookup{"URI", "urn:quill:fixture:lv2_clean", true, "urn:quill:fixture:lv2_clean"},
        Lookup{"name", "Quill fixture lv2_clean", true, "urn:quill:fixture:lv2_clean"},
        Lookup{"name in other letter case", "quill FIXTURE lv2_clean", true,
               "urn:quill:fixture:lv2_clean"},
        Lookup{"bundle folder name", "lv2_alloc", true, "urn:quill:fixture:lv2_alloc"},
        Lookup{"bundle and URI", kPair + "#urn:quill:fixture:lv2_pair-b", true,
               "urn:quill:fixture:lv2_pair-b"},
        Lookup{"bundle and name", kPair + "#Quill fixture lv2_pair", true,
               "urn:quill:fixture:lv2_pair"},
        Lookup{"bundle of two", kPair, false,
               "holds 2 LV2 plug-ins; name one as BUNDLE#URI or BUNDLE#NAME:\n"
               "  urn:quill:fixture:lv2_pair  \"Quill fixture lv2_pair\"\n"
               "  urn:quill:fixture:lv2_pair-b"},
        Lookup{"unknown URI", "urn:quill:fixture:none", false,
               "no LV2 plug-in has the URI urn:quill:fixture:none"},
        Lookup{"a misspelt name", "Quill fixture lv2_clear", false,
               "not found; the closest names are:\n  Quill fixture lv2_clean"},
        Lookup{"a folder without a plug-in", FIXTURE_DIR, false, "a folder without an LV2 "}),
    [](const ::testing::TestParamInfo<Lookup>& info) {
        return testName(info.index, info.param.what);
    });

// After LV2_PATH, quill reads the bundles beside it: a build's own bundle is found by its URI
// without an install, and renders as when named by its folder.
TEST(QuillLv2Lookup, FindsTheBundleBesideQuillLast) {
    REQUIRE_QUILLMONT();
    TempDir dir;
    const Outcome info = quill_test::quill({"info", "urn:kova:quillmont"}, dir, kSearch);
    ASSERT_EQ(info.exitCode, 0) << info.err;
    EXPECT_EQ(valueOf(info.out, "bundle"),
              std::filesystem::canonical(QUILLMONT_LV2_BUNDLE).string())
        << info.out;
    std::string csv[2];
    const std::string names[2] = {"urn:kova:quillmont", QUILLMONT_LV2_BUNDLE};
    for (int i = 0; i < 2; ++i) {
        const Outcome run = quill_test::quill(
            {"render", names[i], "--seconds", "5", "--csv", "-", "-q"}, dir, kSearch);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        csv[i] = run.out;
    }
    EXPECT_GT(lines(csv[0]).size(), 5u) << csv[0];
    EXPECT_EQ(csv[0], csv[1]);
    const Outcome miss = quill_test::quill({"info", "urn:kova:none"}, dir, kSearch);
    EXPECT_EQ(miss.exitCode, 1);
    EXPECT_TRUE(
        contains(miss.err, std::string("\n  ") + kFixtures + "\n  " +
                               std::filesystem::canonical(QUILL_PATH).parent_path().string()))
        << miss.err;
}

// Quillmont's controls in their own units: every form of one setting gives the same notes, and
// wrong values are refused with the range or the labels.
TEST(QuillLv2Render, ControlValueForms) {
    REQUIRE_QUILLMONT();
    TempDir dir;
    const std::string bundle = QUILLMONT_LV2_BUNDLE;
    const std::vector<std::vector<std::string>> same = {
        {"--set", "max_time=200", "--set", "time_distrib=uniform"},
        {"--set", "Max time=200", "--set", "time_distrib=1"},
        {"--set", "max time=@200", "--set", "Time distrib=UNIFORM"},
        {"--set", "0=200", "--set", "2=@1"},
    };
    std::string first;
    for (const auto& settings : same) {
        std::vector<std::string> args = {"render", bundle, "--seconds", "5", "--csv", "-", "-q"};
        args.insert(args.end(), settings.begin(), settings.end());
        const Outcome run = quill_test::quill(args, dir);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        if (first.empty()) {
            first = run.out;
            EXPECT_GT(lines(first).size(), 20u) << first;
        } else {
            EXPECT_EQ(run.out, first) << settings[1];
        }
    }
    struct Refused {
        std::string setting, message;
    };
    for (const Refused& r :
         {Refused{"max_time=1001", "value 1001 for parameter 'max_time' is outside 0..1000"},
          Refused{"note=@-1", "value @-1 for parameter 'note' is outside 0..127"},
          Refused{"time_distrib=even",
                  "is neither a number nor one of its labels: \"exponent\" (0), \"uniform\" (1)"},
          Refused{"7=1", "port 7 of " + bundle}, Refused{"tempo=1", "unknown parameter 'tempo'"}}) {
        const Outcome run =
            quill_test::quill({"render", bundle, "--seconds", "1", "--set", r.setting}, dir);
        EXPECT_EQ(run.exitCode, 2) << r.setting;
        EXPECT_TRUE(contains(run.err, r.message)) << run.err;
    }
}

// --set max_time=50 keeps every interval within 50 ms (2205 samples at 44.1 kHz).
TEST(QuillLv2Render, MaxTimeBoundsEveryInterval) {
    REQUIRE_QUILLMONT();
    TempDir dir;
    const Outcome run = quill_test::quill(
        {"render", QUILLMONT_LV2_BUNDLE, "--seconds", "5", "--set", "max_time=50", "--csv", "-"},
        dir);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    long long last = -1;
    std::size_t notes = 0;
    for (const std::string& line : lines(run.out)) {
        long long sample = 0;
        int velocity = 0;
        if (std::sscanf(line.c_str(), "%*[^,],%lld,%*d,%*d,%*d,%*d,%d", &sample, &velocity) != 2 ||
            velocity == 0) {
            continue;
        }
        if (last >= 0) {
            EXPECT_LE(sample - last, 2205) << line;
        }
        last = sample;
        ++notes;
    }
    EXPECT_GT(notes, 90u);
}

// The LV2 bundle and the VST 2 module, same rate, blocks and settings: the same bytes.
TEST(QuillLv2Render, BothFormatsWriteTheSameMidiFile) {
    REQUIRE_QUILLMONT();
    TempDir dir;
    for (const char* rate : {"44100", "48000"}) {
        for (const auto& [vst2, lv2] :
             {std::pair<std::string, std::string>{"Note=@64", "note=64"},
              std::pair<std::string, std::string>{"Min time=0", "min_time=0"}}) {
            const Outcome a =
                quill_test::quill({"render", quill_test::quillmontPath(), "--rate", rate,
                                   "--seconds", "20", "--set", vst2, "--out", dir / "vst2.mid"},
                                  dir);
            const Outcome b =
                quill_test::quill({"render", QUILLMONT_LV2_BUNDLE, "--rate", rate, "--seconds",
                                   "20", "--set", lv2, "--out", dir / "lv2.mid"},
                                  dir);
            ASSERT_EQ(a.exitCode, 0) << a.err;
            ASSERT_EQ(b.exitCode, 0) << b.err;
            const std::string bytes = readFile(dir / "vst2.mid");
            EXPECT_GT(bytes.size(), 100u);
            EXPECT_EQ(bytes, readFile(dir / "lv2.mid")) << rate << " Hz, " << lv2;
        }
    }
}

// Either format's generator through the LV2 fixture instrument (a preset by label and by URI),
// and the LV2 generator through a VST 2 fixture: audio that is not silent.
TEST(QuillLv2Render, FormatsMixInOneRender) {
    REQUIRE_QUILLMONT();
    TempDir dir;
    for (const std::string& generator :
         {quill_test::quillmontPath(), std::string(QUILLMONT_LV2_BUNDLE)}) {
        for (const std::string& preset :
             {std::string("Loud"), std::string("urn:quill:fixture:lv2_clean#loud")}) {
            const Outcome run =
                quill_test::quill({"render", generator, "--seconds", "3", "--set", "Max time=@200",
                                   "--through", kClean, "--through-program", preset,
                                   "--through-set", "mode=hard", "--wav", dir / "out.wav"},
                                  dir);
            ASSERT_EQ(run.exitCode, 0) << run.err;
            EXPECT_FALSE(contains(run.err, "silent")) << run.err;
            EXPECT_FALSE(contains(run.err, "does not take MIDI")) << run.err;
            EXPECT_GT(readFile(dir / "out.wav").size(), 3u * 44100u * 2u);
        }
    }
}

// An LV2 plug-in that crashes in run() is blamed as a VST 2 one is, and nothing is written;
// one that requires an unknown feature is refused before it runs, naming the feature.
TEST(QuillLv2Render, FailuresAreNamed) {
    TempDir dir;
    const Outcome crash = quill_test::quill(
        {"render", "--seconds", "2", "--through", LV2_CRASH_BUNDLE, "--wav", dir / "x.wav"}, dir);
    EXPECT_EQ(crash.exitCode, 3) << crash.err;
    EXPECT_TRUE(contains(crash.err, "lv2_crash crashed (signal 11")) << crash.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "x.wav"));
    const Outcome feature =
        quill_test::quill({"render", LV2_UNKNOWN_FEATURE_BUNDLE, "--seconds", "1"}, dir);
    EXPECT_EQ(feature.exitCode, 1) << feature.err;
    EXPECT_TRUE(contains(feature.err, "requires LV2 features quill does not offer: "
                                      "urn:quill:fixture:no-such-feature"))
        << feature.err;
}

TEST(QuillLv2Info, JsonNamesTheFormatAndEveryPort) {
    TempDir dir;
    const Outcome lv2 = quill_test::quill({"info", "--json", kClean}, dir);
    ASSERT_EQ(lv2.exitCode, 0) << lv2.err;
    for (const char* part :
         {"\"format\": \"lv2\"", "\"uri\": \"urn:quill:fixture:lv2_clean\"", "\"symbol\": \"mode\"",
          "\"enumeration\": true", "{\"value\": 2, \"label\": \"hard\"}", "\"midi\": true",
          "{\"label\": \"Loud\", \"uri\": \"urn:quill:fixture:lv2_clean#loud\"}",
          "\"requiredFeatures\": [\"http://lv2plug.in/ns/ext/urid#map\"]"}) {
        EXPECT_TRUE(contains(lv2.out, part)) << part << "\n" << lv2.out;
    }
    REQUIRE_QUILLMONT();
    const Outcome vst2 = quill_test::quill({"info", "--json"}, dir);
    EXPECT_TRUE(contains(vst2.out, "\"format\": \"vst2\"")) << vst2.out;
    // Quillmont's own bundle says who made it and under which license, as hosts show it.
    const Outcome own = quill_test::quill({"info", "--json", QUILLMONT_LV2_BUNDLE}, dir);
    ASSERT_EQ(own.exitCode, 0) << own.err;
    for (const char* part :
         {"\"author\": \"KOVA\"", "\"license\": \"http://opensource.org/licenses/mit\""}) {
        EXPECT_TRUE(contains(own.out, part)) << part << "\n" << own.out;
    }
}

// quill check on the fixture bundles: the clean one passes, each spoiled one fails where it
// should and says why.
struct Lv2Verdict {
    std::string bundle;
    const char* check;
    const char* status;
    const char* why;
    friend void PrintTo(const Lv2Verdict& v, std::ostream* os) { *os << v.check << " " << v.why; }
};

class QuillLv2Check : public ::testing::TestWithParam<Lv2Verdict> {};

TEST_P(QuillLv2Check, SaysSo) {
    const Lv2Verdict& v = GetParam();
#if !RTSAN_LINKED
    if (std::string(v.check) == "realtime" && std::string(v.status) != "SKIP") {
        GTEST_SKIP() << "quill was built without the RealtimeSanitizer runtime";
    }
#endif
    TempDir dir;
    const Outcome run = quill_test::quill(
        {"check", v.bundle, "--quick", "--seed", "5", "--only", v.check, "--cycles", "300"}, dir);
    const bool fail = std::string(v.status) == "FAIL";
    EXPECT_EQ(run.exitCode, fail ? 1 : 0) << run.out << run.err;
    std::string line;
    for (const std::string& l : lines(run.out)) {
        if (l.size() > 6 &&
            l.compare(6, std::string(v.check).size() + 1, std::string(v.check) + " ") == 0) {
            line = l;
        }
    }
    EXPECT_EQ(line.rfind(std::string(v.status) + "  ", 0), 0u) << run.out;
    EXPECT_TRUE(contains(line, v.why)) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Fixture, QuillLv2Check,
    ::testing::Values(
        Lv2Verdict{kClean, "realtime", "PASS", "calls of run()"},
        Lv2Verdict{LV2_ALLOC_BUNDLE, "realtime", "FAIL",
                   "real-time violation: the plug-in called malloc during run at 44100 Hz"},
        Lv2Verdict{LV2_CRASH_BUNDLE, "process-replacing", "FAIL",
                   "crashed (signal 11, Segmentation fault) during run at 44100 Hz"},
        Lv2Verdict{LV2_UNKNOWN_FEATURE_BUNDLE, "open-cold", "FAIL",
                   "requires LV2 features quill does not offer: "
                   "urn:quill:fixture:no-such-feature"},
        Lv2Verdict{kClean, "open-close-cycles", "PASS", "cycles of instantiate, cleanup"},
        // A new rate is a new instance, made before the old one goes: the library is never
        // loaded again.
        Lv2Verdict{LV2_RELOAD_HANG_BUNDLE, "process-replacing", "PASS",
                   "run() at 44100, 48000 and 96000 Hz"},
        Lv2Verdict{LV2_RELOAD_HANG_BUNDLE, "switching", "PASS", "new instances at sample rates"},
        Lv2Verdict{kClean, "state", "PASS", "a saved state of"},
        Lv2Verdict{kClean, "programs", "PASS", "preset switches while processing"},
        Lv2Verdict{kClean, "thread-safety", "PASS", "blocks of two instances on two threads"},
        Lv2Verdict{kClean, "metadata", "PASS", "6 ports: symbols unique"},
        Lv2Verdict{kClean, "process", "SKIP", "LV2 has one processing entry, run()"},
        Lv2Verdict{kClean, "parameter-texts", "SKIP", "LV2 plug-ins write no texts"}),
    [](const ::testing::TestParamInfo<Lv2Verdict>& info) {
        // The fixture's kind: lv2_clean is "clean", lv2_reload_hang "reload".
        std::string kind = std::filesystem::path(info.param.bundle).stem().string();
        kind = kind.substr(kind.find('_') + 1);
        return testName(info.index, kind.substr(0, kind.find('_')) + "_" + info.param.check);
    });

TEST(QuillLv2CheckAll, CleanBundlePassesEveryCheckThatApplies) {
    TempDir dir;
    const Outcome run = quill_test::quill({"check", kClean, "--quick", "--seed", "9"}, dir);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, " 0 failed")) << run.out;
    EXPECT_FALSE(contains(run.out, "WARN  ")) << run.out;
}

} // namespace

#endif
