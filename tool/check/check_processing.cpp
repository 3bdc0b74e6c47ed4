// quill check: both processing entries with the events they send, and switching off and on.

#include "tool/check/check_support.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace quill::check {

// ---- processing and events ----

namespace {

std::vector<std::int32_t> randomMix(Rng& rng, int count) {
    std::vector<std::int32_t> out;
    for (int i = 0; i < count; ++i) {
        const int pick = rng.range(0, 9);
        out.push_back(pick == 0 ? 0 : pick < 4 ? rng.range(1, 32) : rng.range(1, 4096));
    }
    return out;
}

} // namespace

std::vector<CheckResult> processingGroup(const CheckContext& c) {
    CheckResult replacing = result("process-replacing");
    CheckResult accumulating = result("process");
    CheckResult events = result("events");
    GroupSession session(c, "processing");
    auto& [rng, plug, audit, runner] = session;
    const bool hasProcess = plug.effect().process != nullptr;
    const bool hasReplacing = plug.effect().processReplacing != nullptr;
    const std::vector<std::int32_t> lengths = {0, 1, 64, 128, 256, 512, 1024, 4096};
    const std::vector<std::int32_t> mix = randomMix(rng, 48);
    std::int64_t samples = 0;
    const double perLength = std::min(5000.0, c.budgetSeconds * 1000.0 / 60.0);
    for (float rate : {44100.0f, 48000.0f, 96000.0f}) {
        for (bool useReplacing : {true, false}) {
            if (useReplacing ? !hasReplacing : !hasProcess) {
                continue;
            }
            std::string& problem = runner.problem;
            for (std::int32_t frames : lengths) {
                stage(std::string(useReplacing ? "processReplacing" : "process") + " at " +
                      formatFloat(rate) + " Hz, blocks of " + std::to_string(frames));
                plug.suspend();
                plug.setSampleRate(rate);
                plug.setBlockSize(std::max(frames, 1));
                plug.resume();
                // A quarter of a second at least, and a few blocks.
                const std::int64_t count =
                    frames == 0
                        ? 16
                        : std::max<std::int64_t>(4, static_cast<std::int64_t>(rate / 4) / frames);
                // Heavy plug-ins (convolution with tiny blocks) get 5 s for each length, less
                // when the group's budget is short (48 lengths share it).
                const auto started = Clock::now();
                for (std::int64_t b = 0; b < count && millisecondsSince(started) < perLength; ++b) {
                    runner.run(useReplacing, frames);
                    samples += frames;
                }
                if (!problem.empty()) {
                    problem += " (at " + formatFloat(rate) + " Hz, blocks of " +
                               std::to_string(frames) + ")";
                    break;
                }
            }
            stage(std::string(useReplacing ? "processReplacing" : "process") + " at " +
                  formatFloat(rate) + " Hz, blocks of random lengths");
            plug.suspend();
            plug.setBlockSize(4096);
            plug.resume();
            for (std::int32_t frames : mix) {
                runner.run(useReplacing, frames);
                samples += frames;
            }
            CheckResult& r = useReplacing ? replacing : accumulating;
            if (!problem.empty() && r.status != CheckStatus::Fail) {
                raise(r, CheckStatus::Fail, problem);
                problem.clear();
            }
        }
    }
    plug.suspend();
    for (CheckResult* r : {&replacing, &accumulating}) {
        const bool has = r == &replacing ? hasReplacing : hasProcess;
        if (!has) {
            r->status = CheckStatus::Skip;
            r->reason = "the record has no such entry function";
        } else if (r->reason.empty()) {
            r->reason = "44100, 48000 and 96000 Hz, blocks of 0, 1, 64, 128, 256, 512, 1024, "
                        "4096 and 48 random lengths: outputs finite, nothing written past the "
                        "block";
        }
    }
    if (audit.total() == 0) {
        events.status = CheckStatus::Skip;
        events.reason = "sent no events in " + std::to_string(runner.blocks) + " blocks";
    } else {
        judgeEvents(events, audit);
        if (events.reason.empty()) {
            events.reason = std::to_string(audit.total()) + " events in " +
                            std::to_string(runner.blocks) + " blocks (" + std::to_string(samples) +
                            " samples): all inside processing, offsets 0..N-1 in order, "
                            "well-formed MIDI";
        }
    }
    return {replacing, accumulating, events};
}

// ---- switching off and on ----

std::vector<CheckResult> switchingGroup(const CheckContext& c) {
    CheckResult r = result("switching");
    GroupSession session(c, "switching");
    auto& [rng, plug, audit, runner] = session;
    plug.setSampleRate(44100.0f);
    plug.setBlockSize(512);
    int cycles = 0;
    stage("switching: off and on");
    const Budget budget(c);
    for (int i = 0; i < 50 && budget.left(); ++i) {
        plug.resume();
        runner.run(true, 512);
        plug.suspend();
        ++cycles;
    }
    // Told twice, as some hosts do.
    plug.resume();
    plug.resume();
    runner.run(true, 512);
    plug.suspend();
    plug.suspend();
    int changes = 0;
    for (float rate :
         {22050.0f, 32000.0f, 44100.0f, 48000.0f, 88200.0f, 96000.0f, 176400.0f, 192000.0f}) {
        for (std::int32_t block : {16, 100, 512, 1024, 8192}) {
            if (!budget.left()) {
                break;
            }
            stage("switching: " + formatFloat(rate) + " Hz, blocks of " + std::to_string(block));
            plug.setSampleRate(rate);
            plug.setBlockSize(block);
            plug.resume();
            ++changes;
            const std::int64_t count =
                std::max<std::int64_t>(2, static_cast<std::int64_t>(rate / 10) / block);
            for (std::int64_t b = 0; b < count; ++b) {
                runner.run(true, block);
            }
            runner.run(true, block / 2); // a shorter block than announced
            plug.suspend();
            if (!runner.problem.empty()) {
                raise(r, CheckStatus::Fail,
                      runner.problem + " (after switching to " + formatFloat(rate) +
                          " Hz, blocks of " + std::to_string(block) + ")");
                break;
            }
        }
    }
    judgeEvents(r, audit);
    if (cycles < 50 || changes < 40) {
        slow(r, std::to_string(cycles) + " of 50 off/on cycles and " + std::to_string(changes) +
                    " of 40 changes of rate and block size in " + fixed(budget.elapsed(), 1) +
                    " s");
    }
    if (r.reason.empty()) {
        r.reason = std::to_string(cycles) + " off/on cycles, double on and off, and " +
                   std::to_string(changes) +
                   " changes of sample rate (22050..192000 Hz) and block size (16..8192) "
                   "while off";
    }
    return {r};
}

} // namespace quill::check
