// `quill render`, run as a user runs it, with its output read back by independent tools.
#include "tests/tool/tool_cli_support.h"

#include <sndfile.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>

using namespace quill_test;

namespace {

const char* const kKars = "/usr/lib/vst/Kars-vst.so";

// One row of `--csv`.
struct Row {
    std::int64_t sample;
    std::int64_t block;
    int offset;
    int status, key, velocity;
};

std::vector<Row> csvRows(const std::string& csv) {
    std::vector<Row> rows;
    const auto all = lines(csv);
    EXPECT_FALSE(all.empty());
    for (std::size_t i = 1; i < all.size(); ++i) {
        Row r{};
        double time = 0;
        const int n = std::sscanf(all[i].c_str(), "%lf,%" SCNd64 ",%" SCNd64 ",%d,%d,%d,%d", &time,
                                  &r.sample, &r.block, &r.offset, &r.status, &r.key, &r.velocity);
        EXPECT_EQ(n, 7) << all[i];
        rows.push_back(r);
    }
    return rows;
}

// The second event of each note: the note-on with the drawn velocity.
std::vector<Row> noteStarts(const std::vector<Row>& rows) {
    std::vector<Row> out;
    for (std::size_t i = 1; i < rows.size(); i += 2) {
        out.push_back(rows[i]);
    }
    return out;
}

std::vector<float> readWav(const std::string& path, SF_INFO& info) {
    info = SF_INFO{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(f, nullptr) << path << ": " << sf_strerror(nullptr);
    if (f == nullptr) {
        return {};
    }
    std::vector<float> samples(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_float(f, samples.data(), info.frames);
    sf_close(f);
    return samples;
}

} // namespace

TEST(QuillRender, ListsTheDefaultStreamByBlockAndOffset) {
    REQUIRE_QUILLMONT();
    TempDir dir;
    const Outcome run = quill({"render", "--seconds", "2"}, dir);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<std::string> expected = {
        "    time_s     sample   block  offset  status  key  velocity",
        "  0.998730      44044      44      12    0x90   60         0",
        "  0.998730      44044      44      12    0x90   60        72",
        "  1.822948      80392      79     520    0x90   60         0",
        "  1.822948      80392      79     520    0x90   60        56",
    };
    EXPECT_EQ(lines(run.out), expected) << run.out;
}

TEST(QuillRender, CsvListsTheSameEvents) {
    REQUIRE_QUILLMONT();
    TempDir dir;
    const Outcome run = quill({"render", quillmontPath(), "--blocks", "80", "--csv"}, dir);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "time_s,sample,block,offset,status,key,velocity\n"
                       "0.998730,44044,44,12,144,60,0\n"
                       "0.998730,44044,44,12,144,60,72\n"
                       "1.822948,80392,79,520,144,60,0\n"
                       "1.822948,80392,79,520,144,60,56\n");
}

TEST(QuillRender, MidiFileReadsBackWithMidicsv) {
    REQUIRE_QUILLMONT();
    REQUIRE_COMMAND("midicsv");
    TempDir dir;
    const std::string mid = dir / "notes.mid";
    const Outcome run = quill({"render", "--seconds", "2", "--out", mid}, dir);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "") << "status goes to standard error, never among data";
    EXPECT_EQ(run.err, "quill: wrote 4 MIDI events (2.000 s at 44100 Hz) to " + mid + "\n")
        << "one status line, and no progress line when stderr is not a terminal";

    const Outcome csv = runShell("midicsv " + shellQuote(mid), dir);
    ASSERT_EQ(csv.exitCode, 0) << csv.err;
    // One tick is one sample: 22050 ticks a quarter note at 500000 microseconds.
    const std::vector<std::string> expected = {
        "0, 0, Header, 0, 1, 22050",
        "1, 0, Start_track",
        "1, 0, Title_t, \"Quillmont\"",
        "1, 0, Tempo, 500000",
        "1, 44044, Note_on_c, 0, 60, 0",
        "1, 44044, Note_on_c, 0, 60, 72",
        "1, 80392, Note_on_c, 0, 60, 0",
        "1, 80392, Note_on_c, 0, 60, 56",
        "1, 88200, Note_off_c, 0, 60, 0", // still sounding at the end: closed there
        "1, 88200, End_track",
        "0, 0, End_of_file",
    };
    EXPECT_EQ(lines(csv.out), expected) << csv.out;
}

