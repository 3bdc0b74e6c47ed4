// quill: a headless plug-in host (VST 2 and LV2) on the command line.
//
//   quill info [PLUGIN...] [--json]
//   quill check [PLUGIN] [--json] [--seed N] [--quick] [-v] [--only NAME ...]
//               [--cycles N] [--thread-seconds S] [--timeout S]
//   quill render [PLUGIN] [--seconds S | --blocks K] [--rate HZ] [--block N]
//                [--set NAME=VALUE ...] [--out FILE.mid|-] [--csv [FILE.csv|-]]
//                [--through SYNTH.so --wav FILE.wav|-] [--timeout S] [--quiet]
//
// This file only reads the command line; info and render are in commands.cpp, check in
// tool/check/check.cpp.

#include "tool/check/check.h"
#include "tool/cli/commands.h"
#include "tool/cli/exit_codes.h"

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#ifndef QUILL_VERSION
#define QUILL_VERSION "unknown"
#endif

namespace {

const char* const kDeterministic =
    "Rendering is deterministic: the same command writes the same output, byte for byte. "
    "quill creates and runs each plug-in on a fresh thread, so a plug-in's per-thread random "
    "state starts the same every time.";

int run(int argc, char** argv) {
    CLI::App app{"quill: a headless host of VST 2 and LV2 plug-ins. Shows what a plug-in tells a "
                 "host, and runs it block after block to record the MIDI it plays.",
                 "quill"};
    app.footer(kDeterministic);
    app.set_version_flag("--version", std::string("quill ") + QUILL_VERSION);
    app.require_subcommand(1);

    quill::InfoArgs infoArgs;
    CLI::App* info = app.add_subcommand(
        "info", "Show what a host learns from each plug-in: entry point, record fields, names, "
                "category, capabilities, parameters and program. Each plug-in is examined in "
                "its own process, so one that crashes does not end a scan of many.");
    info->add_option("PLUGIN", infoArgs.plugins,
                     "Plug-ins: VST 2 files, LV2 bundle folders (BUNDLE#URI for one of several), "
                     "LV2 URIs, or names, looked for in LXVST_PATH, VST_PATH, the standard VST "
                     "directories and ~/.vst, then among the LV2 plug-ins of LV2_PATH (or "
                     "lilv's folders). Default: the Quillmont plug-in beside quill.")
        ->type_name("");
    info->add_flag("--json", infoArgs.json, "Print JSON (an array when given several plug-ins)");
    info->add_option("--rate", infoArgs.rate, "Sample rate told to the plug-in, in Hz")
        ->type_name("HZ")
        ->capture_default_str();
    info->add_option("--block", infoArgs.block, "Block size told to the plug-in, in samples")
        ->type_name("N")
        ->capture_default_str();
    info->add_option("--timeout", infoArgs.timeout, "Seconds to wait for each plug-in")
        ->type_name("S")
        ->capture_default_str();
    info->footer(kDeterministic);

    quill::RenderArgs renderArgs;
    CLI::App* render = app.add_subcommand(
        "render", "Switch the plug-in on, run it block after block and record every MIDI event "
                  "it sends: listed on standard output (blocks counted from 1), written as a "
                  "Standard MIDI File with --out, or played through an instrument into a WAV "
                  "file with --through and --wav.");
    render
        ->add_option("PLUGIN", renderArgs.plugin,
                     "Plug-in: a VST 2 file, an LV2 bundle folder or URI, or a name, as for "
                     "info (default: the Quillmont plug-in beside quill)")
        ->type_name("");
    CLI::Option* seconds =
        render->add_option("--seconds", renderArgs.seconds,
                           "Length in seconds (default 10); the last block may be "
                           "shorter than --block");
    CLI::Option* blocks =
        render->add_option("--blocks", renderArgs.blocks, "Length in blocks of --block samples");
    seconds->type_name("S")->excludes(blocks);
    blocks->type_name("K");
    render->add_option("--rate", renderArgs.rate, "Sample rate in Hz")
        ->type_name("HZ")
        ->capture_default_str();
    render->add_option("--block", renderArgs.block, "Block size in samples")
        ->type_name("N")
        ->capture_default_str();
    render
        ->add_option("--set", renderArgs.settings,
                     "Set a parameter before switching on: NAME=VALUE, NAME being the "
                     "parameter's name, index, or LV2 symbol; VALUE a VST 2 parameter's value "
                     "from 0 to 1, an LV2 control's value in its own unit or a scale point's "
                     "label, or @ and the number the plug-in shows (Note=@64, max_time=200); "
                     "repeatable, applied in order")
        ->type_name("NAME=VALUE")
        ->allow_extra_args(false);
    render
        ->add_option("--program", renderArgs.program,
                     "Select this program (its number from 0, or its name; an LV2 preset by "
                     "label or URI) before the --set settings and before switching on")
        ->type_name("N|NAME");
    render
        ->add_option("--automate", renderArgs.automate,
                     "Change parameters during the render: lines time_s,parameter,value (value "
                     "as for --set); each change takes effect at its sample")
        ->type_name("FILE");
    render
        ->add_option("--out", renderArgs.out,
                     "Write a Standard MIDI File (type 0, 120 bpm; where the rate allows, one "
                     "tick is one sample); - for standard output. Notes still sounding at the "
                     "end are closed there.")
        ->type_name("FILE.mid");
    render
        ->add_option("--csv", renderArgs.csv,
                     "List the events as CSV, in FILE or (without one, or with -) on standard "
                     "output")
        ->type_name("[FILE.csv]")
        ->expected(0, 1)
        ->default_str("-");
    render
        ->add_option("--through", renderArgs.through,
                     "Play the events into this instrument plug-in (either format, found as "
                     "PLUGIN is), block by block at their offsets")
        ->type_name("SYNTH");
    render
        ->add_option("--through-set", renderArgs.throughSettings,
                     "Set a parameter of the --through instrument before switching it on, as "
                     "--set does for the plug-in; repeatable, applied in order")
        ->type_name("NAME=VALUE")
        ->allow_extra_args(false);
    render
        ->add_option("--through-program", renderArgs.throughProgram,
                     "Select a program of the --through instrument (number or name) before its "
                     "--through-set settings")
        ->type_name("N|NAME");
    render
        ->add_option("--tail", renderArgs.tail,
                     "After the end, end the notes still sounding and run the --through "
                     "instrument S seconds longer with no new notes (default 0); the WAV is that "
                     "much longer, the MIDI outputs are not")
        ->type_name("S");
    render
        ->add_option("--wav", renderArgs.wav,
                     "Write the instrument's audio to this WAV file; - for standard output")
        ->type_name("FILE.wav");
    render
        ->add_option("--timeout", renderArgs.timeout,
                     "Stop a plug-in that does not advance for this many seconds")
        ->type_name("S")
        ->capture_default_str();
    render->add_flag("-q,--quiet", renderArgs.quiet,
                     "Print no status lines and no warnings (errors still show)");
    render->add_flag("-v,--verbose", renderArgs.verbose,
                     "Also say which raw value each value given as shown (@N) became");
    render->footer(kDeterministic);

    quill::CheckArgs checkArgs;
    CLI::App* check = app.add_subcommand(
        "check",
        "Run a battery of checks on a plug-in, as a validator does: opening and "
        "closing, texts with canaries around every buffer, processing at several rates "
        "and block lengths, the events it sends, automation, parameter fuzzing, "
        "programs, state, switching, threads, real time (RealtimeSanitizer), the locale and "
        "an LV2 plug-in's declarations; checks that do not apply to the format SKIP. "
        "One line per check (PASS, WARN, FAIL, SKIP) and a summary; exit status 1 "
        "when a check fails.");
    check
        ->add_option("PLUGIN", checkArgs.plugin,
                     "Plug-in: a VST 2 file, an LV2 bundle folder or URI, or a name, as for "
                     "info (default: the Quillmont plug-in beside quill)")
        ->type_name("");
    check->add_flag("--json", checkArgs.json, "Print the results as JSON");
    check
        ->add_option("--seed", checkArgs.seed,
                     "Seed of the random parts (printed each run, so a failure can be replayed)")
        ->type_name("N");
    check->add_flag("--quick", checkArgs.quick, "Shorter automation and thread runs (for CI)");
    check->add_flag("-v,--verbose", checkArgs.verbose, "Print every note under each check");
    check->add_option("--only", checkArgs.only, "Run only this check (repeatable)")
        ->type_name("NAME")
        ->allow_extra_args(false);
    check->add_option("--cycles", checkArgs.cycles, "Open/close cycles")
        ->type_name("K")
        ->capture_default_str();
    check
        ->add_option("--thread-seconds", checkArgs.threadSeconds,
                     "Length of the thread-safety run (0.5 with --quick)")
        ->type_name("S")
        ->capture_default_str();
    check
        ->add_option("--timeout", checkArgs.timeout,
                     "Time budget of each group of checks: SLOW when still progressing at the "
                     "end, a hang after no progress for a third of it")
        ->type_name("S")
        ->capture_default_str();
    check->footer("The checks run in child processes: a plug-in that crashes or hangs fails the "
                  "checks it was in, and the others still run.");

    if (argc > 1 && argv[1][0] != '-' && std::strcmp(argv[1], "info") != 0 &&
        std::strcmp(argv[1], "render") != 0 && std::strcmp(argv[1], "check") != 0) {
        throw quill::UsageError(std::string("unknown command '") + argv[1] +
                                "'; the commands are info, render and check (see quill --help)");
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : quill::kExitUsage;
    }

    if (info->parsed()) {
        return quill::runInfo(infoArgs);
    }
    if (check->parsed()) {
        return quill::runCheck(checkArgs);
    }
    return quill::runRender(renderArgs);
}

} // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const quill::ClosedPipe&) {
        // The reader left: quill ends by SIGPIPE, quietly, as `yes | head` does.
        std::signal(SIGPIPE, SIG_DFL);
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        ::sigprocmask(SIG_UNBLOCK, &pipe, nullptr);
        std::raise(SIGPIPE);
        return 128 + SIGPIPE;
    } catch (const quill::UsageError& e) {
        std::fprintf(stderr, "quill: %s\n", e.what());
        return quill::kExitUsage;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quill: %s\n", e.what());
        return quill::kExitFailure;
    } catch (...) {
        std::fprintf(stderr, "quill: unexpected failure\n");
        return quill::kExitFailure;
    }
}
