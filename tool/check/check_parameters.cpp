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
    GroupSession session(c, "automation");
    auto& [rng, plug, audit, runner] = session;
    const int n = paramCount(plug);
    plug.setSampleRate(44100.0f);
    plug.setBlockSize(32);
    plug.resume();
    const int blocks = c.quick ? 2000 : 8000;
    const Budget budget(c);
    int changes = 0;
    for (int b = 0; b < blocks && runner.problem.empty() && budget.left(); ++b) {
        stage("automation: block " + std::to_string(b));
        if (n > 0 && rng.range(0, 1) == 0) {
            const int k = rng.range(1, 3);
            for (int j = 0; j < k; ++j) {
                const int index = rng.range(0, n - 1);
                const float v = rng.value01();
                plug.setParameter(index, v);
                ++changes;
                const float got = plug.getParameter(index);
                if (!inUnit(got)) {
                    raise(r, CheckStatus::Fail,
                          "parameter " + std::to_string(index) + " set to " + formatFloat(v) +
                              " answers " + formatFloat(got));
                }
            }
        }
        runner.run(b % 2 == 0 || plug.effect().process == nullptr, 32);
    }
    plug.suspend();
    if (!runner.problem.empty()) {
        raise(r, CheckStatus::Fail, runner.problem);
    }
    judgeEvents(r, audit);
    if (runner.problem.empty() && runner.blocks < blocks) {
        slow(r, "block " + std::to_string(runner.blocks) + " of " + std::to_string(blocks) +
                    " after " + fixed(budget.elapsed(), 1) + " s (" + std::to_string(changes) +
                    " parameter changes, " +
                    fixed(budget.elapsed() * 1000.0 / std::max(changes, 1), 1) + " ms each)");
    }
    if (r.reason.empty()) {
        r.reason = std::to_string(changes) + " random parameter changes between " +
                   std::to_string(runner.blocks) + " blocks of 32 samples; " +
                   std::to_string(audit.total()) + " events, all well-formed";
    }
    return {r};
}