// Note moves to 72 at 5 s and Max time to 20 ms at 7 s. The generator's block is split there:
// every note from sample 220500 on has the new key, also inside the block holding 5 s, and
// every interval drawn from 7 s on is at most 882 samples. One tick is one sample.
TEST(QuillRender, AutomationTakesEffectAtItsSample) {
    REQUIRE_QUILLMONT();
    REQUIRE_COMMAND("midicsv");
    TempDir dir;
    const std::string automation = dir / "sweep.csv";
    std::ofstream(automation) << "# time_s,parameter,value\n5,Note,@72\n\n7, max time ,@20\n";
    // 1050 samples a block put both changes on a block's first sample.
    std::string files[3];
    const char* blocks[3] = {"65536", "1000", "1050"};
    for (int i = 0; i < 3; ++i) {
        const std::string mid = dir / (std::string("notes") + blocks[i] + ".mid");
        const Outcome run = quill({"render", "--seconds", "10", "--block", blocks[i], "--set",
                                   "Max time=@200", "--automate", automation, "--out", mid},
                                  dir);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        files[i] = readFile(mid);
    }
    EXPECT_EQ(files[0], files[1]) << "the changes do not depend on the block size";
    EXPECT_EQ(files[0], files[2]) << "a change on a block's first sample";

    const Outcome csv = runShell("midicsv " + shellQuote(dir / "notes65536.mid"), dir);
    ASSERT_EQ(csv.exitCode, 0) << csv.err;
    std::vector<std::pair<std::int64_t, int>> starts; // note-ons with a velocity: time, key
    for (const std::string& line : lines(csv.out)) {
        std::int64_t time = 0;
        int channel = 0, key = 0, velocity = 0;
        if (std::sscanf(line.c_str(), "1, %" SCNd64 ", Note_on_c, %d, %d, %d", &time, &channel,
                        &key, &velocity) == 4 &&
            velocity > 0) {
            starts.emplace_back(time, key);
        }
    }
    ASSERT_GE(starts.size(), 40u) << csv.out;
    bool oldKeyInSplitBlock = false, newKeyInSplitBlock = false, longBefore = false;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const auto [time, key] = starts[i];
        EXPECT_EQ(key, time < 220500 ? 60 : 72) << "note at sample " << time;
        oldKeyInSplitBlock |= time >= 196608 && time < 220500; // block 3 of 65536: 196608..
        newKeyInSplitBlock |= time >= 220500 && time < 262144;
        if (i + 1 < starts.size()) {
            const std::int64_t interval = starts[i + 1].first - time;
            if (time >= 308700) {
                EXPECT_LE(interval, 882) << "interval drawn at sample " << time;
            } else {
                longBefore |= interval > 882;
            }
        }
    }
    EXPECT_TRUE(oldKeyInSplitBlock && newKeyInSplitBlock) << "no note on both sides of 5 s";
    EXPECT_TRUE(longBefore) << "Max time 200 ms never showed before 7 s";
}

// With an instrument and every output at once: the listing shows the change at its sample,
// and each note still sounds in the WAV at its sample.
TEST(QuillRender, AutomationWorksWithEveryOutput) {
    REQUIRE_QUILLMONT();
    TempDir dir;
    std::ofstream(dir / "a.csv") << "0,Max time,0.05\n1.5,Note,@40\n1.5,Note,@41\n";
    const std::string wav = dir / "a.wav";
    const Outcome run =
        quill({"render", "--seconds", "3", "--automate", dir / "a.csv", "--csv", "--out",
               dir / "a.mid", "--through", PROBE_FIXTURE, "--wav", wav, "--tail", "0.5"},
              dir);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<Row> starts = noteStarts(csvRows(run.out));
    ASSERT_GE(starts.size(), 10u);
    for (const Row& r : starts) {
        EXPECT_EQ(r.key, r.sample < 66150 ? 60 : 41) << "sample " << r.sample; // in file order
    }
    SF_INFO info;
    const std::vector<float> audio = readWav(wav, info);
    ASSERT_EQ(info.frames, 3 * 44100 + 22050);
    for (const Row& r : starts) {
        EXPECT_NEAR(audio[static_cast<std::size_t>(r.sample)], r.velocity / 127.0f, 1.0 / 16384)
            << "sample " << r.sample;
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "a.mid"));
}

TEST(QuillRender, AutomationFileErrorsNameTheLine) {
    REQUIRE_QUILLMONT();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"1,Note,0.5\n2,Loudness,1\n", "auto.csv:2: unknown parameter 'Loudness'"},
        {"5,Note,1\n# back\n4,Note,0\n", "auto.csv:3: time 4 is out of order"},
        {"10,Note,1\n", "auto.csv:1: time 10 is beyond the render, which is 10 s long"},
        {"1,Note,1.5\n", "auto.csv:1: value 1.5 for parameter 'Note' is outside 0..1"},
        {"1,Note,@200\n", "auto.csv:1: no value of parameter 'Note'"},
        {"1,Time distrib,@1\n", "auto.csv:1: parameter 'Time distrib' of"},
        {"soon,Note,1\n", "auto.csv:1: time 'soon' is not a number of seconds"},
        {"nan,Note,1\n", "auto.csv:1: time 'nan' is not a number of seconds"},
        {"1,Note,1\ninf,Note,0\n", "auto.csv:2: time 'inf' is not a number of seconds"},
        {"1e308,Note,1\n", "auto.csv:1: time 1e308 is beyond the render"},
        {"1;Note;1\n", "auto.csv:1: '1;Note;1' is not time_s,parameter,value"},
    };
    for (const auto& [text, says] : cases) {
        TempDir dir;
        std::ofstream(dir / "auto.csv") << text;
        const Outcome run =
            quill({"render", "--automate", dir / "auto.csv", "--out", dir / "out.mid"}, dir);
        EXPECT_EQ(run.exitCode, 2) << text;
        EXPECT_TRUE(contains(run.err, says)) << says << " not in\n" << run.err;
        EXPECT_FALSE(std::filesystem::exists(dir / "out.mid"));
    }
}

