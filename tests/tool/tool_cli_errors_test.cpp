// What quill says, and how it exits, when something is wrong.
#include "tests/tool/tool_cli_support.h"

using namespace quill_test;

namespace {

// One command line quill must refuse: the arguments it gets, the exit status it must end with, and
// fragments that must each appear somewhere in its standard error.
struct ErrorCase {
    std::vector<std::string> args; // "{dir}" stands for the test's directory
    // In these tables, 1 is used where a plug-in could not be loaded or an output could not be
    // written. 2 is used where quill refused the arguments or a value before doing anything.
    int exitCode;
    // Each fragment is matched as a substring after "{dir}" is replaced, so a case need not give
    // the whole message. A message that names several things lists each as its own fragment.
    std::vector<std::string> says; // parts of the message on standard error
};

// Replaces every "{dir}" with the test directory's path; 5 is the length of "{dir}". With the
// directory at /tmp/q, "{dir}/missing.so" becomes "/tmp/q/missing.so". Each search starts again at
// the position just replaced.
std::string expand(std::string s, const TempDir& dir) {
    for (std::size_t at = s.find("{dir}"); at != std::string::npos; at = s.find("{dir}", at)) {
        s.replace(at, 5, dir.path().string());
    }
    return s;
}

// Runs each case in its own TempDir, so files one case makes cannot affect another. It checks the
// exit status and each expected fragment. It checks that no exception escaped and that the first
// line of standard error is quill's. It also checks that neither output file was created.
void checkErrors(const std::vector<ErrorCase>& cases) {
    for (const ErrorCase& c : cases) {
        TempDir dir;
        // Gives the "cannot load as a shared library" cases a real file that is not a library. The
        // render case also expects the loader's own "invalid ELF header" to be passed on.
        std::ofstream(dir / "text.so") << std::string(200, 'x') << "\n"; // longer than a header
        // A directory carrying an output's name, for the case that expects "cannot write ...: Is a
        // directory".
        std::filesystem::create_directories(dir / "a-directory.mid");
        std::vector<std::string> args;
        std::string shown;
        for (const std::string& a : c.args) {
            args.push_back(expand(a, dir));
            // The trace shows the arguments before expansion, so a failure reads the same whatever
            // temporary path the run got.
            shown += " " + a;
        }
        SCOPED_TRACE("quill" + shown);
        // quill runs with the case's directory as its working directory; Outcome holds the exit
        // status and both streams.
        const Outcome run = quill(args, dir);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        for (const std::string& part : c.says) {
            // Fragments are expanded too, since quill's messages repeat the paths it was given.
            EXPECT_TRUE(contains(run.err, expand(part, dir))) << "[" << part << "] in " << run.err;
        }
        // "terminate called" is what the C++ runtime prints when an exception leaves main. Its
        // absence shows quill caught the error and reported it itself.
        EXPECT_FALSE(contains(run.err, "terminate called")) << run.err;
        // Every message is quill's (the edge fixture says hello on its own first).
        std::string first = lines(run.err).empty() ? "" : lines(run.err)[0];
        // rfind at position 0 only looks at the start, so this is a prefix test. The fixture's own
        // line is skipped only when another line follows it, so a run that printed nothing after
        // it still fails below.
        if (first.rfind("edges: ", 0) == 0 && lines(run.err).size() > 1) {
            first = lines(run.err)[1];
        }
        // Compared with 0u because rfind answers a size_t. A first line without the prefix gives
        // npos and fails, as does an empty standard error.
        EXPECT_EQ(first.rfind("quill: ", 0), 0u) << run.err;
        // Nothing half-written is left behind.
        EXPECT_FALSE(std::filesystem::exists(dir / "out.mid"));
        EXPECT_FALSE(std::filesystem::exists(dir / "out.wav"));
    }
}

} // namespace

