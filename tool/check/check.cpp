/*
 * Runs quill check: it reads the options into a CheckContext, then runs each wanted group from
 * checkGroups in that order in a child process through runIsolated. In the child, a group's
 * results are serialised to tab-separated lines; the parent parses them back, prints or collects
 * them, and ends with a text or JSON summary. A child that failed, hung or ran out of time is
 * turned into Warn or Fail results instead. One piece of state runs across the loop: once the
 * open-cold check fails, every later group is skipped rather than run.
 */
#include "tool/check/check.h"

#include "tool/check/check_group.h"
#include "tool/check/check_support.h"
#include "tool/cli/exit_codes.h"
#include "tool/host/isolate.h"
#include "tool/host/json.h"
#include "tool/host/plugin_path.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <span>

namespace quill {

namespace {

// These four words are what serialise writes and parse reads back, so changing one here changes
// the wire format between child and parent; "?" is only reached for a value outside the enum.
const char* statusName(CheckStatus s) {
    switch (s) {
    case CheckStatus::Pass:
        return "PASS";
    case CheckStatus::Warn:
        return "WARN";
    case CheckStatus::Fail:
        return "FAIL";
    case CheckStatus::Skip:
        return "SKIP";
    }
    return "?";
}

// Records are split on newlines and fields on tabs, so any newline, tab or carriage return inside
// a text would break a record; each becomes a space, so "a\tb" turns into "a b".
std::string oneLine(std::string s) {
    for (char& c : s) {
        if (c == '\n' || c == '\t' || c == '\r') {
            c = ' ';
        }
    }
    return s;
}

// Each result becomes "R\tname\tSTATUS\treason\n", followed by one "N\tnote\n" line per note; a
// note belongs to the R line above it.
std::string serialise(const std::vector<CheckResult>& results) {
    std::string out;
    for (const CheckResult& r : results) {
        out +=
            "R\t" + oneLine(r.name) + "\t" + statusName(r.status) + "\t" + oneLine(r.reason) + "\n";
        for (const std::string& n : r.notes) {
            out += "N\t" + oneLine(n) + "\n";
        }
    }
    return out;
}

// Reads back what serialise wrote. A last line without a newline is still read, because end then
// becomes the text's size. Lines with neither prefix, and N lines before any R line, are dropped.
std::vector<CheckResult> parse(const std::string& text) {
    std::vector<CheckResult> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.rfind("R\t", 0) == 0) {
            CheckResult r;
            const std::size_t a = line.find('\t', 2);
            const std::size_t b = line.find('\t', a + 1);
            r.name = line.substr(2, a - 2);
            const std::string s = line.substr(a + 1, b - a - 1);
            // Any status word other than PASS, WARN or SKIP is read as Fail.
            r.status = s == "PASS"   ? CheckStatus::Pass
                       : s == "WARN" ? CheckStatus::Warn
                       : s == "SKIP" ? CheckStatus::Skip
                                     : CheckStatus::Fail;
            r.reason = line.substr(b + 1);
            out.push_back(r);
        } else if (line.rfind("N\t", 0) == 0 && !out.empty()) {
            out.back().notes.push_back(line.substr(2));
        }
    }
    return out;
}

// ok is true only when the child returned normally; answer then holds its serialised results.
struct ChildOutcome {
    bool ok = false;
    bool slow = false;  // stopped at the time-out while still making progress
    std::string answer; // what the group answered
    std::string why;    // how it died
    std::string output; // its standard output and error, when captured
};

// A group that makes no progress for this long hangs: a third of the time-out, at most 60 s.
int stallSeconds(int timeoutSeconds) { return std::clamp(timeoutSeconds / 3, 1, 60); }

// Runs one group in a child process, at most timeoutSeconds. The child notes where it is and
// beats on every block; after a crash or hang the report says where, and a group stopped at the
// time-out while still beating is slow, not hung.
ChildOutcome runChild(const CheckGroup& group, const CheckContext& context, int timeoutSeconds) {
    // This lambda runs in the child. The 512-byte stage buffer is handed to the group through
    // setStageBuffer, and whatever the group last wrote there comes back to the parent as
    // child.stage, which the messages below use to say where the child was.
    const IsolatedResult child = runIsolated(
        [&](std::span<char> stage) {
            check::setStageBuffer(stage.data(), stage.size());
            return serialise(group.run(context));
        },
        IsolationOptions{.timeoutSeconds = timeoutSeconds,
                         .captureOutput = group.captureOutput,
                         .stageSize = 512,
                         .stallSeconds = stallSeconds(timeoutSeconds)});
    // Members in order: ok, slow, answer (the child's returned text), why, and output (the
    // captured standard output and error).
    ChildOutcome outcome{child.ok, false, child.output, {}, child.captured};
    if (!child.ok) {
        // A throw is reported before a stall, and a stall before a plain time-out, so only a child
        // that was still making progress when stopped at the time-out counts as slow. With the
        // default 300 s time-out, the stall limit is clamp(100, 1, 60) = 60 s.
        const std::string during = child.stage.empty() ? "" : " during " + child.stage;
        if (child.threw) {
            outcome.why = "failed: " + child.error + during;
        } else if (child.stalled) {
            outcome.why = child.error + " (hang)" + during;
        } else if (child.timedOut) {
            outcome.slow = true;
            outcome.why = "SLOW: still making progress when stopped at the time-out of " +
                          std::to_string(timeoutSeconds) + " s; it got to " +
                          (child.stage.empty() ? std::string("its start") : child.stage);
        } else {
            outcome.why = child.error + during;
        }
    }
    return outcome;
}

