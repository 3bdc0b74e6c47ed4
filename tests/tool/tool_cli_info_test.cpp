// `quill info`, run as a user runs it.
#include "tests/tool/tool_cli_support.h"

#include <algorithm>

using namespace quill_test;

namespace {

// A third-party instrument at its usual install path. Tests using it run only where REQUIRE_PLUGIN
// or pluginLoadableHere finds it.
const char* const kKars = "/usr/lib/vst/Kars-vst.so";

// Lines of `quill info` on Quillmont at the defaults, with runs of blanks as they are printed.
const std::vector<std::string> kQuillmontLines = {
    "entry:          VSTPluginMain",
    "magic:          0x56737450 'VstP'",
    "unique ID:      1903520108 0x7175696C 'quil'",
    "version:        1",
    "inputs:         0",
    "outputs:        0",
    "flags:          280 CanMono|CanReplacing|IsSynth",
    "initial delay:  0",
    "effect name:    \"Quillmont\"",
    "vendor:         \"KOVA\"",
    "product:        \"KOVA midi tools\"",
    "vendor version: 1",
    "category:       1 Effect",
    "VST version:    2200",
    "  sendVstEvents          1 yes",
    "  sendVstMidiEvent       1 yes",
    "  receiveVstEvents      -1 no",
    "  receiveVstMidiEvent   -1 no",
    "parameters:     7",
    "  index  name             value        text        label",
    "      0  \"Max time\"       1            \"1000.000\"  \"   ms   \"",
    "      1  \"Min time\"       0            \"      0\"   \"   ms   \"",
    "      2  \"Time distrib\"   0            \"exponent\"  \"\"",
    "      3  \"Max amplitude\"  1            \"    127\"   \"\"",
    "      4  \"Min amplitude\"  0            \"      0\"   \"\"",
    "      5  \"Amp distrib\"    0            \"exponent\"  \"\"",
    "      6  \"Note\"           0.47244096   \"     60\"   \"\"",
    "programs:       1",
    "      0  \"MIDI Quillmont\"",
    "program:        0 \"MIDI Quillmont\"",
};

// Matches whole lines only, so each expected line also checks the exact spacing of its columns,
// not just its words.
bool hasLine(const std::string& text, const std::string& line) {
    for (const std::string& l : lines(text)) {
        if (l == line) {
            return true;
        }
    }
    return false;
}

// Evaluates Python expressions over JSON with Python's own parser (which also proves the
// JSON valid), one result a line; a single run, as Python is slow to start.
std::vector<std::string> jsonValues(const std::string& file,
                                    const std::vector<std::string>& expressions,
                                    const TempDir& dir) {
    // d is the parsed document. If json.load rejects the text, Python exits non-zero and the
    // EXPECT below reports it.
    std::string program = "import json,sys\nd=json.load(open(sys.argv[1]))\n";
    for (const std::string& e : expressions) {
        // A comma between expressions passes them to print as separate arguments, which it joins
        // with one space. So "d['uniqueID'], d['uniqueIDText']" prints "1903520108 quil".
        program += "print(" + e + ")\n";
    }
    // The script goes into the test's own directory.
    const std::string script = dir / "read.py";
    std::ofstream(script) << program;
    // Both paths are quoted for the shell in case they hold spaces.
    const Outcome run = runShell("python3 " + shellQuote(script) + " " + shellQuote(file), dir);
    // EXPECT rather than ASSERT: values are answered anyway, so each comparison in the caller
    // still reports.
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::vector<std::string> out = lines(run.out);
    // Pads with empty strings when Python printed fewer lines, for instance after failing part
    // way. This lets callers index by expression without running off the end. Extra lines are
    // dropped.
    out.resize(expressions.size());
    return out;
}

} // namespace

// The "file:" line is checked apart from kQuillmontLines because its path depends on where the
// plug-in was built.
TEST(QuillInfo, ShowsWhatAHostLearnsFromQuillmont) {
    REQUIRE_QUILLMONT();
    TempDir dir;
    const Outcome run = quill({"info", quillmontPath()}, dir);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(hasLine(run.out, "file:           " + quillmontPath())) << run.out;
    for (const std::string& line : kQuillmontLines) {
        EXPECT_TRUE(hasLine(run.out, line)) << "missing line [" << line << "] in\n" << run.out;
    }
}