// Every case here ends with status 1: the arguments were acceptable, but the plug-in file is
// missing, cannot be loaded, or misbehaves. The crash case expects signal 11, a segmentation
// fault. A bare name that is no path is looked up, and the message lists the directories searched,
// /usr/lib/vst among them.
TEST(QuillErrors, PluginFilesThatCannotBeUsed) {
    // The last case puts the missing file in --through instead. An unloadable instrument fails
    // like an unloadable generator, and out.wav must not appear.
    checkErrors({
        {{"info", "{dir}/missing.so"}, 1, {"{dir}/missing.so: No such file or directory"}},
        {{"render", "{dir}/missing.so"}, 1, {"{dir}/missing.so: No such file or directory"}},
        {{"info", "{dir}/text.so"}, 1, {"{dir}/text.so: cannot load as a shared library"}},
        {{"render", "{dir}/text.so", "--out", "{dir}/out.mid"},
         1,
         {"{dir}/text.so: cannot load as a shared library", "invalid ELF header"}},
        {{"info", NO_ENTRY_FIXTURE},
         1,
         {std::string(NO_ENTRY_FIXTURE) + ": not a VST 2 plug-in: exports neither "
                                          "VSTPluginMain nor main"}},
        {{"render", NULL_FIXTURE, "--out", "{dir}/out.mid"},
         1,
         {std::string(NULL_FIXTURE) + ": VSTPluginMain answered null"}},
        {{"info", BAD_MAGIC_FIXTURE}, 1, {"magic 0x4E6F7065 (expected 0x56737450)"}},
        {{"info", CRASH_FIXTURE}, 1, {std::string(CRASH_FIXTURE) + ": crashed (signal 11"}},
        {{"info", HUGE_PROGRAMS_FIXTURE},
         1,
         {std::string(HUGE_PROGRAMS_FIXTURE) +
          ": the plug-in's record says numPrograms is 2147483647, outside 0..100000"}},
        {{"info", "quill-no-such-plugin"},
         1,
         {"plug-in 'quill-no-such-plugin' not found", "/usr/lib/vst"}},
        {{"render", PROBE_FIXTURE, "--through", "{dir}/missing.so", "--wav", "{dir}/out.wav"},
         1,
         {"{dir}/missing.so: No such file or directory"}},
    });
}