std::uint64_t newSeed() {
    std::random_device device;
    // Two 32-bit draws are joined and masked to 48 bits, so a fresh seed is at most
    // 281474976710655.
    return (static_cast<std::uint64_t>(device()) << 32 | device()) & 0xFFFFFFFFFFFFull;
}

// std::stol throws on text that is not a number or is out of range; both cases fall through to the
// same UsageError. Requiring used == size rejects trailing text, such as "10s".
int parseInt(const std::string& text, const char* option, int lo, int hi) {
    try {
        std::size_t used = 0;
        const long v = std::stol(text, &used);
        if (used == text.size() && v >= lo && v <= hi) {
            return static_cast<int>(v);
        }
    } catch (const std::exception&) {
    }
    throw UsageError(std::string(option) + " '" + text + "' is not a whole number from " +
                     std::to_string(lo) + " to " + std::to_string(hi));
}

// Notes are shown for warnings and failures, or for every result with verbose. Without verbose,
// notes starting with INFO are hidden, and because of the short-circuit only the other notes are
// counted, so from the ninth of those on they are dropped. The flush makes each line appear as its
// group finishes.
void printLine(const CheckResult& r, bool verbose) {
    std::printf("%s  %-18s %s\n", statusName(r.status), r.name.c_str(), r.reason.c_str());
    const bool showNotes =
        verbose || r.status == CheckStatus::Fail || r.status == CheckStatus::Warn;
    if (showNotes) {
        std::size_t shown = 0;
        for (const std::string& n : r.notes) {
            if (!verbose && (n.rfind("INFO", 0) == 0 || ++shown > 8)) {
                continue;
            }
            std::printf("      %s\n", n.c_str());
        }
    }
    std::fflush(stdout);
}

} // namespace

// The groups' names joined in the order checkGroups gives them; the --only check in runCheck
// validates against this list.
std::vector<std::string> checkNames() {
    std::vector<std::string> names;
    for (const CheckGroup& g : checkGroups()) {
        names.insert(names.end(), g.names.begin(), g.names.end());
    }
    return names;
}

