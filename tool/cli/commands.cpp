/*
 * Runs `quill info` and `quill render` once their options are read. Numbers arrive as text and
 * pass through parseNumber, parseRate and parseCount, which throw UsageError quoting the option
 * and the value. runInfo resolves each name and examines the plug-in in a child process, so one
 * bad plug-in does not end the others. runRender checks every option and combination, keeps
 * outputs apart from inputs, and opens the outputs as temporary files. It then renders in a child
 * that writes them and answers a "key value" summary, with exceptions crossing back as messages
 * whose first byte marks their kind; the parent commits all outputs together and prints status and
 * warnings from the summary.
 */
#include "tool/cli/commands.h"

#include "tool/cli/output_files.h"
#include "tool/cli/output_names.h"
#include "tool/host/isolate.h"
#include "tool/host/json.h"
#include "tool/host/plugin.h"
#include "tool/host/plugin_path.h"
#include "tool/info/plugin_info.h"
#include "tool/render/midi_file.h"
#include "tool/render/render.h"
#include "tool/render/render_outputs.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace quill {

namespace {

PluginRef resolveOrDefault(const std::string& name) {
    // An empty name picks the default plug-in as a VST 2 reference without any search; any other
    // name goes through findPlugin, which may throw.
    return name.empty() ? PluginRef{PluginFormat::Vst2, defaultPlugin(), {}} : findPlugin(name);
}

// Numbers from the command line, with messages that name the option and the value.
double parseNumber(const std::string& option, const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // Cleared first so that ERANGE afterwards can only come from this strtod call.
    errno = 0;
    const double v = std::strtod(begin, &end);
    // The whole text must be consumed: "12abc" stops at 'a' and fails, "" fails, "1e999" sets
    // ERANGE, and "nan" or "inf" parse but fail isfinite.
    if (text.empty() || end == begin || *end != '\0' || errno == ERANGE || !std::isfinite(v)) {
        throw UsageError(option + ": '" + text + "' is not a number");
    }
    return v;
}

// A sample rate from 1 Hz to 10 MHz: below 1 Hz no file can state it (a WAV file holds a whole
// number of Hz, at least 1).
double parseRate(const std::string& text) {
    const double rate = parseNumber("--rate", text);
    // Accepts 1 through 1e7 inclusive: 0.5 fails and 10000000 passes.
    if (!(rate >= 1.0) || rate > 1e7) {
        throw UsageError("--rate: " + text + " is outside 1..10000000 Hz");
    }
    return rate;
}

std::int64_t parseCount(const std::string& option, const std::string& text, std::int64_t min,
                        std::int64_t max) {
    const double v = parseNumber(option, text);
    // Fractions are refused ("2.5"), but exponent forms that are whole pass: "1e3" gives 1000.
    if (v != std::floor(v)) {
        throw UsageError(option + ": '" + text + "' is not a whole number");
    }
    // The bounds are compared as doubles before the cast on the return line, so the cast only sees
    // values in range; for example --block 2097152 exceeds 1 << 20 and fails here.
    if (v < static_cast<double>(min) || v > static_cast<double>(max)) {
        throw UsageError(option + ": " + text + " is outside " + std::to_string(min) + ".." +
                         std::to_string(max));
    }
    return static_cast<std::int64_t>(v);
}

} // namespace