TEST(QuillInfo, TellsThePluginTheSampleRate) {
    REQUIRE_QUILLMONT();
    TempDir dir;
    // The longest interval stays 44100 samples when only the rate changes: 918.75 ms at 48 kHz.
    const Outcome run = quill({"info", quillmontPath(), "--rate", "48000"}, dir);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Only the text differs from the row in kQuillmontLines. The raw value stays 1, the label
    // stays "   ms   ", and the columns stay where they were.
    EXPECT_TRUE(
        hasLine(run.out, "      0  \"Max time\"       1            \"918.7500\"  \"   ms   \""))
        << run.out;
}

TEST(QuillInfo, DefaultPluginIsTheOneBuiltBesideQuill) {
    REQUIRE_QUILLMONT();
    TempDir dir;
    // No plug-in argument: quill takes quillmont.so from the directory holding the quill program.
    const Outcome run = quill({"info"}, dir);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(hasLine(
        run.out, "file:           " +
                     (std::filesystem::path(QUILL_PATH).parent_path() / "quillmont.so").string()))
        << run.out;
    EXPECT_TRUE(hasLine(run.out, "effect name:    \"Quillmont\"")) << run.out;
}

// The facts of the text form, read back from the JSON by Python. REQUIRE_COMMAND guards the test
// on python3.
TEST(QuillInfo, JsonCarriesTheSameFacts) {
    REQUIRE_QUILLMONT();
    REQUIRE_COMMAND("python3");
    TempDir dir;
    const Outcome run = quill({"info", "--json", quillmontPath()}, dir);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string file = dir / "info.json";
    // jsonValues reads a file, so standard output is saved to one first.
    std::ofstream(file) << run.out;
    // Each pair is a Python expression over d and the exact line it must print. repr keeps the
    // quotes, so the padding in "   ms   " and "      0" is checked. .strip() compares only the
    // number of parameter 3's text. Note's 0.47244096 is about 60/127, matching its text 60 on a
    // scale that shows 0 at 0 and 127 at 1.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"d['entry']", "VSTPluginMain"},
        {"d['uniqueID'], d['uniqueIDText']", "1903520108 quil"},
        {"d['flags'], d['flagNames']", "280 ['CanMono', 'CanReplacing', 'IsSynth']"},
        {"d['effectName'], d['vendor'], d['product']", "Quillmont KOVA KOVA midi tools"},
        {"d['category'], d['categoryName'], d['vstVersion']", "1 Effect 2200"},
        {"d['canDo']['sendVstEvents'], d['canDo']['receiveVstMidiEvent']", "1 -1"},
        {"len(d['parameters'])", "7"},
        {"repr(d['parameters'][0]['label'])", "'   ms   '"},
        {"repr(d['parameters'][1]['text'])", "'      0'"},
        {"d['parameters'][3]['name'], d['parameters'][3]['text'].strip()", "Max amplitude 127"},
        {"d['parameters'][6]['value']", "0.47244096"},
        {"d['programName']", "MIDI Quillmont"},
    };
    std::vector<std::string> expressions;
    expressions.reserve(cases.size());
    for (const auto& c : cases) {
        expressions.push_back(c.first);
    }
    // One Python run for all expressions; values[i] answers cases[i].
    const std::vector<std::string> values = jsonValues(file, expressions, dir);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(values[i], cases[i].second) << cases[i].first;
    }
}