TEST(QuillRender, DefaultTenSecondsMatchTheKeptFile) {
    // The kept file was written by this command; its 13 notes were checked with midicsv
    // against a separate model of the generator (times and velocities from the random
    // sequence). Run with QUILL_REGENERATE_GOLDEN=1 to write it anew after a deliberate change.
    REQUIRE_QUILLMONT();
    TempDir dir;
    const std::string kept = std::string(TOOL_DATA_DIR) + "/default-10s.mid";
    const std::string mid = dir / "notes.mid";
    const Outcome run = quill({"render", "--seconds", "10", "--out", mid}, dir);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    if (const char* regenerate = std::getenv("QUILL_REGENERATE_GOLDEN");
        regenerate != nullptr && std::string(regenerate) == "1") {
        std::filesystem::copy_file(mid, kept, std::filesystem::copy_options::overwrite_existing);
        GTEST_SKIP() << "wrote " << kept;
    }
    ASSERT_TRUE(std::filesystem::exists(kept)) << kept;
    EXPECT_EQ(readFile(mid), readFile(kept)) << "quill render --seconds 10 differs from " << kept;
}

TEST(QuillRender, TheMidiFileFollowsTheSampleRate) {
    REQUIRE_QUILLMONT();
    REQUIRE_COMMAND("midicsv");
    // The first interval is drawn when the plug-in is made, at its own 44100 Hz: 44044
    // samples at any rate. Where the rate allows one tick a sample the tick is the sample;
    // otherwise 960 ticks a quarter note at 120 bpm, 1920 ticks a second.
    struct Case {
        const char* rate;
        const char* header;
        const char* firstNote;
        const char* end;
    };
    for (const Case& c : {Case{"48000", "0, 0, Header, 0, 1, 24000",
                               "1, 44044, Note_on_c, 0, 60, 72", "1, 96000, End_track"},
                          Case{"96000", "0, 0, Header, 0, 1, 960", "1, 881, Note_on_c, 0, 60, 72",
                               "1, 3840, End_track"}}) {
        SCOPED_TRACE(c.rate);
        TempDir dir;
        const std::string mid = dir / "notes.mid";
        const Outcome run =
            quill({"render", "--seconds", "2", "--rate", c.rate, "--out", mid}, dir);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const Outcome csv = runShell("midicsv " + shellQuote(mid), dir);
        const std::vector<std::string> got = lines(csv.out);
        ASSERT_GE(got.size(), 6u) << csv.out;
        EXPECT_EQ(got[0], c.header);
        EXPECT_EQ(got[5], c.firstNote);
        EXPECT_EQ(got[got.size() - 2], c.end);
    }
}

// A render longer than the longest delta time a MIDI file holds (0x0FFFFFFF ticks, 1.7 hours
// at one tick a sample) from a generator that sends nothing: the silence is bridged, and
// midicsv reads the end at its exact tick.
TEST(QuillRender, ASilenceOfAnyLengthIsAValidFile) {
    REQUIRE_COMMAND("midicsv");
    TempDir dir;
    const std::string mid = dir / "long.mid";
    const Outcome run = quill(
        {"render", PROBE_FIXTURE, "--seconds", "6100", "--block", "65536", "--out", mid, "--quiet"},
        dir);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const Outcome csv = runShell("midicsv " + shellQuote(mid), dir);
    ASSERT_EQ(csv.exitCode, 0) << csv.err;
    const std::vector<std::string> got = lines(csv.out);
    ASSERT_GE(got.size(), 2u) << csv.out;
    EXPECT_EQ(got[got.size() - 2], "1, 269010000, End_track") << csv.out; // 6100 * 44100
}

TEST(QuillRender, SameBytesWhateverTheBlockSize) {
    REQUIRE_QUILLMONT();
    TempDir dir;
    const std::string reference = dir / "reference.mid";
    ASSERT_EQ(quill({"render", "--seconds", "5", "--out", reference}, dir).exitCode, 0);
    const std::string bytes = readFile(reference);
    ASSERT_GT(bytes.size(), 60u);

    const std::string again = dir / "again.mid";
    ASSERT_EQ(quill({"render", "--seconds", "5", "--out", again}, dir).exitCode, 0);
    EXPECT_EQ(readFile(again), bytes) << "a rerun differs";

    // Events are placed by absolute sample position, so the block size cannot show.
    for (const char* block : {"1", "4", "7", "64", "4096"}) {
        const std::string other = dir / (std::string("block") + block + ".mid");
        const Outcome run =
            quill({"render", "--seconds", "5", "--block", block, "--out", other}, dir);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(readFile(other), bytes) << "block size " << block;
    }
}

