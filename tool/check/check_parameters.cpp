// quill check: automation, parameter fuzzing and programs.

#include "tool/check/check_support.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace quill::check {

// ---- automation and parameter fuzzing ----

std::vector<CheckResult> automationGroup(const CheckContext& c) {
    CheckResult r = result("automation");
    GroupSession session(c, "automation", {44100.0, 32});
    // The structured binding takes references into the session, so the random source, the
    // instance, the event audit and the block runner all live exactly as long as the session.
    auto& [rng, instance, audit, runner] = session;
    HostedPlugin& plug = *instance;
    const int n = paramCount(plug);
    plug.activate();
    const int blocks = c.quick ? 2000 : 8000;
    const Budget budget(c);
    int changes = 0;
    // The loop stops at the first problem the runner reports, when the budget runs out, or after
    // 2000 blocks (quick) or 8000 blocks, whichever comes first.
    for (int b = 0; b < blocks && runner.problem.empty() && budget.left(); ++b) {
        stage("automation: block " + std::to_string(b));
        // The range bounds are inclusive, as the index pick below shows, so about half the blocks
        // are preceded by one to three changes to randomly chosen parameters. A plug-in with no
        // parameters only processes.
        if (n > 0 && rng.range(0, 1) == 0) {
            const int k = rng.range(1, 3);
            for (int j = 0; j < k; ++j) {
                const int index = rng.range(0, n - 1);
                const Parameter& p = plug.parameters()[static_cast<std::size_t>(index)];
                const double v = randomValue(rng, p);
                plug.setParameterValue(static_cast<std::size_t>(index), v);
                ++changes;
                const double got = plug.parameterValue(static_cast<std::size_t>(index));
                // Each change is read back at once, and every value outside the parameter's range
                // raises a failure naming the index, the value set and the answer.
                if (!inRange(p, got)) {
                    raise(r, CheckStatus::Fail,
                          "parameter " + std::to_string(index) + " set to " + formatFloat(v) +
                              " answers " + formatFloat(got));
                }
            }
        }
        // The first argument selects the replacing entry. Even blocks always use it, and odd
        // blocks use the accumulating entry when the plug-in has one, so the two entries
        // alternate. Without an accumulating entry, every block uses the replacing one.
        runner.run(b % 2 == 0 || !plug.hasAccumulatingEntry(), 32);
    }
    plug.deactivate();
    if (!runner.problem.empty()) {
        raise(r, CheckStatus::Fail, runner.problem);
    }
    judgeEvents(r, audit);
    // This fires only when the block count fell short without a problem, which means the budget
    // ended the loop. The time per change divides by at least 1, so zero changes still gives a
    // finite figure.
    if (runner.problem.empty() && runner.blocks < blocks) {
        slow(r, "block " + std::to_string(runner.blocks) + " of " + std::to_string(blocks) +
                    " after " + fixed(budget.elapsed(), 1) + " s (" + std::to_string(changes) +
                    " parameter changes, " +
                    fixed(budget.elapsed() * 1000.0 / std::max(changes, 1), 1) + " ms each)");
    }
    // The summary is written only when nothing earlier left a reason.
    if (r.reason.empty()) {
        r.reason = std::to_string(changes) + " random parameter changes between " +
                   std::to_string(runner.blocks) + " blocks of 32 samples; " +
                   std::to_string(audit.total()) + " events, all well-formed";
    }
    return {r};
}