TEST(QuillInfo, ShowsAThirdPartyInstrument) {
    REQUIRE_PLUGIN(kKars);
    TempDir dir;
    // Found by name in the standard directories.
    const Outcome run = quill({"info", "Kars-vst"}, dir);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The file line proves the bare name resolved to kKars. Entry "main" shows this plug-in
    // exports main, not VSTPluginMain.
    for (const std::string& line :
         {std::string("file:           ") + kKars, std::string("entry:          main"),
          std::string("effect name:    \"Kars\""), std::string("vendor:         \"falkTX\""),
          std::string("category:       2 Synth"), std::string("inputs:         0")}) {
        EXPECT_TRUE(hasLine(run.out, line)) << "missing [" << line << "] in\n" << run.out;
    }
    // Looked for anywhere, since the flag number and the other flag names are not fixed here.
    EXPECT_TRUE(contains(run.out, "IsSynth")) << run.out;

    // Its Release value (0.0019999999) is wider than most: the columns still line up under
    // their heads.
    const std::vector<std::string> all = lines(run.out);
    // The heading row of the parameter table, found by how it starts.
    const auto head = std::find_if(all.begin(), all.end(), [](const std::string& l) {
        return l.rfind("  index  name", 0) == 0;
    });
    ASSERT_NE(head, all.end()) << run.out;
    // The heading's column positions are where every row's fields must begin.
    const std::size_t valueColumn = head->find("value");
    const std::size_t textColumn = head->find("text");
    const std::size_t labelColumn = head->find("label");
    // Makes sure the wide value is really printed, so the column check below covers it.
    ASSERT_TRUE(contains(run.out, "0.0019999999")) << run.out;
    // Rows run from just after the heading up to the "programs:" line.
    for (auto row = head + 1; row != all.end() && row->rfind("programs:", 0) != 0; ++row) {
        // A value must start exactly at its column with a blank before it, so a value pushed right
        // or running into the name fails. Text and label must each open with a quote at their
        // column.
        EXPECT_EQ(row->at(valueColumn - 1), ' ') << *row;
        EXPECT_NE(row->at(valueColumn), ' ') << *row;
        EXPECT_EQ(row->at(textColumn), '"') << *row;
        EXPECT_EQ(row->at(labelColumn), '"') << *row;
    }
}

// Four plug-ins in one run, the probe twice around two that fail. One failure makes the run end
// with status 1, yet the others are still reported.
TEST(QuillInfo, ACrashingPluginDoesNotEndTheScan) {
    TempDir dir;
    const Outcome run =
        quill({"info", PROBE_FIXTURE, CRASH_FIXTURE, NULL_FIXTURE, PROBE_FIXTURE}, dir);
    EXPECT_EQ(run.exitCode, 1);
    // Both healthy plug-ins are reported, in order, around the two that failed.
    const auto first = run.out.find("file:           " + std::string(PROBE_FIXTURE));
    ASSERT_NE(first, std::string::npos) << run.out;
    // Searching again from just after the first match proves the probe is reported twice.
    EXPECT_NE(run.out.find("file:           " + std::string(PROBE_FIXTURE), first + 1),
              std::string::npos)
        << run.out;
    EXPECT_TRUE(contains(run.err, std::string(CRASH_FIXTURE) + ": crashed (signal 11")) << run.err;
    EXPECT_TRUE(contains(run.err, std::string(NULL_FIXTURE) + ": VSTPluginMain answered null"))
        << run.err;
}

TEST(QuillInfo, APluginThatHangsIsStoppedAndTheScanGoesOn) {
    TempDir dir;
    // --timeout 2 bounds the wait for each plug-in. The hanging fixture is stopped, and the probe
    // after it is still shown.
    const Outcome run = quill({"info", "--timeout", "2", HANG_FIXTURE, PROBE_FIXTURE}, dir);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(contains(run.err,
                         std::string(HANG_FIXTURE) + ": did not finish within 2 s and was stopped"))
        << run.err;
    EXPECT_TRUE(contains(run.out, "effect name:    \"Probe\"")) << run.out;
}

// With several plug-ins, --json prints one array. A plug-in that failed keeps its place, with
// "file" and "error" instead of its facts.
TEST(QuillInfo, JsonScanOfSeveralIsAnArrayWithErrorsInPlace) {
    REQUIRE_COMMAND("python3");
    TempDir dir;
    const Outcome run = quill({"info", "--json", PROBE_FIXTURE, CRASH_FIXTURE}, dir);
    EXPECT_EQ(run.exitCode, 1);
    const std::string file = dir / "scan.json";
    std::ofstream(file) << run.out;
    const std::vector<std::string> values = jsonValues(
        file, {"len(d), d[0]['effectName'], d[0]['entry']", "d[1]['file']", "d[1]['error']"}, dir);
    // Two entries; the probe's entry point is "main".
    EXPECT_EQ(values[0], "2 Probe main");
    EXPECT_EQ(values[1], CRASH_FIXTURE);
    EXPECT_TRUE(contains(values[2], "crashed (signal 11")) << values[2];
}

