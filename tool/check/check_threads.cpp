// quill check: calls from several threads at once, and the process locale the plug-in leaves.

#include "tool/check/check_support.h"

#include <locale.h>

#include <memory>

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

namespace {

// VST 2: one thread processes while another sets parameters and reads every text, as a host's
// user interface does.
void vst2Threads(const CheckContext& c, Vst2Plugin& plug, CheckResult& r, std::string& summary) {
    // Draws from a random stream named for this check, seeded from `c.seed`.
    Rng rng(c.seed, "thread-safety");
    const int n = paramCount(plug);
    const int m = programCount(plug);
    // The plug-in is activated before the audio thread starts and deactivated only after that
    // thread is joined, so processing never overlaps deactivation.
    plug.activate();
    EventAudit audit;
    stage("thread-safety: processing on one thread, parameters and texts on another");
    std::atomic<bool> stop{false};
    std::string audioProblem;
    std::int64_t blocks = 0;
    // The thread writes `blocks` and `audioProblem` only after it leaves its loop; the join below
    // makes them safe to read.
    std::thread audio([&] {
        BlockRunner runner(plug, audit, c.seed);
        // A relaxed load is enough here: the flag only ends the loop, and results are handed over
        // through the join.
        while (!stop.load(std::memory_order_relaxed)) {
            runner.run(true, 64);
        }
        blocks = runner.blocks;
        audioProblem = runner.problem;
    });
    // The run lasts `threadSeconds`, but never more than half the total budget.
    const double seconds = std::min(c.threadSeconds, c.budgetSeconds / 2);
    const auto end =
        Clock::now() + std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
    std::int64_t sets = 0, texts = 0;
    TextAudit displays(textKind(Text::ParamDisplay)), names(textKind(Text::ParamName)),
        labels(textKind(Text::ParamLabel)), programs(textKind(Text::ProgramName));
    // Each round sets a random parameter, reads it back, and reads its three texts; the current
    // program's name is read too when there are programs.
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
        // With no parameters and no programs, the short sleep keeps the loop from spinning while
        // the audio thread runs.
        if (n == 0 && m == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    stop = true;
    audio.join();
    plug.deactivate();
    // Only texts that break a buffer count here; their lengths are parameter-texts' business.
    CheckResult textResult = result("texts");
    for (const TextAudit* a : {&displays, &names, &labels, &programs}) {
        a->judge(textResult);
    }
    if (textResult.status == CheckStatus::Fail) {
        raise(r, CheckStatus::Fail, textResult.reason);
        for (const std::string& note : textResult.notes) {
            // Keeps only notes that begin with "FAIL".
            if (note.rfind("FAIL", 0) == 0) {
                r.notes.push_back(note);
            }
        }
    }
    if (!audioProblem.empty()) {
        raise(r, CheckStatus::Fail, audioProblem);
    }
    judgeEvents(r, audit);
    summary = fixed(seconds, 1) + " s: " + std::to_string(blocks) +
              " blocks on one thread while another made " + std::to_string(sets) +
              " parameter changes and read " + std::to_string(texts) + " texts";
}

// LV2's threading classes: run() of two instances on two threads at once (the audio class of
// different instances), while a third thread makes, switches on, runs, switches off and cleans
// up further instances (the instantiation class of other instances).
void lv2Threads(const CheckContext& c, std::unique_ptr<HostedPlugin> first, CheckResult& r,
                std::string& summary) {
    // `first` arrives already open; `second` is opened with the same rate and block size.
    std::unique_ptr<HostedPlugin> second = openInstance(c, {44100.0, 64});
    stage("thread-safety: two instances running at once while a third is made and cleaned up");
    EventAudit auditA, auditB;
    std::atomic<bool> stop{false};
    std::string problems[2];
    std::int64_t blocks[2] = {0, 0};
    // Each thread gets its own runner, seeded `c.seed + k`, and writes only its own slot k. `k` is
    // captured by value because the thread outlives this lambda's call.
    const auto runOn = [&](HostedPlugin& plug, EventAudit& audit, int k) {
        return std::thread([&, k] {
            BlockRunner runner(plug, audit, c.seed + static_cast<std::uint64_t>(k));
            while (!stop.load(std::memory_order_relaxed)) {
                runner.run(true, 64);
            }
            blocks[k] = runner.blocks;
            problems[k] = runner.problem;
        });
    };
    first->activate();
    second->activate();
    std::thread a = runOn(*first, auditA, 0);
    std::thread b = runOn(*second, auditB, 1);
    const double seconds = std::min(c.threadSeconds, c.budgetSeconds / 2);
    const auto end =
        Clock::now() + std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
    std::int64_t made = 0;
    EventAudit auditC;
    std::string churnProblem;
    // Each round opens, activates, runs four blocks, deactivates and destroys a third instance,
    // all while the two threads keep running. Every round uses the same seed, and only the first
    // round's problem is kept.
    while (Clock::now() < end) {
        std::unique_ptr<HostedPlugin> third = openInstance(c, {44100.0, 64});
        third->activate();
        BlockRunner runner(*third, auditC, c.seed + 2);
        for (int k = 0; k < 4; ++k) {
            runner.run(true, 64);
        }
        third->deactivate();
        third.reset();
        if (churnProblem.empty()) {
            churnProblem = runner.problem;
        }
        ++made;
    }
    // Both threads are stopped and joined before their instances are deactivated.
    stop = true;
    a.join();
    b.join();
    first->deactivate();
    second->deactivate();
    for (const std::string& p : {problems[0], problems[1], churnProblem}) {
        if (!p.empty()) {
            raise(r, CheckStatus::Fail, p);
        }
    }
    judgeEvents(r, auditA);
    judgeEvents(r, auditB);
    judgeEvents(r, auditC);
    summary = fixed(seconds, 1) + " s: " + std::to_string(blocks[0]) + " and " +
              std::to_string(blocks[1]) + " blocks of two instances on two threads at once while " +
              "a third made, ran and cleaned up " + std::to_string(made) + " more";
}

} // namespace

// Opens one instance at 44100 Hz with 64-frame blocks. The LV2 path takes ownership of it. The
// summary becomes the reason when nothing was raised; otherwise it is added as a note.
std::vector<CheckResult> threadsGroup(const CheckContext& c) {
    CheckResult r = result("thread-safety");
    std::unique_ptr<HostedPlugin> plug = openInstance(c, {44100.0, 64});
    std::string summary;
    if (Vst2Plugin* v = plug->vst2()) {
        vst2Threads(c, *v, r, summary);
    } else {
        lv2Threads(c, std::move(plug), r, summary);
    }
    if (r.reason.empty()) {
        r.reason = summary;
    } else {
        r.notes.push_back(summary);
    }
    return {r};
}

// ---- locale ----

namespace {

// Captures the process locale names, the decimal point, and whether the calling thread has its own
// locale as one string. The string is compared as a whole before and after.
std::string localeState() {
    const char* all = std::setlocale(LC_ALL, nullptr);
    const char* numeric = std::setlocale(LC_NUMERIC, nullptr);
    const lconv* lc = std::localeconv();
    std::string s = std::string("LC_ALL=") + (all ? all : "(null)") +
                    " LC_NUMERIC=" + (numeric ? numeric : "(null)") + " decimal point " +
                    quoted(lc && lc->decimal_point ? lc->decimal_point : "");
    // `uselocale(nullptr)` only queries; anything other than the global locale means this thread
    // has set its own.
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
        std::unique_ptr<HostedPlugin> plug = openInstance(c, {48000.0, 256});
        const int n = paramCount(*plug);
        for (int i = 0; i < n; ++i) {
            // All answers are discarded; the calls only run the plug-in's text code, which may
            // format numbers.
            plug->parameterText(static_cast<std::size_t>(i));
            if (Vst2Plugin* v = plug->vst2()) {
                v->text(vst::effGetParamName, i);
                v->text(vst::effGetParamLabel, i);
            }
        }
        plug->name();
        if (Vst2Plugin* v = plug->vst2()) {
            v->text(vst::effGetProgramName);
        }
        plug->activate();
        AudioBuffers audio(plug->audioInputs(), plug->audioOutputs(), c.seed);
        // 64 blocks of 256 frames each.
        for (int b = 0; b < 64; ++b) {
            audio.prepare(256);
            plug->process({audio.inputs(), audio.outputs(), 256, {}, false});
        }
        plug->deactivate();
        // The locale is checked once while the plug-in is still open, and again after it is
        // destroyed below, so a change made on close or unload is caught too.
        if (localeState() != before) {
            raise(r, CheckStatus::Fail, "changed while open: " + before + " -> " + localeState());
        }
        plug.reset();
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
