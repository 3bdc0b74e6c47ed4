// quill check: both processing entries with the events they send, and switching off and on.

#include "tool/check/check_support.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace quill::check {

// ---- processing and events ----

namespace {

// Each length has a 1 in 10 chance of being 0, a 3 in 10 chance of being 1..32, and a 6 in 10
// chance of being 1..4096, because pick 0 gives zero, picks 1 to 3 give short lengths and picks 4
// to 9 give long ones.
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
    auto& [rng, instance, audit, runner] = session;
    const bool lv2 = instance->format() == PluginFormat::Lv2;
    const bool hasProcess = instance->hasAccumulatingEntry();
    // Anything that is not VST 2 counts as having the replacing entry. For LV2 that entry is
    // run().
    const bool hasReplacing =
        instance->vst2() == nullptr || instance->vst2()->effect().processReplacing != nullptr;
    const char* const replacingName = lv2 ? "run" : "processReplacing";
    const std::vector<std::int32_t> lengths = {0, 1, 64, 128, 256, 512, 1024, 4096};
    const std::vector<std::int32_t> mix = randomMix(rng, 48);
    std::int64_t samples = 0;
    // The 3 rates times 2 entries times 8 lengths give the 48 runs that share the budget. For
    // example, a 120 s budget gives min(5000, 2000) = 2000 ms for each length.
    const double perLength = std::min(5000.0, c.budgetSeconds * 1000.0 / 60.0);
    for (float rate : {44100.0f, 48000.0f, 96000.0f}) {
        for (bool useReplacing : {true, false}) {
            // An entry the plug-in lacks is skipped for every rate.
            if (useReplacing ? !hasReplacing : !hasProcess) {
                continue;
            }
            std::string& problem = runner.problem;
            for (std::int32_t frames : lengths) {
                stage(std::string(useReplacing ? replacingName : "process") + " at " +
                      formatFloat(rate) + " Hz, blocks of " + std::to_string(frames));
                // VST 2 is told each block length; an LV2 instance is made once for each rate,
                // for blocks of up to 4096.
                if (instance->canChangeSetup() || frames == lengths.front()) {
                    // When the setup can change, it is announced for every length, with
                    // max(frames, 1) so a 0-length run announces 1. Otherwise it is announced once
                    // per rate, at the first length (0), for blocks of up to 4096.
                    useSetup(c, instance, runner,
                             {rate, instance->canChangeSetup() ? std::max(frames, 1) : 4096});
                }
                // A quarter of a second at least, and a few blocks.
                const std::int64_t count =
                    frames == 0
                        ? 16
                        : std::max<std::int64_t>(4, static_cast<std::int64_t>(rate / 4) / frames);
                // Heavy plug-ins (convolution with tiny blocks) get 5 s for each length, less
                // when the group's budget is short (48 lengths share it).
                const auto started = Clock::now();
                // The block count is 16 for zero-length blocks, and otherwise max(4,
                // rate/4/frames). For example, 44100 Hz with 64-sample blocks gives 11025/64 = 172
                // blocks, and 4096-sample blocks give 2, raised to 4. The time limit can end the
                // run earlier.
                for (std::int64_t b = 0; b < count && millisecondsSince(started) < perLength; ++b) {
                    runner.run(useReplacing, frames);
                    samples += frames;
                }
                // The first problem is tagged with its rate and length, and the remaining fixed
                // lengths for this rate and entry are skipped. The random mix still runs.
                if (!problem.empty()) {
                    problem += " (at " + formatFloat(rate) + " Hz, blocks of " +
                               std::to_string(frames) + ")";
                    break;
                }
            }
            stage(std::string(useReplacing ? replacingName : "process") + " at " +
                  formatFloat(rate) + " Hz, blocks of random lengths");
            if (instance->canChangeSetup()) {
                // The random mix needs blocks of up to 4096, so that maximum is announced before
                // it.
                useSetup(c, instance, runner, {rate, 4096});
            }
            for (std::int32_t frames : mix) {
                runner.run(useReplacing, frames);
                samples += frames;
            }
            CheckResult& r = useReplacing ? replacing : accumulating;
            // Only the first problem for each entry is raised. Clearing it lets the next rate or
            // entry start without the old text.
            if (!problem.empty() && r.status != CheckStatus::Fail) {
                raise(r, CheckStatus::Fail, problem);
                problem.clear();
            }
        }
    }
    instance->deactivate();
    // An absent entry is marked skipped with a format-specific reason, and a present one gets the
    // summary only if nothing set a reason.
    for (CheckResult* r : {&replacing, &accumulating}) {
        const bool has = r == &replacing ? hasReplacing : hasProcess;
        if (!has) {
            r->status = CheckStatus::Skip;
            r->reason = lv2 ? "LV2 has one processing entry, run(), checked by process-replacing"
                            : "the record has no such entry function";
        } else if (r->reason.empty()) {
            r->reason = std::string(lv2 ? "run() at " : "") +
                        "44100, 48000 and 96000 Hz, blocks of 0, 1, 64, 128, 256, 512, 1024, "
                        "4096 and 48 random lengths: outputs finite, nothing written past the "
                        "block";
        }
    }
    // A plug-in that sent no events is skipped rather than passed, and the block count is given as
    // context.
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
    GroupSession session(c, "switching", {44100.0, 512});
    auto& [rng, instance, audit, runner] = session;
    int cycles = 0;
    stage("switching: off and on");
    const Budget budget(c);
    // Up to 50 on/run/off cycles, each with one 512-sample block.
    for (int i = 0; i < 50 && budget.left(); ++i) {
        instance->activate();
        runner.run(true, 512);
        instance->deactivate();
        ++cycles;
    }
    // Told twice, as some VST 2 hosts do (LV2 forbids it).
    const bool twice = instance->vst2() != nullptr;
    // The doubled activate and deactivate is only done for VST 2.
    if (twice) {
        instance->activate();
        instance->activate();
        runner.run(true, 512);
        instance->deactivate();
        instance->deactivate();
    }
    int changes = 0;
    // The 8 rates times 5 block sizes give the 40 setup changes that the slow message counts
    // against.
    for (float rate :
         {22050.0f, 32000.0f, 44100.0f, 48000.0f, 88200.0f, 96000.0f, 176400.0f, 192000.0f}) {
        for (std::int32_t block : {16, 100, 512, 1024, 8192}) {
            if (!budget.left()) {
                break;
            }
            stage("switching: " + formatFloat(rate) + " Hz, blocks of " + std::to_string(block));
            useSetup(c, instance, runner, {rate, block});
            ++changes;
            // This gives at least a tenth of a second or two blocks. For example, 44100 Hz with
            // 16-sample blocks gives 4410/16 = 275 blocks, and 192000 Hz with 8192-sample blocks
            // gives 2.
            const std::int64_t count =
                std::max<std::int64_t>(2, static_cast<std::int64_t>(rate / 10) / block);
            for (std::int64_t b = 0; b < count; ++b) {
                runner.run(true, block);
            }
            // Half the announced size is used, so 16 becomes 8 and 8192 becomes 4096.
            runner.run(true, block / 2); // a shorter block than announced
            instance->deactivate();
            if (!runner.problem.empty()) {
                raise(r, CheckStatus::Fail,
                      runner.problem + " (after switching to " + formatFloat(rate) +
                          " Hz, blocks of " + std::to_string(block) + ")");
                // The break leaves only the block sizes of this rate. The outer loop goes on to
                // the next rate.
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
        // For VST 2 the summary includes the doubled activation. Other formats describe each setup
        // change as a new instance.
        r.reason = std::to_string(cycles) + " off/on cycles, " +
                   (twice ? "double on and off, and " + std::to_string(changes) +
                                " changes of sample rate (22050..192000 Hz) and block size "
                                "(16..8192) while off"
                          : std::to_string(changes) +
                                " new instances at sample rates of 22050..192000 Hz and block "
                                "lengths of up to 16..8192");
    }
    return {r};
}

} // namespace quill::check