int runCheck(const CheckArgs& args) {
    CheckContext context;
    context.quick = args.quick;
    context.cycles = parseInt(args.cycles, "--cycles", 1, 1000000);
    if (args.quick && args.cycles == CheckArgs{}.cycles) {
        context.cycles = 1000; // --quick shortens the long runs, not the cycle count
    }
    {
        char* end = nullptr;
        // strtod with the end checks rejects empty and trailing text, and isfinite rejects inf and
        // nan. A value given explicitly keeps precedence over --quick.
        const double s = std::strtod(args.threadSeconds.c_str(), &end);
        if (end == args.threadSeconds.c_str() || *end != '\0' || !std::isfinite(s) || s < 0 ||
            s > 3600) {
            throw UsageError("--thread-seconds '" + args.threadSeconds +
                             "' is not a number of seconds from 0 to 3600");
        }
        context.threadSeconds =
            (args.quick && args.threadSeconds == CheckArgs{}.threadSeconds) ? 0.5 : s;
    }
    const int timeout = parseInt(args.timeout, "--timeout", 1, 86400);
    // The groups' own loops stop at four fifths of it, so that they answer with what they did.
    context.budgetSeconds = 0.8 * timeout;
    if (args.seed.empty()) {
        context.seed = newSeed();
    } else {
        try {
            std::size_t used = 0;
            // Base 0 also accepts hex and octal, so "0x10" gives seed 16. A non-empty remainder is
            // turned into an exception so that it gets the same message.
            context.seed = std::stoull(args.seed, &used, 0);
            if (used != args.seed.size()) {
                throw std::invalid_argument("trailing");
            }
        } catch (const std::exception&) {
            throw UsageError("--seed '" + args.seed + "' is not a whole number");
        }
    }
    // Every --only name is checked before anything runs; the error lists all known names in run
    // order.
    const std::vector<std::string> known = checkNames();
    const std::set<std::string> only(args.only.begin(), args.only.end());
    for (const std::string& name : only) {
        if (std::find(known.begin(), known.end(), name) == known.end()) {
            std::string message = "unknown check '" + name + "'; the checks are ";
            for (std::size_t k = 0; k < known.size(); ++k) {
                message += k == 0 ? "" : ", ";
                message += known[k];
            }
            throw UsageError(message);
        }
    }
    context.plugin = args.plugin.empty() ? PluginRef{PluginFormat::Vst2, defaultPlugin(), {}}
                                         : findPlugin(args.plugin);
    context.path = context.plugin.text();

    if (!args.json) {
        std::printf("quill check %s (%s)\nseed %llu (replay with --seed %llu)\n",
                    context.path.c_str(), formatName(context.plugin.format),
                    static_cast<unsigned long long>(context.seed),
                    static_cast<unsigned long long>(context.seed));
        std::fflush(stdout);
    }

    std::vector<CheckResult> all;
    bool loadable = true;
    std::string loadProblem;
    // A group runs when there is no --only or when any of its names was asked for. Its results are
    // then filtered to the names asked for, so --only open-warm runs the open group but reports
    // only open-warm.
    for (const CheckGroup& group : checkGroups()) {
        bool wanted = only.empty();
        for (const std::string& n : group.names) {
            wanted = wanted || only.count(n) > 0;
        }
        if (!wanted) {
            continue;
        }
        std::vector<CheckResult> results;
        if (!loadable) {
            for (const std::string& n : group.names) {
                results.push_back({n, CheckStatus::Skip, "not run: " + loadProblem, {}});
            }
        } else {
            // A clean answer is parsed; a slow child gives Warn for each check; a group with
            // onDeath builds its own results from why and the captured output; otherwise each
            // check fails with why.
            const ChildOutcome outcome = runChild(group, context, timeout);
            if (outcome.ok) {
                results = parse(outcome.answer);
            } else if (outcome.slow) {
                for (const std::string& n : group.names) {
                    results.push_back({n, CheckStatus::Warn, outcome.why, {}});
                }
            } else if (group.onDeath) {
                results = group.onDeath(outcome.why, outcome.output);
            } else {
                for (const std::string& n : group.names) {
                    results.push_back({n, CheckStatus::Fail, "the plug-in " + outcome.why, {}});
                }
            }
            // Only the group led by open-cold can stop the run, and only when its child died and
            // its first result is a failure. From then on, every later wanted check is a Skip
            // carrying loadProblem.
            if (!outcome.ok && group.names.front() == "open-cold" &&
                results.front().status == CheckStatus::Fail) {
                loadable = false;
                loadProblem = "the plug-in cannot be opened (" + outcome.why + ")";
            }
        }
        for (CheckResult& r : results) {
            if (!only.empty() && only.count(r.name) == 0) {
                continue;
            }
            if (!args.json) {
                printLine(r, args.verbose);
            }
            all.push_back(std::move(r));
        }
    }

    int pass = 0, warn = 0, fail = 0, skip = 0;
    for (const CheckResult& r : all) {
        switch (r.status) {
        case CheckStatus::Pass:
            ++pass;
            break;
        case CheckStatus::Warn:
            ++warn;
            break;
        case CheckStatus::Fail:
            ++fail;
            break;
        case CheckStatus::Skip:
            ++skip;
            break;
        }
    }
    // The JSON is built by hand; all strings go through jsonString, while seed, quick and the
    // counts are written as bare JSON values.
    if (args.json) {
        std::string out = "{\n  \"plugin\": " + jsonString(context.path) +
                          ",\n  \"format\": " + jsonString(formatKey(context.plugin.format)) +
                          ",\n  \"seed\": " + std::to_string(context.seed) +
                          ",\n  \"quick\": " + (context.quick ? "true" : "false") +
                          ",\n  \"checks\": [";
        for (std::size_t i = 0; i < all.size(); ++i) {
            const CheckResult& r = all[i];
            out += std::string(i ? "," : "") + "\n    {\"name\": " + jsonString(r.name) +
                   ", \"status\": " + jsonString(statusName(r.status)) +
                   ", \"reason\": " + jsonString(r.reason) + ", \"notes\": [";
            for (std::size_t k = 0; k < r.notes.size(); ++k) {
                out += std::string(k ? ", " : "") + jsonString(r.notes[k]);
            }
            out += "]}";
        }
        out += "\n  ],\n  \"summary\": {\"passed\": " + std::to_string(pass) +
               ", \"warnings\": " + std::to_string(warn) + ", \"failed\": " + std::to_string(fail) +
               ", \"skipped\": " + std::to_string(skip) + "}\n}\n";
        std::fputs(out.c_str(), stdout);
    } else {
        std::printf("%zu checks: %d passed, %d passed with warnings, %d failed, %d skipped "
                    "(seed %llu)\n",
                    all.size(), pass, warn, fail, skip,
                    static_cast<unsigned long long>(context.seed));
    }
    std::fflush(stdout);
    // Only failures set the exit status; warnings and skips still give 0.
    return fail > 0 ? kExitFailure : 0;
}

} // namespace quill