std::vector<CheckResult> fuzzGroup(const CheckContext& c) {
    CheckResult r = result("parameter-fuzz");
    GroupSession session(c, "parameter-fuzz", {44100.0, 64});
    auto& [rng, instance, audit, runner] = session;
    HostedPlugin& plug = *instance;
    Vst2Plugin* vst = plug.vst2();
    const int n = paramCount(plug);
    // A plug-in without parameters is skipped. The reason is built from the format's own word, for
    // example "no parameters".
    if (n == 0) {
        r.status = CheckStatus::Skip;
        r.reason = "no " + parameterWord(plug) + "s";
        return {r};
    }
    plug.activate();
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Odd {
        const char* name;
        float value;
    };
    // These special and out-of-range values are set on every fuzzed parameter, and each one is
    // followed by a processing block. Their names also serve as the keys of the answer tally.
    const Odd odd[] = {{"NaN", nan},      {"+inf", inf}, {"-inf", -inf},
                       {"-1", -1.0f},     {"2", 2.0f},   {"1e30", 1e30f},
                       {"-1e30", -1e30f}, {"-0", -0.0f}, {"1e-40", 1e-40f}};
    // What the parameter answers after an out-of-range set: counted per value and kind.
    std::map<std::string, std::map<std::string, int>> answers;
    // sets counts every write, including the special values. roundTrips, unstable, textTrips and
    // textMismatch count only in-range values, and only the first unstable value and the first
    // text mismatch are kept as examples.
    int sets = 0, roundTrips = 0, unstable = 0, textTrips = 0, textMismatch = 0;
    bool string2Offered = false;
    std::string unstableExample, mismatchExample;
    TextAudit displays(textKind(Text::ParamDisplay));
    char textBuf[512];
    // Plug-ins with hundreds of parameters get as many as fit in the budget.
    const Budget budget(c, std::min(1.0, (c.quick ? 60.0 : 180.0) / c.budgetSeconds));
    int fuzzed = 0;
    std::size_t inRangeCount = 0;
    std::vector<double> inRangeValues; // of one parameter; reused
    // fuzzed is increased only after a parameter finishes, so when the budget stops the loop it
    // holds the number of parameters that were fully done.
    for (int i = 0; i < n && budget.left(); ++i, ++fuzzed) {
        const auto index = static_cast<std::size_t>(i);
        const Parameter& p = plug.parameters()[index];
        const double original = plug.parameterValue(index);
        // Minimum, maximum, the middle, the default and five random values.
        const double low = std::isfinite(p.minimum) ? p.minimum : -1e6;
        const double high = std::isfinite(p.maximum) ? p.maximum : 1e6;
        inRangeValues.assign({low, high, low + (high - low) / 2});
        // The default is added only when it differs from the middle and lies in range, so a
        // parameter gets eight or nine values (3 + 1 + 5). inRangeCount records the largest such
        // count for the summary.
        if (p.defaultValue != inRangeValues[2] && inRange(p, p.defaultValue)) {
            inRangeValues.push_back(p.defaultValue);
        }
        for (int k = 0; k < 5; ++k) {
            inRangeValues.push_back(low + rng.uniform() * (high - low));
        }
        inRangeCount = std::max(inRangeCount, inRangeValues.size());
        for (const double v : inRangeValues) {
            stage("parameter-fuzz: parameter " + std::to_string(i) + " set to " + formatFloat(v));
            plug.setParameterValue(index, v);
            ++sets;
            const double got = plug.parameterValue(index);
            if (vst != nullptr) {
                displays.add(probeText(*vst, textKind(Text::ParamDisplay), i),
                             "parameter " + std::to_string(i) + " at " + formatFloat(v));
            }
            // A value that answers out of range fails, and the round trip for that value is
            // skipped.
            if (!inRange(p, got)) {
                raise(r, CheckStatus::Fail,
                      "parameter " + std::to_string(i) + " set to " + formatFloat(v) + " answers " +
                          formatFloat(got) + " (not in " + formatFloat(p.minimum) + ".." +
                          formatFloat(p.maximum) + ")");
                continue;
            }
            // Setting what it answered keeps the value and the text (as restoring a state
            // does).
            const std::string text = plug.parameterText(index);
            // Writing back the value just read must reproduce it. The tolerance is 1e-6 times
            // max(1, |got|): 1e-6 for a value of 0.5 and 1e-3 for a value of 1000. The display
            // text must match exactly.
            plug.setParameterValue(index, got);
            const double again = plug.parameterValue(index);
            ++roundTrips;
            if (std::fabs(again - got) > 1e-6 * std::max(1.0, std::fabs(got)) ||
                plug.parameterText(index) != text) {
                if (unstable++ == 0) {
                    unstableExample = "parameter " + std::to_string(i) + ": " + formatFloat(got) +
                                      " set again answers " + formatFloat(again);
                }
            }
            // effString2Parameter with the value's own text, where offered (VST 2).
            std::snprintf(textBuf, sizeof textBuf, "%s", text.c_str());
            // snprintf above copies the text into the 512-byte buffer, truncated and terminated if
            // it is longer. A nonzero answer counts as the plug-in taking the text, and only then
            // is the parse checked.
            if (vst != nullptr && vst->dispatch(vst::effString2Parameter, i, 0, textBuf) != 0) {
                string2Offered = true;
                ++textTrips;
                // The parsed value must be a normalized 0..1 value, and the text must read the
                // same as before the parse.
                const float parsed = vst->getParameter(i);
                if (!inUnit(parsed) || plug.parameterText(index) != text) {
                    if (textMismatch++ == 0) {
                        mismatchExample = "parameter " + std::to_string(i) + ": text " +
                                          quoted(text) + " reads back as " +
                                          quoted(plug.parameterText(index));
                    }
                }
            }
        }
        for (const Odd& o : odd) {
            stage("parameter-fuzz: parameter " + std::to_string(i) + " set to " + o.name +
                  ", then a block");
            plug.setParameterValue(index, o.value);
            ++sets;
            const double got = plug.parameterValue(index);
            // The order of the tests matters. NaN is tested first, then infinity, then the range.
            // VST 2 values are labelled in 0..1 terms and other formats by their own range.
            const std::string kind = std::isnan(got)       ? "NaN"
                                     : !std::isfinite(got) ? "infinite"
                                     : inRange(p, got)     ? (vst != nullptr ? "0..1" : "in range")
                                     : vst != nullptr      ? "outside 0..1"
                                                           : "outside the range";
            // The tally is keyed by value name and then by answer kind. Because it is a std::map,
            // the notes come out sorted alphabetically by name, not in table order.
            ++answers[o.name][kind];
            if (vst != nullptr) {
                displays.add(probeText(*vst, textKind(Text::ParamDisplay), i),
                             "parameter " + std::to_string(i) + " at " + o.name);
            }
            // A block runs after each special value. A problem here does not stop the loop and is
            // reported only as information below.
            runner.run(true, 64);
        }
        // The original value is restored if it was in range, otherwise the default, so later
        // parameters run against a sane state.
        plug.setParameterValue(index, inRange(p, original) ? original : p.defaultValue);
    }
    plug.deactivate();
    displays.judge(r);
    judgeEvents(r, audit);
    // A processing problem here followed deliberately odd values, so it is noted as information
    // rather than raised.
    if (!runner.problem.empty()) {
        r.notes.push_back("INFO: after out-of-range values: " + runner.problem);
    }
    for (const auto& [value, kinds] : answers) {
        std::string line = "INFO: set to " + value +
                           (vst != nullptr ? ", getParameter answers" : ", the value read back is");
        const char* sep = " ";
        for (const auto& [kind, number] : kinds) {
            line += sep + kind + " for " + std::to_string(number);
            sep = ", ";
        }
        // Each line ends with the full parameter count n, even when the budget cut the fuzzing
        // short. An example line is "INFO: set to NaN, getParameter answers 0..1 for 12 of 12
        // parameters".
        r.notes.push_back(line + " of " + std::to_string(n) + " parameters");
    }
    if (unstable > 0) {
        r.notes.push_back("WARN: " + std::to_string(unstable) + " of " +
                          std::to_string(roundTrips) + " values change when set again (" +
                          unstableExample + ")");
        // Unstable round trips give both a counted note and a warning carrying the first example.
        raise(r, CheckStatus::Warn, "values change when set again: " + unstableExample);
    }
    if (vst != nullptr) {
        r.notes.push_back(string2Offered
                              ? "effString2Parameter: " + std::to_string(textTrips) +
                                    " text round trips, " + std::to_string(textMismatch) +
                                    " differ" + (textMismatch ? " (" + mismatchExample + ")" : "")
                              : "effString2Parameter: not offered");
    }
    if (textMismatch > 0) {
        raise(r, CheckStatus::Warn, "text round trips differ: " + mismatchExample);
    }
    // Fewer fuzzed parameters than n means the budget fraction ran out.
    if (fuzzed < n) {
        slow(r, "only " + std::to_string(fuzzed) + " of " + std::to_string(n) + " " +
                    parameterWord(plug) + "s fit in " + fixed(budget.seconds(), 0) + " s");
    }
    if (r.reason.empty()) {
        r.reason = std::to_string(sets) + " sets over " + std::to_string(fuzzed) +
                   (fuzzed < n ? " of " + std::to_string(n) : std::string()) + " " +
                   parameterWord(plug) + "s (" + std::to_string(inRangeCount) +
                   " in range, NaN, +-inf, -1, 2, +-1e30, -0, 1e-40 each): in-range values "
                   "answer in range and keep their value and text when set again";
    }
    return {r};
}