std::vector<CheckResult> fuzzGroup(const CheckContext& c) {
    CheckResult r = result("parameter-fuzz");
    GroupSession session(c, "parameter-fuzz");
    auto& [rng, plug, audit, runner] = session;
    const int n = paramCount(plug);
    if (n == 0) {
        r.status = CheckStatus::Skip;
        r.reason = "no parameters";
        return {r};
    }
    plug.setSampleRate(44100.0f);
    plug.setBlockSize(64);
    plug.resume();
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Odd {
        const char* name;
        float value;
    };
    const Odd odd[] = {{"NaN", nan},      {"+inf", inf}, {"-inf", -inf},
                       {"-1", -1.0f},     {"2", 2.0f},   {"1e30", 1e30f},
                       {"-1e30", -1e30f}, {"-0", -0.0f}, {"1e-40", 1e-40f}};
    // What getParameter answers after an out-of-range set: counted per value and kind.
    std::map<std::string, std::map<std::string, int>> answers;
    int sets = 0, roundTrips = 0, unstable = 0, textTrips = 0, textMismatch = 0;
    bool string2Offered = false;
    std::string unstableExample, mismatchExample;
    TextAudit displays(textKind(Text::ParamDisplay));
    char textBuf[512];
    // Plug-ins with hundreds of parameters get as many as fit in the budget.
    const Budget budget(c, std::min(1.0, (c.quick ? 60.0 : 180.0) / c.budgetSeconds));
    int fuzzed = 0;
    for (int i = 0; i < n && budget.left(); ++i, ++fuzzed) {
        const float original = plug.getParameter(i);
        std::vector<float> inRange = {0.0f, 1.0f, 0.5f};
        for (int k = 0; k < 5; ++k) {
            inRange.push_back(static_cast<float>(rng.uniform()));
        }
        for (float v : inRange) {
            stage("parameter-fuzz: parameter " + std::to_string(i) + " set to " + formatFloat(v));
            plug.setParameter(i, v);
            ++sets;
            const float got = plug.getParameter(i);
            displays.add(probeText(plug, textKind(Text::ParamDisplay), i),
                         "parameter " + std::to_string(i) + " at " + formatFloat(v));
            if (!inUnit(got)) {
                raise(r, CheckStatus::Fail,
                      "parameter " + std::to_string(i) + " set to " + formatFloat(v) + " answers " +
                          formatFloat(got) + " (not in 0..1)");
                continue;
            }
            // Setting what it answered keeps the value and the text (as restoring a state
            // does).
            const std::string text = plug.text(vst::effGetParamDisplay, i);
            plug.setParameter(i, got);
            const float again = plug.getParameter(i);
            ++roundTrips;
            if (std::fabs(again - got) > 1e-6f || plug.text(vst::effGetParamDisplay, i) != text) {
                if (unstable++ == 0) {
                    unstableExample = "parameter " + std::to_string(i) + ": " + formatFloat(got) +
                                      " set again answers " + formatFloat(again);
                }
            }
            // effString2Parameter with the value's own text, where offered.
            std::snprintf(textBuf, sizeof textBuf, "%s", text.c_str());
            if (plug.dispatch(vst::effString2Parameter, i, 0, textBuf) != 0) {
                string2Offered = true;
                ++textTrips;
                const float parsed = plug.getParameter(i);
                if (!inUnit(parsed) || plug.text(vst::effGetParamDisplay, i) != text) {
                    if (textMismatch++ == 0) {
                        mismatchExample = "parameter " + std::to_string(i) + ": text " +
                                          quoted(text) + " reads back as " +
                                          quoted(plug.text(vst::effGetParamDisplay, i));
                    }
                }
            }
        }
        for (const Odd& o : odd) {
            stage("parameter-fuzz: parameter " + std::to_string(i) + " set to " + o.name +
                  ", then a block");
            plug.setParameter(i, o.value);
            ++sets;
            const float got = plug.getParameter(i);
            const std::string kind = std::isnan(got)       ? "NaN"
                                     : !std::isfinite(got) ? "infinite"
                                     : inUnit(got)         ? "0..1"
                                                           : "outside 0..1";
            ++answers[o.name][kind];
            displays.add(probeText(plug, textKind(Text::ParamDisplay), i),
                         "parameter " + std::to_string(i) + " at " + o.name);
            runner.run(true, 64);
        }
        plug.setParameter(i, inUnit(original) ? original : 0.5f);
    }
    plug.suspend();
    displays.judge(r);
    judgeEvents(r, audit);
    if (!runner.problem.empty()) {
        r.notes.push_back("INFO: after out-of-range values: " + runner.problem);
    }
    for (const auto& [value, kinds] : answers) {
        std::string line = "INFO: set to " + value + ", getParameter answers";
        const char* sep = " ";
        for (const auto& [kind, number] : kinds) {
            line += sep + kind + " for " + std::to_string(number);
            sep = ", ";
        }
        r.notes.push_back(line + " of " + std::to_string(n) + " parameters");
    }
    if (unstable > 0) {
        r.notes.push_back("WARN: " + std::to_string(unstable) + " of " +
                          std::to_string(roundTrips) + " values change when set again (" +
                          unstableExample + ")");
        raise(r, CheckStatus::Warn, "values change when set again: " + unstableExample);
    }
    r.notes.push_back(string2Offered
                          ? "effString2Parameter: " + std::to_string(textTrips) +
                                " text round trips, " + std::to_string(textMismatch) + " differ" +
                                (textMismatch ? " (" + mismatchExample + ")" : "")
                          : "effString2Parameter: not offered");
    if (textMismatch > 0) {
        raise(r, CheckStatus::Warn, "text round trips differ: " + mismatchExample);
    }
    if (fuzzed < n) {
        slow(r, "only " + std::to_string(fuzzed) + " of " + std::to_string(n) +
                    " parameters fit in " + fixed(budget.seconds(), 0) + " s");
    }
    if (r.reason.empty()) {
        r.reason = std::to_string(sets) + " sets over " + std::to_string(fuzzed) +
                   (fuzzed < n ? " of " + std::to_string(n) : std::string()) +
                   " parameters (8 in range, NaN, +-inf, -1, 2, +-1e30, -0, 1e-40 each): "
                   "in-range values answer 0..1 and keep their value and text when set again";
    }
    return {r};
}

