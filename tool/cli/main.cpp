// quill: a headless plug-in host (VST 2 and LV2) on the command line.
//
//   quill info [PLUGIN...] [--json]
//   quill check [PLUGIN] [--json] [--seed N] [--quick] [-v] [--only NAME ...]
//               [--cycles N] [--thread-seconds S] [--timeout S]
//   quill render [PLUGIN] [--seconds S | --blocks K] [--rate HZ] [--block N]
//                [--set NAME=VALUE ...] [--out FILE.mid|-] [--csv [FILE.csv|-]]
//                [--through SYNTH --wav FILE.wav|-] [--timeout S] [--quiet]
//
// This file only reads the command line; info and render are in commands.cpp, check in
// tool/check/check.cpp. The --help texts are also the manual pages' (cmake/packaging.cmake).

#include "tool/check/check.h"
#include "tool/cli/commands.h"
#include "tool/cli/exit_codes.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <sstream>
#include <string>

#ifndef QUILL_VERSION
// Used when the build defines no version; printed by --version.
#define QUILL_VERSION "unknown"
#endif

namespace {

// No line of --help is wider; the option names take the first column.
constexpr std::size_t kHelpWidth = 96;
// Width of the option-name column; descriptions beside it wrap to 96 − 30 = 66 characters.
constexpr std::size_t kNameColumn = 30;

// Each line of `text` broken between words into lines of at most `width` characters; a line
// that goes on keeps the indentation of the line it came from.
std::string wrap(const std::string& text, std::size_t width) {
    // Each input line is wrapped separately, and output lines are joined by "\n" with no trailing
    // newline, so callers add their own.
    std::istringstream lines(text);
    std::string out;
    bool firstLine = true;
    for (std::string line; std::getline(lines, line);) {
        out += firstLine ? "" : "\n";
        firstLine = false;
        // find_first_not_of gives npos on an empty line; min caps it at the line's length, so an
        // empty line comes out empty.
        const std::size_t indent = std::min(line.find_first_not_of(' '), line.size());
        std::istringstream words(line.substr(indent));
        std::string current(indent, ' ');
        bool empty = true;
        for (std::string word; words >> word;) {
            // Breaks before a word that would pass the width, but never before the first word of a
            // line, so an overlong word stays whole on its own line; with width 10, "aaa bbb ccc"
            // gives "aaa bbb" and "ccc".
            if (!empty && current.size() + 1 + word.size() > width) {
                out += current + "\n";
                current = std::string(indent, ' ');
                empty = true;
            }
            current += (empty ? "" : " ") + word;
            empty = false;
        }
        // The last, partly filled line is always added, even when it holds only the indentation.
        out += current;
    }
    return out;
}

// CLI11's help with every text wrapped to the width of a terminal: the descriptions of options
// and commands in their column, the rest across the page.
class HelpFormatter : public CLI::Formatter {
public:
    HelpFormatter() {
        // Names take 30 columns; the three labels rename CLI11's default section headings.
        column_width(kNameColumn);
        label("Positionals", "Arguments");
        label("Subcommands", "Commands");
        label("SUBCOMMAND", "COMMAND");
    }

    std::string make_description(const CLI::App* app) const override {
        const std::string& text = app->get_description();
        // An empty description or footer yields nothing at all, so no blank line is printed for
        // it.
        return text.empty() ? std::string() : wrap(text, kHelpWidth) + "\n";
    }

    std::string make_footer(const CLI::App* app) const override {
        const std::string& text = app->get_footer();
        return text.empty() ? std::string() : wrap(text, kHelpWidth) + "\n";
    }

    std::string make_option_desc(const CLI::Option* option) const override {
        // Wrapped to what is left beside the name column.
        return wrap(option->get_description(), kHelpWidth - kNameColumn);
    }