// The third argument is put before the command for the shell, so VST_PATH is set for this run
// only. The name has no ".so" and is found in FIXTURE_DIR.
TEST(QuillInfo, FindsPluginsOnVstPath) {
    TempDir dir;
    const Outcome run =
        quill({"info", "fixture_probe"}, dir, "VST_PATH=" + shellQuote(FIXTURE_DIR) + " ");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(
        contains(run.out, "file:           " + std::string(FIXTURE_DIR) + "/fixture_probe.so"))
        << run.out;
}

// Programs are listed by effGetProgramNameIndexed (the probe) or, where that is not answered,
// by selecting each (the edges generator), after which the current program is selected again.
TEST(QuillInfo, ListsEveryProgramsName) {
    TempDir dir;
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {PROBE_FIXTURE,
         {"programs:       3", "      0  \"Full\"", "      1  \"Half\"", "      2  \"Quiet Pad\"",
          "program:        0 \"Full\""}},
        {EDGES_FIXTURE,
         {"programs:       3", "      0  \"Key 64\"", "      1  \"Key 65\"", "      2  \"Key 66\"",
          "program:        0 \"Key 64\""}},
    };
    // Each fixture is run and every expected line must be present.
    for (const auto& [plugin, expected] : cases) {
        const Outcome run = quill({"info", plugin}, dir);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        for (const std::string& line : expected) {
            EXPECT_TRUE(hasLine(run.out, line)) << "missing [" << line << "] in\n" << run.out;
        }
    }
    // The JSON part runs only where python3 exists, so the text checks above still count without
    // it.
    if (commandExists("python3")) {
        const Outcome json = quill({"info", "--json", EDGES_FIXTURE}, dir);
        ASSERT_EQ(json.exitCode, 0) << json.err;
        const std::string file = dir / "edges.json";
        std::ofstream(file) << json.out;
        // programNames holds every name, and program is still 0 after the others were selected to
        // read their names.
        EXPECT_EQ(jsonValues(file, {"d['programNames'], d['program']"}, dir)[0],
                  "['Key 64', 'Key 65', 'Key 66'] 0");
    }
}

TEST(QuillInfo, FindsPluginsByNameIgnoringCaseAndSuffixes) {
    TempDir dir;
    const std::string env = "VST_PATH=" + shellQuote(FIXTURE_DIR) + " ";
    // Upper case finds the lower-case file: names are matched without regard to case.
    const Outcome upper = quill({"info", "FIXTURE_PROBE"}, dir, env);
    ASSERT_EQ(upper.exitCode, 0) << upper.err;
    EXPECT_TRUE(
        contains(upper.out, "file:           " + std::string(FIXTURE_DIR) + "/fixture_probe.so"))
        << upper.out;

    // A close miss names the file meant, and fails without output.
    const Outcome miss = quill({"info", "fixture_prob"}, dir, env);
    EXPECT_NE(miss.exitCode, 0);
    // The close names follow one a line, indented by two spaces, with their suffix.
    EXPECT_TRUE(contains(miss.err, "'fixture_prob' not found; the closest names are:\n"
                                   "  fixture_probe.so\n"))
        << miss.err;
    // A miss prints nothing on standard output, so a script reading it gets nothing partial.
    EXPECT_EQ(miss.out, "");

    // Tried only where the third-party plug-in loads. "Kars" finds the file of kKars, so more than
    // ".so" is ignored in a name.
    if (quill_test::pluginLoadableHere(kKars)) {
        const Outcome kars = quill({"info", "Kars"}, dir);
        ASSERT_EQ(kars.exitCode, 0) << kars.err;
        EXPECT_TRUE(hasLine(kars.out, std::string("file:           ") + kKars)) << kars.out;
    }
}