// With no plug-in named, render uses the default generator. Its seven parameters, 0 "Max time" to
// 6 "Note", are listed in the messages, hence "0 to 6" for index 7. Every case ends with status 2.
// Values after "@" are matched against the text the plug-in shows. So "Note=@128" fails listing
// the texts at raw 0 and raw 1, and "Time distrib=@1" fails because that parameter shows a word.
TEST(QuillErrors, ValuesAndOptionsThatMakeNoSense) {
    REQUIRE_QUILLMONT();
    // --through-set values are checked against the instrument loaded by --through, so the same bad
    // Note values fail there with the same wording. The probe, by the messages, has no parameters
    // and 3 programs.
    checkErrors({
        {{"render", "--set", "Loudness=0.5", "--out", "{dir}/out.mid"},
         2,
         {"unknown parameter 'Loudness'", "0 \"Max time\"", "6 \"Note\""}},
        {{"render", "--set", "7=0.5"}, 2, {"parameter index 7 is out of range", "0 to 6"}},
        {{"render", "--set", "Note=loud"},
         2,
         {"value 'loud' for parameter 'Note' is not a number"}},
        {{"render", "--set", "Note=1.5"}, 2, {"value 1.5 for parameter 'Note' is outside 0..1"}},
        {{"render", "--set", "Note=64", "--out", "{dir}/out.mid"},
         2,
         {"value 64 for parameter 'Note' is outside 0..1; for the number the plug-in shows, "
          "write Note=@64 (it shows 0 at 0 and 127 at 1)"}},
        {{"render", "--set", "Max time=@0"},
         2,
         {"shows 0: it is outside what the parameter shows", "at raw value 0 (Max time=0)"}},
        {{"render", "--set", "Note"}, 2, {"--set: 'Note' is not NAME=VALUE"}},
        {{"render", "--set", "Note=@sixty"}, 2, {"value '@sixty' for parameter 'Note' is not @"}},
        {{"render", "--set", "Note=@128", "--out", "{dir}/out.mid"},
         2,
         {"no value of parameter 'Note' of", "shows 128", "0 shows \"      0\"",
          "1 shows \"    127\""}},
        {{"render", "--set", "Time distrib=@1"},
         2,
         {"parameter 'Time distrib' of", "shows \"exponent\", not a number"}},
        {{"render", "--program", "1", "--out", "{dir}/out.mid"},
         2,
         {"program 1 is out of range", "has 1 programs (0 to 0)"}},
        {{"render", EDGES_FIXTURE, "--program", "Key 99", "--out", "{dir}/out.mid"},
         2,
         {"unknown program 'Key 99' in", "its programs are:\n  0 \"Key 64\"\n  1 \"Key 65\"\n  2 "
                                         "\"Key 66\""}},
        {{"render", "--through-set", "Volume=1"}, 2, {"--through-set needs --through"}},
        {{"render", "--through-program", "1"}, 2, {"--through-program needs --through"}},
        {{"render", "--through", PROBE_FIXTURE, "--wav", "{dir}/out.wav", "--through-set", "Gain"},
         2,
         {"--through-set: 'Gain' is not NAME=VALUE"}},
        // Values are checked against the loaded plug-in's parameter.
        {{"render", "--through", quill_test::quillmontPath(), "--wav", "{dir}/out.wav",
          "--through-set", "Note=2"},
         2,
         {"value 2 for parameter 'Note' is outside 0..1"}},
        {{"render", "--through", quill_test::quillmontPath(), "--wav", "{dir}/out.wav",
          "--through-set", "Note=loud"},
         2,
         {"value 'loud' for parameter 'Note' is not a number"}},
        {{"render", "--through", PROBE_FIXTURE, "--wav", "{dir}/out.wav", "--through-set",
          "Gain=1"},
         2,
         {"unknown parameter 'Gain' in " + std::string(PROBE_FIXTURE) + "; it has none"}},
        {{"render", "--through", PROBE_FIXTURE, "--wav", "{dir}/out.wav", "--through-program", "3"},
         2,
         {"program 3 is out of range: " + std::string(PROBE_FIXTURE) + " has 3 programs"}},
        {{"render", "--tail", "1"}, 2, {"--tail needs --through"}},
        {{"render", "--through", PROBE_FIXTURE, "--wav", "{dir}/out.wav", "--tail", "-1"},
         2,
         {"--tail: -1 is negative"}},
        {{"render", "--seconds", "-1"}, 2, {"--seconds: -1 is negative"}},
        {{"render", "--seconds", "ten"}, 2, {"--seconds: 'ten' is not a number"}},
        {{"render", "--blocks", "-3"}, 2, {"--blocks: -3 is outside 0.."}},
        {{"render", "--blocks", "2.5"}, 2, {"--blocks: '2.5' is not a whole number"}},
        {{"render", "--block", "0"}, 2, {"--block: 0 is outside 1.."}},
        {{"render", "--rate", "0"}, 2, {"--rate: 0 is outside 1..10000000 Hz"}},
        {{"info", "--rate", "1e300"}, 2, {"--rate: 1e300 is outside 1..10000000 Hz"}},
        {{"render", "--rate", "44100.5", "--through", PROBE_FIXTURE, "--wav", "{dir}/out.wav"},
         2,
         {"--rate: 44100.5 is not a whole number of Hz, which a WAV file needs"}},
        {{"render", "--seconds", "1", "--blocks", "2"},
         2,
         {"--seconds and --blocks cannot be combined"}},
        {{"render", "--through", PROBE_FIXTURE}, 2, {"--through needs --wav"}},
        {{"render", "--wav", "{dir}/out.wav"}, 2, {"--wav needs --through"}},
        {{"render", "--frobnicate"},
         2,
         {"quill: the following argument was not expected: --frobnicate (see quill render "
          "--help)"}},
        {{"check", "--only"}, 2, {"quill: --only: 1 required NAME missing (see quill check"}},
        {{"transmogrify"}, 2, {"unknown command 'transmogrify'"}},
        {{}, 2, {"quill: no command given; the commands are info, render and check"}},
    });
}