// ---- programs ----

std::vector<CheckResult> programsGroup(const CheckContext& c) {
    CheckResult r = result("programs");
    GroupSession session(c, "programs", {44100.0, 256});
    auto& [rng, instance, audit, runner] = session;
    HostedPlugin& plug = *instance;
    Vst2Plugin* vst = plug.vst2();
    const int m = programCount(plug);
    const std::string word = vst != nullptr ? "program" : "preset";
    // Without programs or presets the group is skipped, using the format's word.
    if (m == 0) {
        r.status = CheckStatus::Skip;
        r.reason = "no " + word + "s";
        return {r};
    }
    plug.activate();
    // Switching while running, in order and at random.
    const Budget budget(c);
    int switches = 0;
    // There are max(2m, 64) switches. The first m go through every program in order, and the rest
    // pick programs at random. For example, m = 3 gives 0, 1, 2 followed by 61 random picks, and m
    // = 100 gives 0..99 followed by 100 random picks.
    for (int k = 0; k < std::max(2 * m, 64) && budget.left(); ++k) {
        const int p = k < m ? k : rng.range(0, m - 1);
        stage("programs: switching to " + word + " " + std::to_string(p));
        plug.selectProgram(static_cast<std::size_t>(p));
        ++switches;
        // Only VST 2 is asked which program is current. For other formats the expected index
        // stands in for the answer, so this test cannot fail there.
        const std::intptr_t now = vst != nullptr ? vst->dispatch(vst::effGetProgram) : p;
        if (now != p) {
            raise(r, CheckStatus::Fail,
                  "effGetProgram answers " + std::to_string(now) + " after switching to " +
                      std::to_string(p));
        }
        runner.run(true, 256);
    }
    // Names of every length, the over-long ones included (VST 2: the host names the program).
    TextAudit names(textKind(Text::ProgramName));
    int renamed = 0, keptWhole = 0, shortNames = 0;
    std::string notKept;
    // Fourteen lengths from 0 to 1000 characters, which is the 14 that the slow message and the
    // summary count against.
    for (std::size_t length :
         {0u, 1u, 7u, 8u, 23u, 24u, 25u, 31u, 32u, 63u, 64u, 100u, 255u, 1000u}) {
        // Renaming is only exercised through VST 2 dispatch, so other formats leave the loop at
        // once with renamed at 0.
        if (vst == nullptr || !budget.left()) {
            break;
        }
        std::string name;
        // The name repeats the letters a to z, so a name of length 30 is a..z followed by abcd.
        for (std::size_t i = 0; i < length; ++i) {
            name += static_cast<char>('a' + (i % 26));
        }
        std::vector<char> given(name.begin(), name.end());
        given.push_back('\0');
        // The untouched copy reveals whether the plug-in wrote into the buffer the host passed in.
        const std::vector<char> copy = given;
        stage("programs: a name of " + std::to_string(length) + " characters");
        vst->dispatch(vst::effSetProgramName, 0, 0, given.data());
        ++renamed;
        if (given != copy) {
            raise(r, CheckStatus::Warn, "effSetProgramName changed the host's text");
        }
        const TextProbe back = probeText(*vst, textKind(Text::ProgramName), 0);
        names.add(back, std::to_string(length) + "-character name");
        // Only names of up to 23 characters are expected to read back unchanged. Longer ones go
        // only to the text audit.
        if (length <= 23) {
            ++shortNames;
            if (back.text == name) {
                ++keptWhole;
            } else if (notKept.empty()) {
                notKept = quoted(name) + " reads back as " + quoted(back.text);
            }
        }
        runner.run(true, 256);
        // After each rename, every parameter must still answer in 0..1. The first one that does
        // not raises a failure and ends the scan for that name.
        for (int i = 0; i < paramCount(plug); ++i) {
            if (!inUnit(vst->getParameter(i))) {
                raise(r, CheckStatus::Fail,
                      "after renaming, parameter " + std::to_string(i) + " answers " +
                          formatFloat(vst->getParameter(i)));
                break;
            }
        }
    }
    plug.deactivate();
    names.judge(r);
    judgeEvents(r, audit);
    if (!runner.problem.empty()) {
        raise(r, CheckStatus::Fail, runner.problem);
    }
    // Either loop falling short means the budget stopped it.
    if (switches < std::max(2 * m, 64) || (vst != nullptr && renamed < 14)) {
        slow(r, std::to_string(switches) + " of " + std::to_string(std::max(2 * m, 64)) + " " +
                    word + " switches and " + std::to_string(renamed) + " of 14 names in " +
                    fixed(budget.elapsed(), 1) + " s");
    }
    if (vst != nullptr) {
        r.notes.push_back(
            "names of up to 23 characters read back whole: " + std::to_string(keptWhole) + " of " +
            std::to_string(shortNames) + (notKept.empty() ? std::string() : " (" + notKept + ")"));
    }
    if (r.reason.empty()) {
        r.reason = std::to_string(switches) + " " + word + " switches while processing" +
                   (vst != nullptr ? "; " + std::to_string(renamed) +
                                         " names of 0 to 1000 characters: nothing written past "
                                         "a buffer"
                                   : ": outputs and events as they should be");
    }
    return {r};
}

} // namespace quill::check