TEST(QuillRender, SettingsReachThePluginByNameOrIndex) {
    REQUIRE_QUILLMONT();
    struct Case {
        std::vector<std::string> sets;
        // Checks every note start after the first (whose interval was drawn at creation).
        std::function<void(const Row& previous, const Row& start)> check;
    };
    const std::vector<Case> cases = {
        {{"Min time=0.5", "Max time=0.5"},
         [](const Row& previous, const Row& start) {
             EXPECT_EQ(start.sample - previous.sample, 22050);
         }},
        {{"3=0.5", "4=0.5"}, [](const Row&, const Row& start) { EXPECT_EQ(start.velocity, 63); }},
        {{"  max AMPLITUDE =0"},
         [](const Row&, const Row& start) { EXPECT_EQ(start.velocity, 0); }},
        {{"Note=1"}, [](const Row&, const Row& start) { EXPECT_EQ(start.key, 127); }},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::vector<std::string> args = {"render", "--seconds", "6", "--csv"};
        for (const std::string& s : c.sets) {
            args.push_back("--set");
            args.push_back(s);
        }
        const Outcome run = quill(args, dir);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const std::vector<Row> starts = noteStarts(csvRows(run.out));
        ASSERT_GE(starts.size(), 3u) << run.out;
        EXPECT_EQ(starts[0].sample, 44044) << c.sets[0];
        for (std::size_t i = 1; i < starts.size(); ++i) {
            SCOPED_TRACE(c.sets[0] + ", note " + std::to_string(i));
            c.check(starts[i - 1], starts[i]);
        }
    }
}

// Values as the plug-in shows them: the raw value quill finds shows exactly that number, and
// the render follows it.
TEST(QuillRender, ValuesAsShownBecomeTheRawValuesThatShowThem) {
    REQUIRE_QUILLMONT();
    TempDir dir;
    const Outcome run = quill({"render", "--seconds", "6", "--csv", "-v", "--set", "Note=@64",
                               "--set", "Max time=@200", "--set", "Min time=@200", "--set",
                               "Min amplitude=@30", "--set", "Amp distrib=1"},
                              dir);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    for (const std::string said :
         {"Note=@64: raw value 0.50", "shown as \"     64\"", "Max time=@200: raw value 0.2",
          "shown as \"200.0000\"", "Min amplitude=@30: raw value 0.236", "shown as \"     30\""}) {
        EXPECT_TRUE(contains(run.err, said)) << said << " not in\n" << run.err;
    }
    const std::vector<Row> starts = noteStarts(csvRows(run.out));
    ASSERT_GE(starts.size(), 20u);
    int lowest = 127;
    for (std::size_t i = 1; i < starts.size(); ++i) {
        EXPECT_EQ(starts[i].key, 64);
        EXPECT_EQ(starts[i].sample - starts[i - 1].sample, 8820); // 200 ms at 44.1 kHz
        lowest = std::min(lowest, starts[i].velocity);
    }
    EXPECT_GE(lowest, 30);
    EXPECT_LE(lowest, 40); // the velocities spread evenly down to Min amplitude

    // Without -v nothing is said about it.
    const Outcome quiet = quill({"render", "--seconds", "1", "--set", "Note=@64"}, dir);
    ASSERT_EQ(quiet.exitCode, 0) << quiet.err;
    EXPECT_FALSE(contains(quiet.err, "raw value")) << quiet.err;
}

TEST(QuillRender, ValuesAsShownWorkForAThirdPartyPlugin) {
    const char* const eq = "/usr/lib/vst/3BandEQ-vst.so";
    REQUIRE_PLUGIN(eq);
    TempDir dir;
    // It sends no MIDI; the setting is what is looked at.
    const Outcome run = quill({"render", eq, "--seconds", "0.1", "-v", "--set", "Low=@-6.5",
                               "--set", "Low-Mid Freq=@440"},
                              dir);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(contains(run.err, "shown as \"-6.500000\"")) << run.err;
    EXPECT_TRUE(contains(run.err, "shown as \"440.000000\"")) << run.err;
}