// A name that says another format is refused before anything runs; other names pass.
TEST(QuillErrors, OutputNamedForAnotherFormat) {
    REQUIRE_QUILLMONT();
    // Every case fails with status 2 before rendering. The name's extension is compared, without
    // regard to case as ".WAVE" shows, against the format the option writes. ".midi" and ".smf"
    // count as MIDI as well as ".mid".
    checkErrors({
        {{"render", "--out", "{dir}/out.wav"},
         2,
         {"--out {dir}/out.wav: the name says WAV, but --out writes a Standard MIDI File (name "
          "it {dir}/out.mid; audio comes from --through SYNTH --wav FILE.wav)"}},
        {{"render", "--out", "{dir}/out.WAVE"}, 2, {"the name says WAV"}},
        {{"render", "--out", "{dir}/out.csv"}, 2, {"the name says CSV"}},
        {{"render", "--through", PROBE_FIXTURE, "--wav", "{dir}/out.mid"},
         2,
         {"--wav {dir}/out.mid: the name says MIDI, but --wav writes WAV audio (name it "
          "{dir}/out.wav; a MIDI file comes from --out FILE.mid)"}},
        {{"render", "--through", PROBE_FIXTURE, "--wav", "{dir}/out.midi"}, 2, {"says MIDI"}},
        {{"render", "--through", PROBE_FIXTURE, "--wav", "{dir}/out.smf"}, 2, {"says MIDI"}},
        {{"render", "--csv", "{dir}/out.mid"}, 2, {"--csv {dir}/out.mid: the name says MIDI"}},
        {{"render", "--csv", "{dir}/out.wav"}, 2, {"--csv {dir}/out.wav: the name says WAV"}},
    });
    // Names not ending in another format's extension are accepted. ".midi-backup" is not ".midi",
    // and a bare name or ".txt" passes. "-" means standard output.
    for (const std::string name : {"notes.midi-backup", "notes", "notes.txt", "-"}) {
        TempDir dir;
        // "-" is passed unchanged, since joining it to the directory would make it an ordinary
        // file named "-".
        const std::string target = name == "-" ? name : std::string(dir / name);
        // --seconds 1 keeps each of these successful renders short.
        const Outcome run = quill({"render", "--seconds", "1", "--out", target}, dir);
        EXPECT_EQ(run.exitCode, 0) << name << ": " << run.err;
    }
}

// Status 1: the options were valid, but the file could not be written. The system's own text, such
// as "No such file or directory", follows the path.
TEST(QuillErrors, OutputsThatCannotBeWritten) {
    REQUIRE_QUILLMONT();
    checkErrors({
        {{"render", "--out", "{dir}/no/such/dir/notes.mid"},
         1,
         {"cannot write {dir}/no/such/dir/notes.mid: No such file or directory"}},
        {{"render", "--out", "{dir}/a-directory.mid"},
         1,
         {"cannot write {dir}/a-directory.mid: Is a directory"}},
        {{"render", "--through", PROBE_FIXTURE, "--wav", "{dir}/no/such/dir/audio.wav"},
         1,
         {"cannot write {dir}/no/such/dir/audio.wav"}},
    });
}

// Every help fits a terminal, says what renders are, and shows each option as it is written.
TEST(QuillHelp, FitsATerminalAndShowsTheOptionsAsWritten) {
    // The top-level help and each command's help, each run on its own.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"},
                                                 {"info", "--help"},
                                                 {"render", "--help"},
                                                 {"check", "--help"}}) {
        // For the top-level help args[0] is "--help"; for the others it is the command name.
        SCOPED_TRACE(args[0]);
        TempDir dir;
        const Outcome run = quill(args, dir);
        EXPECT_EQ(run.exitCode, 0);
        // Help is a successful run: all of it goes to standard output, none to standard error.
        EXPECT_EQ(run.err, "");
        for (const std::string& line : lines(run.out)) {
            // Every line must fit in 100 characters.
            EXPECT_LE(line.size(), 100u) << line;
        }
        // What CLI11 adds on its own: exclusions, defaults after "=".
        EXPECT_FALSE(contains(run.out, "Excludes")) << run.out;
        // "]=" would be a default appended after a bracketed value name.
        EXPECT_FALSE(contains(run.out, "]=")) << run.out;
        // The determinism sentence belongs to the top-level help and to render's, and must be
        // absent from info's and check's.
        const bool renders = args[0] != "info" && args[0] != "check";
        EXPECT_EQ(contains(run.out, "Rendering is deterministic: the same command writes the "
                                    "same output, byte for byte."),
                  renders)
            << run.out;
    }
    TempDir dir;
    const Outcome render = quill({"render", "--help"}, dir);
    // Each option is looked for with its value name as written, so "--csv [FILE.csv]" also shows
    // that the file may be left out.
    for (const char* option :
         {"--seconds S", "--blocks K", "--rate HZ", "--block N", "--set NAME=VALUE",
          "--out FILE.mid", "--csv [FILE.csv]", "--through SYNTH", "--wav FILE.wav"}) {
        EXPECT_TRUE(contains(render.out, option)) << option;
    }
    const Outcome check = quill({"check", "--help"}, dir);
    // Each name check accepts for --only must appear in its help.
    for (const char* name : {"open-cold", "parameter-texts", "realtime", "locale"}) {
        EXPECT_TRUE(contains(check.out, name)) << name << " not among --only's names";
    }
}
