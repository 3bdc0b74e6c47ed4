// quill check: calls from several threads at once, and the process locale the plug-in leaves.

#include "tool/check/check_support.h"

#include <locale.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace quill::check {

// ---- threads ----

std::vector<CheckResult> threadsGroup(const CheckContext& c) {
    CheckResult r = result("thread-safety");
    Rng rng(c.seed, "thread-safety");
    Plugin plug = openPlugin(c.path);
    const int n = paramCount(plug);
    const int m = programCount(plug);
    plug.setSampleRate(44100.0f);
    plug.setBlockSize(64);
    plug.resume();
    EventAudit audit;
    stage("thread-safety: processing on one thread, parameters and texts on another");
    std::atomic<bool> stop{false};
    std::string audioProblem;
    std::int64_t blocks = 0;
    std::thread audio([&] {
        BlockRunner runner(plug, audit, c.seed);
        while (!stop.load(std::memory_order_relaxed)) {
            runner.run(true, 64);
        }
        blocks = runner.blocks;
        audioProblem = runner.problem;
    });
    const double seconds = std::min(c.threadSeconds, c.budgetSeconds / 2);
    const auto end =
        Clock::now() + std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
    std::int64_t sets = 0, texts = 0;
    TextAudit displays(textKind(Text::ParamDisplay)), names(textKind(Text::ParamName)),
        labels(textKind(Text::ParamLabel)), programs(textKind(Text::ProgramName));
    while (Clock::now() < end) {
        if (n > 0) {
            const int i = rng.range(0, n - 1);
            plug.setParameter(i, rng.value01());
            ++sets;
            const float got = plug.getParameter(i);
            if (!inUnit(got)) {
                raise(r, CheckStatus::Fail,
                      "parameter " + std::to_string(i) + " answers " + formatFloat(got));
            }
            const std::string subject = "parameter " + std::to_string(i);
            displays.add(probeText(plug, textKind(Text::ParamDisplay), i), subject);
            names.add(probeText(plug, textKind(Text::ParamName), i), subject);
            labels.add(probeText(plug, textKind(Text::ParamLabel), i), subject);
            texts += 3;
        }
        if (m > 0) {
            programs.add(probeText(plug, textKind(Text::ProgramName), 0), "the program");
            ++texts;
        }
        if (n == 0 && m == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    stop = true;
    audio.join();
    plug.suspend();
    // Only texts that break a buffer count here; their lengths are parameter-texts' business.
    CheckResult textResult = result("texts");
    for (const TextAudit* a : {&displays, &names, &labels, &programs}) {
        a->judge(textResult);
    }
    if (textResult.status == CheckStatus::Fail) {
        raise(r, CheckStatus::Fail, textResult.reason);
        for (const std::string& n : textResult.notes) {
            if (n.rfind("FAIL", 0) == 0) {
                r.notes.push_back(n);
            }
        }
    }
    if (!audioProblem.empty()) {
        raise(r, CheckStatus::Fail, audioProblem);
    }
    judgeEvents(r, audit);
    {
        const std::string summary = fixed(seconds, 1) + " s: " + std::to_string(blocks) +
                                    " blocks on one thread while another made " +
                                    std::to_string(sets) + " parameter changes and read " +
                                    std::to_string(texts) + " texts";
        if (r.reason.empty()) {
            r.reason = summary;
        } else {
            r.notes.push_back(summary);
        }
    }
    return {r};
}

// ---- locale ----

namespace {

std::string localeState() {
    const char* all = std::setlocale(LC_ALL, nullptr);
    const char* numeric = std::setlocale(LC_NUMERIC, nullptr);
    const lconv* lc = std::localeconv();
    std::string s = std::string("LC_ALL=") + (all ? all : "(null)") +
                    " LC_NUMERIC=" + (numeric ? numeric : "(null)") + " decimal point " +
                    quoted(lc && lc->decimal_point ? lc->decimal_point : "");
    s += ::uselocale(nullptr) == LC_GLOBAL_LOCALE ? "" : " (thread locale set)";
    return s;
}

} // namespace

std::vector<CheckResult> localeGroup(const CheckContext& c) {
    CheckResult r = result("locale");
    // As a host that honours the user's settings runs: the environment's locale, if any.
    std::setlocale(LC_ALL, "");
    const std::string before = localeState();
    stage("locale");
    {
        Plugin plug = openPlugin(c.path);
        const int n = paramCount(plug);
        for (int i = 0; i < n; ++i) {
            plug.text(vst::effGetParamName, i);
            plug.text(vst::effGetParamDisplay, i);
            plug.text(vst::effGetParamLabel, i);
        }
        plug.text(vst::effGetEffectName);
        plug.text(vst::effGetProgramName);
        plug.setSampleRate(48000.0f);
        plug.setBlockSize(256);
        plug.resume();
        AudioBuffers audio(plug.effect().numInputs, plug.effect().numOutputs, c.seed);
        for (int b = 0; b < 64; ++b) {
            audio.prepare(256);
            plug.processReplacing(audio.inputs(), audio.outputs(), 256);
        }
        plug.suspend();
        if (localeState() != before) {
            raise(r, CheckStatus::Fail, "changed while open: " + before + " -> " + localeState());
        }
        plug.close();
    }
    const std::string after = localeState();
    if (after != before) {
        raise(r, CheckStatus::Fail, "changed: " + before + " -> " + after);
    }
    if (r.reason.empty()) {
        r.reason = "unchanged through load, texts, processing, close and unload (" + before + ")";
    }
    return {r};
}

} // namespace quill::check