namespace {

// The words of a command line as a shell splits them: blanks separate, double quotes group.
std::vector<std::string> shellWords(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false, inWord = false;
    for (const char c : line) {
        if (c == '"') {
            quoted = !quoted;
            inWord = true;
        } else if (c == ' ' && !quoted) {
            if (inWord) {
                words.push_back(word);
            }
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) {
        words.push_back(word);
    }
    return words;
}

} // namespace

// The README's table of settings, run as its last column says: the --set options in the order
// given and reversed each give what the first column promises, from the second note on (the
// first interval is drawn before any setting).
TEST(QuillRender, ReadmeRecipesWorkInEitherOrder) {
    REQUIRE_QUILLMONT();
    struct Seen {
        std::int64_t shortest = INT64_MAX, longest = 0;
        int lowest = 128, highest = -1;
        std::size_t notes = 0;
    };
    struct Recipe {
        const char* toGet;
        const char* seconds;
        std::function<void(const Seen&)> check;
    };
    const std::vector<Recipe> recipes = {
        {"A note exactly every half second", "60",
         [](const Seen& s) {
             EXPECT_EQ(s.shortest, 22050);
             EXPECT_EQ(s.longest, 22050);
         }},
        {"One fixed velocity, 63", "120",
         [](const Seen& s) {
             EXPECT_EQ(s.lowest, 63);
             EXPECT_EQ(s.highest, 63);
         }},
        {"Notes as fast as possible: a note every 10 samples", "2",
         [](const Seen& s) {
             EXPECT_EQ(s.shortest, 10);
             EXPECT_EQ(s.longest, 10);
         }},
        {"Notes 105 to 200 ms apart (the dense picture below)", "120",
         [](const Seen& s) {
             EXPECT_GE(s.shortest, 4638);
             EXPECT_LE(s.shortest, 4700);
             EXPECT_LE(s.longest, 8820);
             EXPECT_GE(s.longest, 8700);
         }},
        {"Silence (every note has velocity 0)", "120",
         [](const Seen& s) { EXPECT_EQ(s.highest, 0); }},
        {"Velocities spread evenly over 0..127 (about one note in 127 then has velocity 0 and "
         "stays silent)",
         "240",
         [](const Seen& s) {
             EXPECT_LE(s.lowest, 5);
             EXPECT_GE(s.highest, 122);
         }},
        {"Velocities spread evenly over 63..127", "240",
         [](const Seen& s) {
             EXPECT_GE(s.lowest, 63);
             EXPECT_LE(s.lowest, 66);
             EXPECT_GE(s.highest, 124);
         }},
        {"Intervals spread evenly from 10 samples to 1 s", "240",
         [](const Seen& s) {
             EXPECT_LE(s.shortest, 2205);
             EXPECT_GE(s.longest, 41895);
         }},
    };

    std::vector<std::string> rows;
    bool inTable = false;
    for (const std::string& line : lines(readFile(README_PATH))) {
        if (line.rfind("| To get | Set |", 0) == 0) {
            inTable = true;
        } else if (inTable && line.rfind("|---", 0) != 0) {
            if (line.rfind("| ", 0) != 0) {
                break;
            }
            rows.push_back(line);
        }
    }
    ASSERT_EQ(rows.size(), recipes.size()) << "a recipe of the README without a check, or gone";
    for (const std::string& row : rows) {
        const std::size_t last = row.rfind(" | `");
        ASSERT_NE(last, std::string::npos) << row;
        const std::string toGet = row.substr(2, row.find(" | ") - 2);
        const std::string options = row.substr(last + 4, row.rfind("` |") - last - 4);
        const auto recipe = std::find_if(recipes.begin(), recipes.end(),
                                         [&](const Recipe& r) { return toGet == r.toGet; });
        ASSERT_NE(recipe, recipes.end()) << "no check for \"" << toGet << "\"";
        const std::vector<std::string> words = shellWords(options);
        std::vector<std::vector<std::string>> sets; // each --set with its value
        for (std::size_t i = 0; i + 1 < words.size(); i += 2) {
            ASSERT_EQ(words[i], "--set") << options;
            sets.push_back({words[i], words[i + 1]});
        }
        SCOPED_TRACE(toGet);
        for (const bool reversed : {false, true}) {
            SCOPED_TRACE(options + (reversed ? ", reversed" : ", as given"));
            std::vector<std::string> args = {"render", "--seconds", recipe->seconds, "--csv"};
            for (std::size_t i = 0; i < sets.size(); ++i) {
                const auto& set = sets[reversed ? sets.size() - 1 - i : i];
                args.insert(args.end(), set.begin(), set.end());
            }
            TempDir dir;
            const Outcome run = quill(args, dir);
            ASSERT_EQ(run.exitCode, 0) << run.err;
            const std::vector<Row> starts = noteStarts(csvRows(run.out));
            Seen seen;
            for (std::size_t i = 1; i < starts.size(); ++i) {
                seen.shortest = std::min(seen.shortest, starts[i].sample - starts[i - 1].sample);
                seen.longest = std::max(seen.longest, starts[i].sample - starts[i - 1].sample);
                seen.lowest = std::min(seen.lowest, starts[i].velocity);
                seen.highest = std::max(seen.highest, starts[i].velocity);
                ++seen.notes;
            }
            ASSERT_GE(seen.notes, 100u);
            recipe->check(seen);
        }
    }
}

// Amp distrib 1 spreads the velocities evenly over Min amplitude to Max amplitude, so the lowest
// reach Min amplitude (velocity 0 included: sent as it is, it ends the note at once); at the
// default the lowest are 37 % of the way up. Time distrib 1 does the same for the intervals.
TEST(QuillRender, DistribOneReachesTheMinimum) {
    REQUIRE_QUILLMONT();
    struct Case {
        std::vector<std::string> sets;
        int lowestVelocity;
        int highestVelocity;
        std::int64_t shortestInterval;
    };
    // Max time 0.002 is 88 samples: truncate(88 / e) = 32 is the shortest interval at the
    // default, and the floor of 10 samples with Time distrib 1.
    const std::vector<Case> cases = {
        {{"Max time=0.002"}, 46, 127, 32},
        {{"Max time=0.002", "Amp distrib=1"}, 0, 127, 32},
        {{"Max time=0.002", "Amp distrib=1", "Min amplitude=0.5"}, 63, 127, 32},
        {{"Max time=0.002", "Time distrib=1", "Max amplitude=0.5"}, 23, 63, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sets.back());
        TempDir dir;
        std::vector<std::string> args = {"render", "--seconds", "10", "--csv"};
        for (const std::string& s : c.sets) {
            args.push_back("--set");
            args.push_back(s);
        }
        const Outcome run = quill(args, dir);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const std::vector<Row> rows = csvRows(run.out);
        const std::vector<Row> starts = noteStarts(rows);
        ASSERT_GE(starts.size(), 4000u);
        int lowest = 127;
        int highest = 0;
        std::int64_t shortest = INT64_MAX;
        for (std::size_t i = 1; i < starts.size(); ++i) {
            EXPECT_EQ(rows[2 * i].velocity, 0);
            EXPECT_EQ(rows[2 * i].sample, starts[i].sample);
            lowest = std::min(lowest, starts[i].velocity);
            highest = std::max(highest, starts[i].velocity);
            shortest = std::min(shortest, starts[i].sample - starts[i - 1].sample);
        }
        EXPECT_EQ(lowest, c.lowestVelocity);
        EXPECT_LE(highest, c.highestVelocity);
        EXPECT_GE(highest, c.highestVelocity - 1);
        EXPECT_EQ(shortest, c.shortestInterval);
    }
}

TEST(QuillRender, ThroughAnInstrumentEachNoteSoundsAtItsSample) {
    REQUIRE_QUILLMONT();
    // The probe instrument writes velocity / 127 at each note-on's offset and silence
    // elsewhere, and -1 where an offset was outside its block. Block 4 puts the first note
    // exactly at a block end.
    for (const char* block : {"4", "100", "1024"}) {
        SCOPED_TRACE(std::string("block ") + block);
        TempDir dir;
        const std::string wav = dir / "probe.wav";
        const Outcome run = quill({"render", "--seconds", "6", "--block", block, "--csv",
                                   "--through", PROBE_FIXTURE, "--wav", wav},
                                  dir);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const std::vector<Row> starts = noteStarts(csvRows(run.out));
        ASSERT_GE(starts.size(), 3u);

        SF_INFO info;
        const std::vector<float> audio = readWav(wav, info);
        EXPECT_EQ(info.channels, 1);
        EXPECT_EQ(info.samplerate, 44100);
        ASSERT_EQ(info.frames, 6 * 44100);
        std::vector<std::int64_t> heard;
        for (std::size_t i = 0; i < audio.size(); ++i) {
            ASSERT_GE(audio[i], 0.0f) << "an event outside its block at sample " << i;
            if (audio[i] != 0.0f) {
                heard.push_back(static_cast<std::int64_t>(i));
            }
        }
        ASSERT_EQ(heard.size(), starts.size());
        for (std::size_t i = 0; i < starts.size(); ++i) {
            EXPECT_EQ(heard[i], starts[i].sample);
            EXPECT_NEAR(audio[static_cast<std::size_t>(heard[i])], starts[i].velocity / 127.0f,
                        1.0 / 16384);
        }
    }
}

// The edge generator's programs choose its key; one named by number, by name in other letter
// case, or not at all (the first).
TEST(QuillRender, ProgramIsSelectedBeforeSwitchingOn) {
    const std::vector<std::pair<std::vector<std::string>, int>> cases = {
        {{}, 64},
        {{"--program", "2"}, 66},
        {{"--program", "key 65"}, 65},
    };
    for (const auto& [program, key] : cases) {
        TempDir dir;
        std::vector<std::string> args = {"render", EDGES_FIXTURE, "--blocks", "9", "--csv"};
        args.insert(args.end(), program.begin(), program.end());
        const Outcome run = quill(args, dir);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const std::vector<Row> rows = csvRows(run.out);
        ASSERT_EQ(rows.size(), 6u) << run.out;
        for (const Row& r : rows) {
            EXPECT_EQ(r.key, key) << (program.empty() ? "no program" : program[1]);
        }
    }
}

// The probe instrument's programs scale what it plays: each note shows at its velocity times
// the program's gain.
TEST(QuillRender, ThroughProgramIsSelectedInTheInstrument) {
    const std::vector<std::pair<std::vector<std::string>, float>> cases = {
        {{}, 1.0f},
        {{"--through-program", "half"}, 0.5f},
        {{"--through-program", "2"}, 0.25f},
    };
    for (const auto& [program, gain] : cases) {
        TempDir dir;
        const std::string wav = dir / "probe.wav";
        std::vector<std::string> args = {"render",    EDGES_FIXTURE, "--blocks", "12", "--csv",
                                         "--through", PROBE_FIXTURE, "--wav",    wav};
        args.insert(args.end(), program.begin(), program.end());
        const Outcome run = quill(args, dir);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        SF_INFO info;
        const std::vector<float> audio = readWav(wav, info);
        const std::vector<Row> rows = csvRows(run.out);
        ASSERT_FALSE(rows.empty());
        for (const Row& r : rows) {
            if (r.sample >= info.frames) {
                continue; // after the end: nothing plays it
            }
            EXPECT_NEAR(audio[static_cast<std::size_t>(r.sample)], gain * r.velocity / 127.0f,
                        1.0 / 16384)
                << "sample " << r.sample;
        }
    }
}

// Settings reach the instrument: Kars at volume 0 is silent; a value as shown is found there.
TEST(QuillRender, ThroughSetReachesTheInstrument) {
    REQUIRE_QUILLMONT();
    REQUIRE_PLUGIN(kKars);
    TempDir dir;
    const Outcome silent = quill({"render", "--seconds", "3", "--through", "Kars", "--wav",
                                  dir / "silent.wav", "--through-set", "Volume=0"},
                                 dir);
    ASSERT_EQ(silent.exitCode, 0) << silent.err;
    EXPECT_TRUE(contains(silent.err, "output was silent")) << silent.err;

    const Outcome shown =
        quill({"render", "--seconds", "3", "--through", "Kars", "--wav", dir / "release.wav", "-v",
               "--through-set", "Release=@2", "--through-set", "volume=@50"},
              dir);
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_TRUE(contains(shown.err, "Release=@2: raw value")) << shown.err;
    EXPECT_TRUE(contains(shown.err, "shown as \"2.000000\"")) << shown.err;
    EXPECT_TRUE(contains(shown.err, "shown as \"50.000000\"")) << shown.err;
    EXPECT_FALSE(contains(shown.err, "silent")) << shown.err;
}

// At the end the note still sounding gets a note-off (the probe marks it -0.5), at the first
// sample of the tail; the tail has no new notes, and the WAV is exactly that much longer.
TEST(QuillRender, TailEndsTheNotesAndRunsTheInstrumentOn) {
    for (const char* block : {"64", "7"}) {
        SCOPED_TRACE(std::string("block ") + block);
        TempDir dir;
        const std::string wav = dir / "tail.wav";
        // 0.01 s at 44.1 kHz: 441 frames, not a whole number of blocks
        const Outcome run =
            quill({"render", EDGES_FIXTURE, "--blocks", "12", "--block", block, "--csv",
                   "--through", PROBE_FIXTURE, "--wav", wav, "--tail", "0.01"},
                  dir);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_TRUE(contains(run.err, "audio (")) << run.err;
        SF_INFO info;
        const std::vector<float> audio = readWav(wav, info);
        const std::int64_t end = 12 * std::int64_t{std::atoi(block)};
        ASSERT_EQ(info.frames, end + 441);
        for (std::int64_t i = 0; i < info.frames; ++i) {
            const float sample = audio[static_cast<std::size_t>(i)];
            if (i < end) {
                ASSERT_GE(sample, 0.0f) << "a note-off before the end, at sample " << i;
            } else if (i == end) {
                ASSERT_EQ(sample, -0.5f) << "no note-off where the tail starts";
            } else {
                ASSERT_EQ(sample, 0.0f) << "sample " << i << " of the tail";
            }
        }
        // The MIDI outputs keep the render's length: the CSV is as without a tail.
        const Outcome plain =
            quill({"render", EDGES_FIXTURE, "--blocks", "12", "--block", block, "--csv"}, dir);
        EXPECT_EQ(run.out, plain.out);
    }
}

// Through Kars with a long release, the last second of a 2 s tail still sounds.
TEST(QuillRender, TailKeepsTheReleaseOfTheLastNotes) {
    REQUIRE_QUILLMONT();
    REQUIRE_PLUGIN(kKars);
    TempDir dir;
    const std::string wav = dir / "tail.wav";
    const Outcome run = quill({"render", "--seconds", "3", "--through", "Kars", "--wav", wav,
                               "--through-set", "Release=@3", "--tail", "2"},
                              dir);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    SF_INFO info;
    const std::vector<float> audio = readWav(wav, info);
    ASSERT_EQ(info.frames, 5 * 44100);
    float last = 0.0f;
    for (std::size_t i = std::size_t{4} * 44100 * static_cast<std::size_t>(info.channels);
         i < audio.size(); ++i) {
        last = std::max(last, std::fabs(audio[i]));
    }
    EXPECT_GT(last, 0.001f);
    EXPECT_TRUE(contains(run.err, "audio (5.000 s at 44100 Hz)")) << run.err;
}

TEST(QuillRender, BlockEdgeEventsReachTheInstrumentInTime) {
    // The edge generator sends at offset N (the block's end) and at offset 0; an event at the
    // end of one block belongs at the start of the next block of the instrument.
    for (const char* block : {"1", "5", "64"}) {
        SCOPED_TRACE(std::string("block ") + block);
        TempDir dir;
        const std::string wav = dir / "edges.wav";
        const Outcome run = quill({"render", EDGES_FIXTURE, "--blocks", "40", "--block", block,
                                   "--csv", "--through", PROBE_FIXTURE, "--wav", wav},
                                  dir);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        // What the plug-in prints goes to standard error, not into quill's CSV.
        EXPECT_FALSE(contains(run.out, "hello")) << run.out;
        EXPECT_TRUE(contains(run.err, "edges: hello from the plug-in")) << run.err;
        const std::vector<Row> rows = csvRows(run.out);
        ASSERT_EQ(rows.size(), 27u) << run.out;

        SF_INFO info;
        const std::vector<float> audio = readWav(wav, info);
        ASSERT_EQ(info.frames, 40 * std::atoi(block));
        for (std::size_t i = 0; i < audio.size(); ++i) {
            ASSERT_GE(audio[i], 0.0f) << "an event outside its block at sample " << i;
        }
        for (const Row& r : rows) {
            if (r.sample >= info.frames) {
                continue; // after the end: nothing plays it
            }
            EXPECT_NEAR(audio[static_cast<std::size_t>(r.sample)], r.velocity / 127.0f, 1.0 / 16384)
                << "sample " << r.sample;
        }
    }
}

TEST(QuillRender, ThroughKarsGivesAudibleWavOfTheRightLength) {
    REQUIRE_QUILLMONT();
    REQUIRE_PLUGIN(kKars);
    REQUIRE_COMMAND("soxi");
    TempDir dir;
    const std::string wav = dir / "kars.wav";
    const Outcome run = quill({"render", "--seconds", "10", "--through", kKars, "--wav", wav}, dir);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "");
    ASSERT_FALSE(run.err.empty());
    EXPECT_EQ(lines(run.err)[0], "quill: wrote 1-channel audio (10.000 s at 44100 Hz) to " + wav);