    std::string make_subcommand(const CLI::App* sub) const override {
        std::stringstream out;
        // CLI11's helper puts the name in the column_width_ column and the wrapped description
        // beside it.
        CLI::detail::format_help(out, sub->get_display_name(),
                                 wrap(sub->get_description(), kHelpWidth - kNameColumn),
                                 column_width_);
        return out.str();
    }
};

// Footer of the top-level help and of render's.
const char* const kDeterministic =
    "Rendering is deterministic: the same command writes the same output, byte for byte. "
    "quill creates and runs each plug-in on a fresh thread, so a plug-in's per-thread random "
    "state starts the same every time.";

// Where PLUGIN comes from, for the help of each command.
const std::string kPluginWhere =
    "a file (a name with a slash), an LV2 bundle folder (BUNDLE#URI for one of several) or URI, "
    "or a name looked for in LXVST_PATH, VST_PATH, the standard VST folders, ~/.vst and beside "
    "quill (.so may be left out), then among the LV2 plug-ins of LV2_PATH or lilv's folders "
    "and beside quill (quill(1) gives the order). Default: the Quillmont plug-in beside quill.";

// The help that goes with a mistake on the command line: of the command named, if any.
std::string helpFor(int argc, char** argv) {
    // Only argv[1] is looked at: "quill render --bad" points to "quill render --help", while
    // "quill --x render" gets the general help.
    for (const char* command : {"info", "render", "check"}) {
        if (argc > 1 && std::strcmp(argv[1], command) == 0) {
            return std::string("quill ") + command + " --help";
        }
    }
    return "quill --help";
}

int run(int argc, char** argv) {
    CLI::App app{"quill: a headless host of VST 2 and LV2 plug-ins. Shows what a plug-in tells a "
                 "host, runs it block after block to record the MIDI it plays, and checks it as a "
                 "validator does.",
                 "quill"};
    app.formatter(std::make_shared<HelpFormatter>());
    app.set_help_flag("-h,--help", "Print this help and exit");
    app.footer(kDeterministic);
    app.set_version_flag("--version", std::string("quill ") + QUILL_VERSION,
                         "Print quill's version and exit");
    // Exactly one command must be given.
    app.require_subcommand(1);

    quill::InfoArgs infoArgs;
    CLI::App* info = app.add_subcommand(
        "info", "Show what a host learns from each plug-in: entry point, record fields, names, "
                "category, capabilities, parameters and programs. Each plug-in is examined in "
                "its own process, so one that crashes does not end a scan of many.");
    info->add_option("PLUGIN", infoArgs.plugins, "The plug-ins, one or more: each " + kPluginWhere)
        ->type_name("");
    info->add_flag("--json", infoArgs.json, "Print JSON (an array when given several plug-ins)");
    info->add_option("--rate", infoArgs.rate,
                     "Sample rate told to the plug-in, in Hz (default " + infoArgs.rate + ")")
        ->type_name("HZ");
    info->add_option("--block", infoArgs.block,
                     "Block size told to the plug-in, in samples (default " + infoArgs.block + ")")
        ->type_name("N");
    info->add_option("--timeout", infoArgs.timeout,
                     "Seconds to wait for each plug-in (default " + infoArgs.timeout + ")")
        ->type_name("S");
    // An empty footer, which make_footer turns into nothing.
    info->footer(""); // not the render's

    quill::RenderArgs renderArgs;
    CLI::App* render = app.add_subcommand(
        "render", "Switch the plug-in on, run it block after block and record every MIDI event "
                  "it sends: listed on standard output (blocks counted from 1), written as a "
                  "Standard MIDI File with --out, or played through an instrument into a WAV "
                  "file with --through and --wav.");
    render->add_option("PLUGIN", renderArgs.plugin, "The plug-in: " + kPluginWhere)->type_name("");
    render
        ->add_option("--seconds", renderArgs.seconds,
                     "Length in seconds (default 10); the last block may be shorter than "
                     "--block. Not with --blocks.")
        ->type_name("S");
    render
        ->add_option("--blocks", renderArgs.blocks,
                     "Length in whole blocks of --block samples. Not with --seconds.")
        ->type_name("K");
    render
        ->add_option("--rate", renderArgs.rate,
                     "Sample rate in Hz (default " + renderArgs.rate + ")")
        ->type_name("HZ");
    render
        ->add_option("--block", renderArgs.block,
                     "Block size in samples (default " + renderArgs.block + ")")
        ->type_name("N");
    render
        ->add_option("--set", renderArgs.settings,
                     "Set a parameter before switching on. NAME is the parameter's name or "
                     "index, or an LV2 control's symbol; VALUE a VST 2 parameter's raw value from "
                     "0 to 1, an LV2 control's value in its own unit or a scale point's label, "
                     "or @ and the number the plug-in shows (Note=@64, \"Max time=@200\", "
                     "max_time=200). Repeatable, applied in order.")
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
                     "output; a FILE must follow --csv directly")
        ->type_name("FILE.csv")
        ->option_text("[FILE.csv]") // the default below stays out of the help
        ->expected(0, 1)
        ->default_str("-");
    render
        ->add_option("--through", renderArgs.through,
                     "Play the events into this instrument plug-in (either format, found as "
                     "PLUGIN is), block by block at their offsets. Needs --wav.")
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
                     "Write the instrument's audio to this WAV file (16-bit); - for standard "
                     "output. Needs --through.")
        ->type_name("FILE.wav");
    render
        ->add_option("--timeout", renderArgs.timeout,
                     "Stop a plug-in that does not finish a block for this many seconds "
                     "(default " +
                         renderArgs.timeout + "); the render then ends with status 4")
        ->type_name("S");
    render->add_flag("-q,--quiet", renderArgs.quiet,
                     "Print no status lines and no warnings (errors still show)");
    // runRender drops --verbose when --quiet is set.
    render->add_flag("-v,--verbose", renderArgs.verbose,
                     "Also say which raw value each value given as shown (@N) became");
    render->footer(kDeterministic);

    quill::CheckArgs checkArgs;
    CLI::App* check = app.add_subcommand(
        "check", "Run a battery of checks on a plug-in, as a validator does: opening and "
                 "closing, texts with canaries around every buffer, processing at several rates "
                 "and block lengths, the events it sends, automation, parameter fuzzing, "
                 "programs, state, switching, threads, real time (RealtimeSanitizer), the "
                 "locale and an LV2 plug-in's declarations; checks that do not apply to the "
                 "format SKIP. "
                 "One line per check (PASS, WARN, FAIL, SKIP) and a summary; exit status 1 "
                 "when a check fails.");
    check->add_option("PLUGIN", checkArgs.plugin, "The plug-in: " + kPluginWhere)->type_name("");
    check->add_flag("--json", checkArgs.json, "Print the results as JSON, with every note");
    check
        ->add_option("--seed", checkArgs.seed,
                     "Seed of the random parts (printed each run, so a failure can be replayed)")
        ->type_name("N");
    check->add_flag("--quick", checkArgs.quick, "Shorter automation and thread runs (for CI)");
    check->add_flag("-v,--verbose", checkArgs.verbose, "Print every note under each check");
    std::string checkNames;
    // The names of the checks, joined with ", " into the help of --only.
    for (const std::string& name : quill::checkNames()) {
        checkNames += (checkNames.empty() ? "" : ", ") + name;
    }
    check
        ->add_option("--only", checkArgs.only,
                     "Run only this check; repeatable. The checks: " + checkNames + ".")
        ->type_name("NAME")
        ->allow_extra_args(false);
    check
        ->add_option("--cycles", checkArgs.cycles,
                     "Open/close cycles (default " + checkArgs.cycles + ")")
        ->type_name("K");
    check
        ->add_option("--thread-seconds", checkArgs.threadSeconds,
                     "Length of the thread-safety run (default " + checkArgs.threadSeconds +
                         "; 0.5 with --quick)")
        ->type_name("S");
    check
        ->add_option("--timeout", checkArgs.timeout,
                     "Time budget of each group of checks (default " + checkArgs.timeout +
                         "): SLOW when still progressing at the end, a hang after no progress "
                         "for a third of it (at most 60 s)")
        ->type_name("S");
    check->footer("The checks run in child processes: a plug-in that crashes or hangs fails the "
                  "checks it was in, and the others still run.");

    for (CLI::App* command : {info, render, check}) {
        // All three appear under one "Commands" heading.
        command->group("Commands");
    }

    // A first word that is neither an option nor a command is reported by name before CLI11
    // parses, for example "quill rendr".
    if (argc > 1 && argv[1][0] != '-' && std::strcmp(argv[1], "info") != 0 &&
        std::strcmp(argv[1], "render") != 0 && std::strcmp(argv[1], "check") != 0) {
        throw quill::UsageError(std::string("unknown command '") + argv[1] +
                                "'; the commands are info, render and check (see quill --help)");
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        // CLI::Success carries --help and --version; app.exit prints them and answers their
        // status.
        return app.exit(e); // --help, --version
    } catch (const CLI::ParseError& e) {
        // No command at all (plain "quill") gets quill's own message instead of CLI11's
        // requirement text.
        if (app.get_subcommands().empty() && dynamic_cast<const CLI::RequiredError*>(&e)) {
            throw quill::UsageError(
                "no command given; the commands are info, render and check (see quill --help)");
        }
        // CLI11's sentences, as quill's own messages are written.
        std::string message = e.what();
        // Lowercased only when the second letter is lowercase, so "The following argument..."
        // becomes "the following..." while a message opening with capitals such as "CLI" stays.
        if (message.size() > 1 && std::isupper(static_cast<unsigned char>(message[0])) != 0 &&
            std::islower(static_cast<unsigned char>(message[1])) != 0) {
            message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
        }
        // Every parse error points to the help of the command named, if any.
        throw quill::UsageError(message + " (see " + helpFor(argc, argv) + ")");
    }

    // Exactly one command was parsed, so render is the remaining case.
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
        // Turns each exception into an exit status; ClosedPipe and UsageError come before
        // std::exception, which would catch both.
        return run(argc, argv);
    } catch (const quill::ClosedPipe&) {
        // The reader left: quill ends by SIGPIPE, quietly, as `yes | head` does.
        std::signal(SIGPIPE, SIG_DFL);
        // The default action is restored and SIGPIPE unblocked, so that raise ends the process by
        // the signal (a shell shows 141) even if it was ignored or blocked before.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        ::sigprocmask(SIG_UNBLOCK, &pipe, nullptr);
        std::raise(SIGPIPE);
        // Reached only if raise returns.
        return 128 + SIGPIPE;
    } catch (const quill::UsageError& e) {
        std::fprintf(stderr, "quill: %s\n", e.what());
        // Status 2 for a wrong command line.
        return quill::kExitUsage;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quill: %s\n", e.what());
        // Status 1 for a failed plug-in, file or system call.
        return quill::kExitFailure;
    } catch (...) {
        // Anything not derived from std::exception has no message to print.
        std::fprintf(stderr, "quill: unexpected failure\n");
        return quill::kExitFailure;
    }
}