// ---- programs ----

std::vector<CheckResult> programsGroup(const CheckContext& c) {
    CheckResult r = result("programs");
    GroupSession session(c, "programs");
    auto& [rng, plug, audit, runner] = session;
    const int m = programCount(plug);
    if (m == 0) {
        r.status = CheckStatus::Skip;
        r.reason = "no programs";
        return {r};
    }
    plug.setSampleRate(44100.0f);
    plug.setBlockSize(256);
    plug.resume();
    // Switching while running, in order and at random.
    const Budget budget(c);
    int switches = 0;
    for (int k = 0; k < std::max(2 * m, 64) && budget.left(); ++k) {
        const int p = k < m ? k : rng.range(0, m - 1);
        stage("programs: switching to program " + std::to_string(p));
        plug.dispatch(vst::effBeginSetProgram);
        plug.dispatch(vst::effSetProgram, 0, p);
        plug.dispatch(vst::effEndSetProgram);
        ++switches;
        const std::intptr_t now = plug.dispatch(vst::effGetProgram);
        if (now != p) {
            raise(r, CheckStatus::Fail,
                  "effGetProgram answers " + std::to_string(now) + " after switching to " +
                      std::to_string(p));
        }
        runner.run(true, 256);
    }
    // Names of every length, the over-long ones included.
    TextAudit names(textKind(Text::ProgramName));
    int renamed = 0, keptWhole = 0, shortNames = 0;
    std::string notKept;
    for (std::size_t length :
         {0u, 1u, 7u, 8u, 23u, 24u, 25u, 31u, 32u, 63u, 64u, 100u, 255u, 1000u}) {
        if (!budget.left()) {
            break;
        }
        std::string name;
        for (std::size_t i = 0; i < length; ++i) {
            name += static_cast<char>('a' + (i % 26));
        }
        std::vector<char> given(name.begin(), name.end());
        given.push_back('\0');
        const std::vector<char> copy = given;
        stage("programs: a name of " + std::to_string(length) + " characters");
        plug.dispatch(vst::effSetProgramName, 0, 0, given.data());
        ++renamed;
        if (given != copy) {
            raise(r, CheckStatus::Warn, "effSetProgramName changed the host's text");
        }
        const TextProbe back = probeText(plug, textKind(Text::ProgramName), 0);
        names.add(back, std::to_string(length) + "-character name");
        if (length <= 23) {
            ++shortNames;
            if (back.text == name) {
                ++keptWhole;
            } else if (notKept.empty()) {
                notKept = quoted(name) + " reads back as " + quoted(back.text);
            }
        }
        runner.run(true, 256);
        for (int i = 0; i < paramCount(plug); ++i) {
            if (!inUnit(plug.getParameter(i))) {
                raise(r, CheckStatus::Fail,
                      "after renaming, parameter " + std::to_string(i) + " answers " +
                          formatFloat(plug.getParameter(i)));
                break;
            }
        }
    }
    plug.suspend();
    names.judge(r);
    judgeEvents(r, audit);
    if (!runner.problem.empty()) {
        raise(r, CheckStatus::Fail, runner.problem);
    }
    if (switches < std::max(2 * m, 64) || renamed < 14) {
        slow(r, std::to_string(switches) + " of " + std::to_string(std::max(2 * m, 64)) +
                    " program switches and " + std::to_string(renamed) + " of 14 names in " +
                    fixed(budget.elapsed(), 1) + " s");
    }
    r.notes.push_back("names of up to 23 characters read back whole: " + std::to_string(keptWhole) +
                      " of " + std::to_string(shortNames) +
                      (notKept.empty() ? std::string() : " (" + notKept + ")"));
    if (r.reason.empty()) {
        r.reason = std::to_string(switches) + " program switches while processing; " +
                   std::to_string(renamed) +
                   " names of 0 to 1000 characters: nothing written past a buffer";
    }
    return {r};
}

} // namespace quill::check