    EXPECT_EQ(runShell("soxi -s " + shellQuote(wav), dir).out, "441000\n");
    EXPECT_EQ(runShell("soxi -r " + shellQuote(wav), dir).out, "44100\n");
    EXPECT_EQ(runShell("soxi -c " + shellQuote(wav), dir).out, "1\n");

    // Silent until the first note at 0.9987 s, sounding after it.
    auto maxAmplitude = [&](const std::string& trim) {
        const Outcome stat = runShell("sox " + shellQuote(wav) + " -n trim " + trim + " stat", dir);
        for (const std::string& line : lines(stat.err)) { // sox prints its statistics there
            if (line.rfind("Maximum amplitude:", 0) == 0) {
                return std::strtod(line.c_str() + 18, nullptr);
            }
        }
        ADD_FAILURE() << stat.err;
        return -1.0;
    };
    EXPECT_EQ(maxAmplitude("0 0.99"), 0.0);
    EXPECT_GT(maxAmplitude("0.999 9"), 0.05);

    // And the same command writes the same audio.
    const std::string again = dir / "again.wav";
    ASSERT_EQ(
        quill({"render", "--seconds", "10", "--through", kKars, "--wav", again}, dir).exitCode, 0);
    EXPECT_EQ(readFile(again), readFile(wav));
}

TEST(QuillRender, ZeroSecondsWritesAnEmptyButValidFile) {
    REQUIRE_QUILLMONT();
    REQUIRE_COMMAND("midicsv");
    TempDir dir;
    const std::string mid = dir / "empty.mid";
    ASSERT_EQ(quill({"render", "--seconds", "0", "--out", mid}, dir).exitCode, 0);
    const Outcome csv = runShell("midicsv " + shellQuote(mid), dir);
    ASSERT_EQ(csv.exitCode, 0) << csv.err;
    EXPECT_TRUE(contains(csv.out, "1, 0, End_track")) << csv.out;
    EXPECT_FALSE(contains(csv.out, "Note_")) << csv.out;
}