int runInfo(const InfoArgs& args) {
    // All three are checked once, before any plug-in is touched, so a bad option fails the whole
    // command rather than each plug-in.
    const auto rate = static_cast<float>(parseRate(args.rate));
    const auto block = static_cast<std::int32_t>(parseCount("--block", args.block, 1, 1 << 20));
    const auto timeout = static_cast<int>(parseCount("--timeout", args.timeout, 1, 3600));

    std::vector<std::string> names = args.plugins;
    // With no plug-ins named, one empty name stands for the default plug-in through
    // resolveOrDefault.
    if (names.empty()) {
        names.emplace_back();
    }
    // Decides the JSON shape: an array, and error objects inside it, only when more than one name
    // was given.
    const bool many = names.size() > 1;

    int status = 0;
    std::vector<std::string> jsonItems;
    bool firstText = true;
    for (const std::string& name : names) {
        std::string path;
        std::string error;
        IsolatedResult result;
        PluginRef ref;
        // A name that cannot be resolved becomes this item's error instead of ending the loop, so
        // the remaining names are still examined.
        try {
            ref = resolveOrDefault(name);
            path = ref.text();
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (error.empty()) {
            // The examination runs in a child process bounded by --timeout, and inside it on a
            // fresh thread; a crash or hang comes back as result.ok false.
            result = runIsolated(
                [&] {
                    return runOnFreshThread([&] {
#if QUILL_HAVE_LV2
                        // An LV2 reference is described through describeLv2; every other reference
                        // is loaded as a file from path with Plugin::load.
                        if (ref.format == PluginFormat::Lv2) {
                            const Lv2Description info = describeLv2(ref);
                            return args.json ? formatLv2InfoJson(info) : formatLv2InfoText(info);
                        }
#endif
                        Plugin plugin = Plugin::load(path);
                        const PluginInfo info = gatherInfo(plugin, rate, block);
                        return args.json ? formatInfoJson(info) : formatInfoText(info);
                    });
                },
                timeout);
            if (!result.ok) {
                // The path is prefixed unless the child's message already starts with it: "x.so:
                // bad header" stays as is, while "bad header" becomes "x.so: bad header".
                error =
                    result.error.rfind(path, 0) == 0 ? result.error : path + ": " + result.error;
            }
        }
        if (!error.empty()) {
            // The status becomes kExitFailure, but the loop goes on with the next name.
            status = kExitFailure;
            std::fprintf(stderr, "quill: %s\n", error.c_str());
            // With several plug-ins in JSON, a failure still gets its own array entry, naming the
            // resolved path or, when resolving failed, the name as given.
            if (args.json && many) {
                jsonItems.push_back("{\"file\": " + jsonString(path.empty() ? name : path) +
                                    ", \"error\": " + jsonString(error) + "}");
            }
            continue;
        }
        if (args.json) {
            jsonItems.push_back(result.output);
        } else {
            // Text reports are separated by one blank line, only between reports.
            if (!firstText) {
                std::fputs("\n", stdout);
            }
            std::fputs(result.output.c_str(), stdout);
            firstText = false;
        }
    }
    if (args.json) {
        // Each item starts on its own line after "[" and the separating comma; a single plug-in's
        // item is printed bare, and a single failure prints nothing on standard output, its error
        // having gone to standard error.
        if (many) {
            std::string out = "[";
            for (std::size_t i = 0; i < jsonItems.size(); ++i) {
                out += (i ? ",\n" : "\n") + jsonItems[i];
            }
            std::fputs((out + "\n]\n").c_str(), stdout);
        } else if (!jsonItems.empty()) {
            std::fputs((jsonItems[0] + "\n").c_str(), stdout);
        }
    }
    // 0 when every plug-in succeeded, otherwise kExitFailure.
    return status;
}

namespace {

// What the child process that ran the render answers: "key value" lines.
std::string encodeSummary(const RenderResult& r, const RenderAudioStats& audio) {
    char text[256];
    // The field order here must match decodeSummary's format, which reads the fields in sequence;
    // peak is written with %.9g so that a float survives the round trip as text.
    std::snprintf(text, sizeof text,
                  "frames %" PRId64 "\nmidi %" PRId64 "\nchannels %d\ntakesMidi %d\n"
                  "clipped %" PRId64 "\npeak %.9g\ntail %" PRId64 "\n",
                  r.frames, r.midiEvents, r.channels, r.instrumentTakesMidi ? 1 : 0,
                  audio.clippedSamples, static_cast<double>(audio.peak), r.tailFrames);
    return text;
}

// Every field starts at zero, so a field that sscanf does not reach reads as 0.
struct Summary {
    std::int64_t frames = 0, midi = 0, clipped = 0, tail = 0;
    int channels = 0, takesMidi = 0;
    double peak = 0.0;
};

Summary decodeSummary(const std::string& text) {
    Summary s;
    // Spaces in the format match any whitespace, including the newlines that encodeSummary writes;
    // matching stops at the first mismatch, leaving the later fields at their defaults.
    std::sscanf(text.c_str(),
                "frames %" SCNd64 " midi %" SCNd64 " channels %d takesMidi %d clipped %" SCNd64
                " peak %lg tail %" SCNd64,
                &s.frames, &s.midi, &s.channels, &s.takesMidi, &s.clipped, &s.peak, &s.tail);
    return s;
}

// The child's exception, with its kind in the first byte so that the parent can tell a wrong
// command line (an unknown parameter) from a failure.
constexpr char kUsageMark = 'U';
// The first byte of an exception message passed from the render child; runRender's parent side
// strips it and rethrows the matching kind.
constexpr char kFailureMark = 'F';
constexpr char kClosedPipeMark = 'P';

// The path of the running quill, which no output may overwrite.
std::string selfPath() {
    char exe[PATH_MAX] = {};
    // readlink neither terminates nor reports truncation; one byte is kept spare, and a failed
    // call gives an empty path.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    return n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : std::string();
}

// Status and warnings on standard error, unless --quiet.
void say(bool quiet, const std::string& line) {
    // Only status lines and warnings go through here; errors are printed elsewhere and still show
    // under --quiet.
    if (!quiet) {
        std::fprintf(stderr, "quill: %s\n", line.c_str());
    }
}

// NAME=VALUE settings, their values checked to be numbers before anything is loaded (whether a
// raw value lies from 0 to 1 is checked with the plug-in loaded, so that the message can say
// what the parameter shows).
std::vector<ParameterSetting> parseSettings(const char* option,
                                            const std::vector<std::string>& texts) {
    std::vector<ParameterSetting> settings;
    for (const std::string& setting : texts) {
        // Split at the first '=', so a value may itself contain '=': "a=b=c" gives name "a" and
        // value "b=c"; no '=' or an empty name ("=1") is a usage error.
        const std::size_t eq = setting.find('=');
        if (eq == std::string::npos || eq == 0) {
            throw UsageError(std::string(option) + ": '" + setting + "' is not NAME=VALUE");
        }
        ParameterSetting s{setting.substr(0, eq), setting.substr(eq + 1)};
        // A value written as shown is parsed now only to fail early on a bad number; its result is
        // not kept.
        if (isShownValue(s.value)) {
            parseShownValue(s.name, s.value);
        } // other values are checked against the parameter once the plug-in is loaded
        settings.push_back(std::move(s));
    }
    return settings;
}

} // namespace

int runRender(const RenderArgs& args) {
    RenderOptions options;
    const double rate = parseRate(args.rate);
    // A fractional rate such as 44100.5 is refused only when a WAV file is asked for.
    if (!args.wav.empty() && rate != std::floor(rate)) {
        throw UsageError("--rate: " + args.rate +
                         " is not a whole number of Hz, which a WAV file needs");
    }
    options.sampleRate = static_cast<float>(rate);
    options.blockSize = static_cast<std::int32_t>(parseCount("--block", args.block, 1, 1 << 20));
    // Both lengths at once is a usage error, before either is parsed.
    if (args.seconds && args.blocks) {
        throw UsageError("--seconds and --blocks cannot be combined: give the length one way");
    }
    if (args.blocks) {
        // Whole blocks times the block size: --blocks 10 --block 512 gives 5120 frames; the count
        // is capped at 2^40 blocks.
        options.frames =
            parseCount("--blocks", *args.blocks, 0, INT64_C(1) << 40) * options.blockSize;
    } else {
        // Ten seconds when neither length is given; only a given value can fail the two checks
        // below, since 10 passes both, so *args.seconds is reached only when it is set.
        const double seconds = args.seconds ? parseNumber("--seconds", *args.seconds) : 10.0;
        if (seconds < 0.0) {
            throw UsageError("--seconds: " + *args.seconds +
                             " is negative; a duration is 0 or more");
        }
        // The cap is 2^40 frames: at 44100 Hz, about 24.9 million seconds.
        if (seconds * rate > static_cast<double>(INT64_C(1) << 40)) {
            throw UsageError("--seconds: " + *args.seconds + " is too long");
        }
        options.frames = framesForSeconds(seconds, rate);
    }
    // Both lists are checked here, before any plug-in is found or loaded.
    options.settings = parseSettings("--set", args.settings);
    options.throughSettings = parseSettings("--through-set", args.throughSettings);
    options.throughProgram = args.throughProgram;
    // Names --through-set when settings were given, otherwise --through-program, which must then
    // be the one given.
    if (args.through.empty() && (!args.throughSettings.empty() || !args.throughProgram.empty())) {
        throw UsageError(
            std::string(args.throughSettings.empty() ? "--through-program" : "--through-set") +
            " needs --through SYNTH.so");
    }
    // Same rules as --seconds; tailFrames is added to the WAV's length but not to the MIDI
    // outputs.
    if (args.tail) {
        if (args.through.empty()) {
            throw UsageError("--tail needs --through SYNTH.so: only an instrument has a tail");
        }
        const double tail = parseNumber("--tail", *args.tail);
        if (tail < 0.0) {
            throw UsageError("--tail: " + *args.tail + " is negative; a duration is 0 or more");
        }
        if (tail * rate > static_cast<double>(INT64_C(1) << 40)) {
            throw UsageError("--tail: " + *args.tail + " is too long");
        }
        options.tailFrames = framesForSeconds(tail, rate);
    }
    // --through and --wav need each other: one without the other is a usage error.
    if (!args.through.empty() && args.wav.empty()) {
        throw UsageError("--through needs --wav FILE.wav for the instrument's audio");
    }
    if (!args.wav.empty() && args.through.empty()) {
        throw UsageError("--wav needs --through SYNTH.so to make the audio");
    }

    // Plug-ins are searched for only after every option check, so a usage error is reported before
    // any search; findPlugin may throw.
    options.plugin = resolveOrDefault(args.plugin);
    if (!args.through.empty()) {
        options.through = findPlugin(args.through);
    }
    // A render may wait up to 86400 s, where info allows at most 3600.
    const auto timeout = static_cast<int>(parseCount("--timeout", args.timeout, 1, 86400));
    // --quiet overrides --verbose.
    options.verbose = args.verbose && !args.quiet;
    options.program = args.program;

    // At most one output on standard output, and then no listing there.
    const bool listing = args.csv.has_value() || (args.out.empty() && args.wav.empty());
    // "-" when --csv is absent or given without a file; the listing is on when --csv is given, or
    // by default when neither --out nor --wav is.
    const std::string listingTarget = args.csv.value_or("-");
    int onStdout = 0;
    for (const std::string* target : {&args.out, &args.wav}) {
        onStdout += *target == "-" ? 1 : 0;
    }
    // For example --out - with --csv counts 2 and fails, while --out - alone counts 1 because
    // --out turns the default listing off.
    onStdout += listing && listingTarget == "-" ? 1 : 0;
    if (onStdout > 1) {
        throw UsageError("only one output can go to standard output ('-'): give the others a file "
                         "name");
    }
    std::vector<NamedFile> outputNames;
    for (const auto& [role, target] :
         {std::pair{"--out", args.out}, {"--csv", listingTarget}, {"--wav", args.wav}}) {
        // The listing is among the outputs only when it is on; targets of "-" are listed too.
        if (!target.empty() && (role != std::string("--csv") || listing)) {
            outputNames.push_back({role, target});
        }
    }
    // Everything the render reads: the files of the plug-in and of the instrument, the automation
    // file and quill's own executable, none of which an output may be.
    std::vector<NamedFile> inputs;
    for (const auto& [role, ref] :
         {std::pair{"the plug-in", &options.plugin},
          {"the instrument", options.through ? &*options.through : nullptr}}) {
        if (ref != nullptr) {
            for (std::string& file : pluginFiles(*ref)) {
                inputs.push_back({role, std::move(file)});
            }
        }
    }
    inputs.push_back({"the automation file", args.automate});
    inputs.push_back({"quill itself", selfPath()});
    checkOutputsApart(outputNames, inputs);
    for (const NamedFile& output : outputNames) {
        checkOutputName(output.role, output.path);
    }
    // Parsed with the rate and frame count, after the outputs are checked and before any plug-in
    // runs.
    if (!args.automate.empty()) {
        options.automation =
            parseAutomation(args.automate, readAutomationFile(args.automate), rate, options.frames);
    }

    // The outputs exist as temporary files before anything runs, so that an unwritable place
    // fails at once; they are put in place only when the render succeeded.
    InterruptGuard interrupts;
    // The MIDI and WAV files are Seekable and the listing a Stream; all three stay temporary until
    // commitAll.
    std::optional<OutputFile> midiOut, listingOut, wavOut;
    if (!args.out.empty()) {
        midiOut.emplace(args.out, OutputFile::Mode::Seekable);
    }
    if (listing) {
        listingOut.emplace(listingTarget, OutputFile::Mode::Stream);
    }
    if (!args.wav.empty()) {
        wavOut.emplace(args.wav, OutputFile::Mode::Seekable);
    }

    // RenderOutputFiles carries the descriptors and display names that the child's RenderOutputs
    // writes through.
    RenderOutputFiles files;
    files.sampleRate = rate;
    if (midiOut) {
        files.midiFd = midiOut->fd();
        files.midiName = args.out;
    }
    if (listingOut) {
        files.listingFd = listingOut->fd();
        files.listingName = listingTarget == "-" ? "standard output" : listingTarget;
        files.csv = args.csv.has_value();
    }
    if (wavOut) {
        files.wavFd = wavOut->fd();
        files.wavName = args.wav;
        // The WAV's length includes the tail: 10 s plus a 1 s tail at 44100 Hz gives 485100
        // frames.
        files.wavFrames = options.frames + options.tailFrames;
    }
    // Progress is shown only when standard error is a terminal and --quiet is off.
    files.progress = !args.quiet && ::isatty(STDERR_FILENO) == 1;

    // The plug-ins run in a child process that writes the outputs while it renders; a crash
    // or a hang there leaves quill to clean up and say which plug-in it was.
    IsolationOptions isolation;
    isolation.timeoutSeconds = timeout;
    isolation.idleTimeout = true;
    // The child builds a RenderBeat in this stage memory; after a failure the parent reads its
    // mark back as run.stage.
    isolation.stageSize = sizeof(RenderBeat);
    isolation.waitingMark = RenderBeat::kStageOutput; // a slow reader is not a hung plug-in
    const IsolatedResult run = runIsolated(
        [&](std::span<char> stage) -> std::string {
            // Default handlers in the child mean a terminal's signal ends it by that signal, which
            // the parent recognises below and passes on as 128 + the signal.
            for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
                std::signal(sig, SIG_DFL);
            }
            // If the stage is too small, beat stays null and the stage marks are skipped.
            if (stage.size() >= sizeof(RenderBeat)) {
                options.beat = new (stage.data()) RenderBeat{};
            }
            try {
                return runOnFreshThread([&] {
                    RenderOutputs outputs(files);
                    const RenderResult result = render(options, outputs);
                    if (options.beat != nullptr) {
                        // The stage is marked as output before finish, so the idle timeout treats
                        // time spent waiting on a slow reader as writing, not as a hung plug-in.
                        options.beat->stage[0] = RenderBeat::kStageOutput;
                    }
                    outputs.finish(result.frames);
                    return encodeSummary(result, outputs.audioStats());
                });
            } catch (const ClosedPipe& e) {
                throw std::runtime_error(kClosedPipeMark + std::string(e.what()));
            } catch (const UsageError& e) {
                throw std::runtime_error(kUsageMark + std::string(e.what()));
            } catch (const std::exception& e) {
                throw std::runtime_error(kFailureMark + std::string(e.what()));
            }
        },
        isolation);

    if (!run.ok) {
        const std::string who =
            run.stage == std::string(1, RenderBeat::kStageInstrument) && options.through
                ? options.through->text()
                : options.plugin.text();
        if (run.threw) {
            // Strips the mark byte and rethrows the same kind, so main maps it as if thrown here;
            // an empty message stays empty.
            const std::string message = run.error.empty() ? run.error : run.error.substr(1);
            if (!run.error.empty() && run.error[0] == kUsageMark) {
                throw UsageError(message);
            }
            if (!run.error.empty() && run.error[0] == kClosedPipeMark) {
                throw ClosedPipe(message);
            }
            throw std::runtime_error(message);
        }
        // The temporary outputs are never committed, so nothing is written; the status is 4.
        if (run.timedOut) {
            std::fprintf(stderr,
                         "quill: %s did not answer for %d s (--timeout) and was stopped; "
                         "no output was written\n",
                         who.c_str(), timeout);
            return kExitTimedOut;
        }
        int sig = 0;
        // The signal number is read from the child's "crashed (signal N" text; any other message
        // skips this branch.
        if (std::sscanf(run.error.c_str(), "crashed (signal %d", &sig) == 1) {
            if (sig == SIGPIPE) { // a reader left; no plug-in is to blame
                // Becomes ClosedPipe so that main ends quietly by SIGPIPE.
                throw ClosedPipe(run.error);
            }
            if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) {
                // The terminal's signal reached the child first; quill ends the same way.
                std::fprintf(stderr, "quill: stopped by %s; the outputs were left as they were\n",
                             sig == SIGINT    ? "SIGINT"
                             : sig == SIGTERM ? "SIGTERM"
                                              : "SIGHUP");
                // The conventional shell status: SIGINT (2) gives 130.
                return 128 + sig;
            }
            std::fprintf(stderr, "quill: %s %s; no output was written\n", who.c_str(),
                         run.error.c_str());
            // Any other signal is a plug-in crash, status 3, naming the plug-in blamed above.
            return kExitCrashed;
        }
        // A failure with no signal and no timeout ends up as status 1 through main.
        throw std::runtime_error(who + ": " + run.error + "; no output was written");
    }

    const Summary summary = decodeSummary(run.output);
    // Collected in the order MIDI, listing, WAV, and committed together under the interrupt guard.
    std::vector<OutputFile*> written; // all in place, or none
    for (std::optional<OutputFile>* output : {&midiOut, &listingOut, &wavOut}) {
        if (output->has_value()) {
            written.push_back(&output->value());
        }
    }
    OutputFile::commitAll(written, interrupts);

    // Length without the tail: 441000 frames at 44100 Hz prints 10.000 s; the WAV line adds the
    // tail.
    const double seconds = static_cast<double>(summary.frames) / rate;
    char line[512];
    if (midiOut) {
        std::snprintf(line, sizeof line, "wrote %" PRId64 " MIDI events (%.3f s at %g Hz) to %s",
                      summary.midi, seconds, rate,
                      midiOut->toStdout() ? "standard output" : args.out.c_str());
        say(args.quiet, line);
    }
    if (wavOut) {
        std::snprintf(line, sizeof line, "wrote %d-channel audio (%.3f s at %g Hz) to %s",
                      summary.channels, static_cast<double>(summary.frames + summary.tail) / rate,
                      rate, wavOut->toStdout() ? "standard output" : args.wav.c_str());
        say(args.quiet, line);
    }
    // What looks wrong, without failing.
    if (summary.midi == 0 && summary.frames > 0) {
        say(args.quiet, "warning: " + options.plugin.text() + " sent no MIDI in the whole render");
    }
    if (options.through) {
        const std::string through = options.through->text();
        if (summary.takesMidi == 0) {
            say(args.quiet, "warning: " + through +
                                (options.through->format == PluginFormat::Vst2
                                     ? " does not take MIDI (it answers neither "
                                       "receiveVstMidiEvent nor says it is a synth)"
                                     : " does not take MIDI (it has no atom input of MIDI "
                                       "events)"));
        }
        // A peak of exactly zero over a non-empty render counts as silent output.
        if (summary.peak == 0.0 && summary.frames > 0) {
            say(args.quiet, "warning: " + through + "'s output was silent");
        }
        if (summary.clipped > 0) {
            // dBFS is 20·log10(peak): a peak of 1.5 prints +3.5 dBFS.
            std::snprintf(line, sizeof line,
                          "warning: %" PRId64 " samples were clipped at full scale (peak %.2f, "
                          "%+.1f dBFS)",
                          summary.clipped, summary.peak, 20.0 * std::log10(summary.peak));
            say(args.quiet, line);
        }
    }
    // Warnings never change the status; a finished render always answers 0.
    return 0;
}

} // namespace quill
