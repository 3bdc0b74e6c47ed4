// quill check: opening (cold and warm) and open/close cycles with the memory they leave, per
// instance and per library load.

#include "tool/check/check_support.h"
#include "tool/host/module.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

// The sanitizer runtime's own name, present only when a sanitizer is linked.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace quill::check {

// ---- open ----

std::vector<CheckResult> openGroupDied(const std::string& why, const std::string&) {
    CheckResult cold = result("open-cold");
    CheckResult warm = result("open-warm");
    raise(warm, CheckStatus::Fail, "the plug-in " + why);
    if (why.find(" during open-warm") != std::string::npos) {
        // The first load and instance came and went; what open-cold measured was lost with
        // the process.
        cold.reason = "loaded and opened; the group was stopped later, during open-warm";
    } else {
        raise(cold, CheckStatus::Fail, "the plug-in " + why);
    }
    return {cold, warm};
}

std::vector<CheckResult> openGroup(const CheckContext& c) {
    CheckResult cold = result("open-cold");
    CheckResult warm = result("open-warm");
    stage("open-cold: loading and opening");
    auto t0 = Clock::now();
    std::size_t params = 0, programs = 0;
    std::string identity;
    {
        std::unique_ptr<HostedPlugin> plug = openInstance(c);
        const double ms = millisecondsSince(t0);
        params = plug->parameters().size();
        programs = static_cast<std::size_t>(programCount(*plug));
        const bool lv2 = plug->format() == PluginFormat::Lv2;
        const std::string entry = lv2 ? "lv2_descriptor" : plug->vst2()->entrySymbol();
        cold.reason = std::string(lv2 ? "loaded and instantiated in " : "loaded and opened in ") +
                      fixed(ms, 1) + " ms through " + entry + ": " +
                      count(static_cast<long long>(params), parameterWord(*plug)) + ", " +
                      count(static_cast<long long>(programs), lv2 ? "preset" : "program") + ", " +
                      std::to_string(plug->audioInputs()) + " in, " +
                      std::to_string(plug->audioOutputs()) + " out";
        if (Vst2Plugin* v = plug->vst2()) {
            const vst::AEffect& e = v->effect();
            identity = std::to_string(e.uniqueID);
            // Parameter and program counts outside 0..100000 are refused by the load itself.
            if (e.numInputs < 0 || e.numInputs > 1024 || e.numOutputs < 0 || e.numOutputs > 1024) {
                raise(cold, CheckStatus::Fail, "implausible channel counts in the record");
            }
            if (e.dispatcher == nullptr || e.setParameter == nullptr || e.getParameter == nullptr) {
                raise(cold, CheckStatus::Fail, "the record lacks an entry function");
            }
            if ((e.flags & vst::effFlagsCanReplacing) != 0 && e.processReplacing == nullptr) {
                raise(cold, CheckStatus::Fail,
                      "effFlagsCanReplacing is set but processReplacing is null");
            }
            if (e.uniqueID == 0) {
                raise(cold, CheckStatus::Warn, "unique ID is 0; hosts tell plug-ins apart by it");
            }
        }
        const auto closeStart = Clock::now();
        plug.reset();
        cold.notes.push_back(std::string(lv2 ? "cleanup" : "effClose") + " took " +
                             fixed(millisecondsSince(closeStart), 1) + " ms");
    }

    // Warm: loaded again after it was unloaded, and two instances side by side.
    stage("open-warm: two instances");
    t0 = Clock::now();
    std::unique_ptr<HostedPlugin> a = openInstance(c, {44100.0, 512});
    const double againMs = millisecondsSince(t0);
    t0 = Clock::now();
    std::unique_ptr<HostedPlugin> b = openInstance(c, {44100.0, 512});
    const double secondMs = millisecondsSince(t0);
    for (HostedPlugin* p : {a.get(), b.get()}) {
        const std::string id =
            p->vst2() != nullptr ? std::to_string(p->vst2()->effect().uniqueID) : identity;
        if (id != identity || p->parameters().size() != params ||
            static_cast<std::size_t>(programCount(*p)) != programs) {
            raise(warm, CheckStatus::Fail,
                  "a second instance describes itself differently (unique ID, parameter or "
                  "program count)");
        }
    }
    if (a->vst2() != nullptr && &a->vst2()->effect() == &b->vst2()->effect()) {
        raise(warm, CheckStatus::Fail, "two instances share one record");
    }
    // Both instances work at once, and closing one leaves the other working.
    a->activate();
    b->activate();
    EventAudit events;
    BlockRunner ra(*a, events, c.seed), rb(*b, events, c.seed + 1);
    for (int i = 0; i < 8; ++i) {
        ra.run(true, 512);
        rb.run(true, 512);
    }
    b->deactivate();
    b.reset();
    for (int i = 0; i < 8; ++i) {
        ra.run(true, 512);
    }
    a->deactivate();
    if (!ra.problem.empty() || !rb.problem.empty()) {
        raise(warm, CheckStatus::Fail, !ra.problem.empty() ? ra.problem : rb.problem);
    }
    judgeEvents(warm, events);
    if (warm.reason.empty()) {
        warm.reason = "loaded again in " + fixed(againMs, 1) +
                      " ms; a second instance beside it in " + fixed(secondMs, 1) +
                      " ms; both process, and closing one leaves the other working";
    }
    return {cold, warm};
}

// ---- open/close cycles ----

namespace {

struct Usage {
    std::size_t heap = 0; // bytes in use by malloc
    std::size_t rss = 0;  // resident bytes
    int threads = 0;
};

// Bytes in use by malloc: from the sanitizer's allocator when quill runs under one (it
// replaces malloc), otherwise from the C library's.
std::size_t heapInUse() {
    if (__sanitizer_get_current_allocated_bytes != nullptr) {
        return __sanitizer_get_current_allocated_bytes();
    }
    const struct mallinfo2 mi = ::mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

Usage usageNow() {
    Usage u;
    u.heap = heapInUse();
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    u.rss = resident * 4096;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) {
            u.threads = std::atoi(line.c_str() + 8);
        }
    }
    return u;
}

std::string kib(long long bytes) { return fixed(static_cast<double>(bytes) / 1024.0, 1) + " KiB"; }

} // namespace

namespace {

// One run of open/close cycles and the memory it left.
struct Phase {
    int warmUp = 0;
    int done = 0;
    double seconds = 0;
    Usage before, after;
    long long heapGrowth = 0;
    long long rssGrowth = 0;
    long long secondHalf = 0; // heap growth over the second half of the cycles

    long long perCycle() const { return heapGrowth / std::max(done, 1); }
    // Grows with the cycles, in both halves: more than noise of the loader (16 bytes a cycle,
    // 8 KiB at least).
    bool grows() const {
        return heapGrowth > std::max<long long>(8LL * 1024, 16LL * done) && secondHalf > 0;
    }
    // Grows clearly: more than 64 bytes a cycle (16 KiB at least), also in the second half.
    bool growsClearly() const {
        return grows() && heapGrowth > std::max<long long>(16LL * 1024, 64LL * done) &&
               secondHalf > heapGrowth / 8;
    }
};

// Cycles of load (when the library is not kept loaded anyway), effOpen (LV2: instantiate), the
// name, effClose (cleanup) and unload, as many of `cycles` as fit in `budget`, after a few warm-up
// cycles.
Phase runPhase(const CheckContext& c, const std::string& what, const Budget& budget) {
    Phase p;
    int cycleNumber = 0;
    auto cycle = [&] {
        stage("open-close-cycles: " + what + ", cycle " + std::to_string(++cycleNumber));
        std::unique_ptr<HostedPlugin> plug = openInstance(c);
        plug->name();
        plug.reset();
        progress();
    };
    const int warmUp = std::clamp(c.cycles / 10, 1, 50);
    for (; p.warmUp < warmUp && budget.elapsed() < budget.seconds() / 10; ++p.warmUp) {
        cycle();
    }
    // Made before the first count: its own memory is not the plug-in's.
    std::vector<std::size_t> heapAfter; // heap in use after each cycle
    heapAfter.reserve(static_cast<std::size_t>(c.cycles));
    ::malloc_trim(0);
    p.before = usageNow();
    const auto t0 = Clock::now();
    for (; p.done < c.cycles && budget.left(); ++p.done) {
        cycle();
        heapAfter.push_back(heapInUse());
    }
    p.seconds = millisecondsSince(t0) / 1000.0;
    ::malloc_trim(0);
    p.after = usageNow();
    const std::size_t halfHeap =
        heapAfter.empty() ? p.before.heap : heapAfter[heapAfter.size() / 2];
    p.heapGrowth = static_cast<long long>(p.after.heap) - static_cast<long long>(p.before.heap);
    p.rssGrowth = static_cast<long long>(p.after.rss) - static_cast<long long>(p.before.rss);
    p.secondHalf = static_cast<long long>(p.after.heap) - static_cast<long long>(halfHeap);
    return p;
}

std::string signedKib(long long bytes) {
    std::string text = bytes >= 0 ? "+" : "";
    text += kib(bytes);
    return text;
}

std::string phaseNote(const std::string& what, const Phase& p) {
    return what + ": " + std::to_string(p.done) + " cycles in " + fixed(p.seconds, 2) +
           " s after " + std::to_string(p.warmUp) + " warm-up cycles; heap " +
           kib(static_cast<long long>(p.before.heap)) + " -> " +
           kib(static_cast<long long>(p.after.heap)) + " (" + std::to_string(p.perCycle()) +
           " bytes a cycle), resident " + signedKib(p.rssGrowth) + ", threads " +
           std::to_string(p.before.threads) + " -> " + std::to_string(p.after.threads);
}

} // namespace

// Two runs of cycles tell a leak per instance from one per library load: one with the library
// kept loaded (a Module holds it, so each cycle only makes and closes an instance), one with a
// load and an unload in every cycle.
std::vector<CheckResult> cyclesGroup(const CheckContext& c) {
    CheckResult r = result("open-close-cycles");
    // Slow plug-ins (hundreds of milliseconds a load) get as many cycles as fit in the budget,
    // half of it for each run; the verdict is per cycle.
    const double share = std::min(c.quick ? 60.0 : 150.0, c.budgetSeconds * 0.9) /
                         std::max(c.budgetSeconds, 1e-3) / 2;
    Phase kept;
    {
        Module keep(openInstance(c)->libraryPath());
        kept = runPhase(c, "library kept loaded", Budget(c, share));
    }
    const Phase loads = runPhase(c, "a load per cycle", Budget(c, share));
    const bool lv2 = c.plugin.format == PluginFormat::Lv2;
    r.reason = std::to_string(kept.done) +
               (lv2 ? " cycles of instantiate, cleanup" : " cycles of effOpen, effClose") +
               " with the library kept loaded (heap " + signedKib(kept.heapGrowth) + ") and " +
               std::to_string(loads.done) + " with a load and an unload each (heap " +
               signedKib(loads.heapGrowth) + ", resident " + signedKib(loads.rssGrowth) + ")";
    r.notes.push_back(phaseNote("library kept loaded", kept));
    r.notes.push_back(phaseNote("a load per cycle", loads));
    // What a load leaks beyond its instance.
    const long long perLoad = loads.perCycle() - kept.perCycle();
    if (loads.grows() && perLoad > 64 && !kept.growsClearly()) {
        raise(r, CheckStatus::Warn,
              "memory grows with each library load, not with each instance: " +
                  std::to_string(perLoad) + " bytes a load (heap " + signedKib(loads.heapGrowth) +
                  " over " + std::to_string(loads.done) + " loads; " +
                  std::to_string(kept.perCycle()) +
                  " bytes an instance with the library kept "
                  "loaded)");
    }
    const std::string instanceGrowth = "heap " + signedKib(kept.heapGrowth) + " over " +
                                       std::to_string(kept.done) + " instances (" +
                                       std::to_string(kept.perCycle()) + " bytes an instance)";
    if (kept.growsClearly()) {
        raise(r, CheckStatus::Fail, "memory grows with each instance: " + instanceGrowth);
    } else if (kept.grows()) {
        raise(r, CheckStatus::Warn, "memory grows a little with each instance: " + instanceGrowth);
    }
    // Under a sanitizer resident memory holds its quarantine and shadow: not the plug-in's.
    const bool sanitizer = __sanitizer_get_current_allocated_bytes != nullptr;
    auto rssLimit = [](const Phase& p) { return std::max<long long>(8LL << 20, 4096LL * p.done); };
    if (!sanitizer && kept.rssGrowth > rssLimit(kept)) {
        raise(r, CheckStatus::Fail,
              "resident memory grows with each instance: " + signedKib(kept.rssGrowth));
    }
    if (!sanitizer && loads.rssGrowth > rssLimit(loads)) {
        raise(r, CheckStatus::Warn,
              "resident memory grows with each library load: " + signedKib(loads.rssGrowth) +
                  " over " + std::to_string(loads.done) + " loads");
    }
    if (loads.after.threads > loads.before.threads) {
        raise(r, CheckStatus::Fail,
              "threads left running after unload: " + std::to_string(loads.before.threads) +
                  " -> " + std::to_string(loads.after.threads));
    }
    for (const Phase* p : {&std::as_const(kept), &loads}) {
        if (p->done < c.cycles) {
            slow(r, "only " + std::to_string(p->done) + " of " + std::to_string(c.cycles) +
                        " cycles " +
                        (p == &kept ? "with the library kept loaded" : "with a load each") +
                        " fit in " + fixed(c.budgetSeconds * share, 0) + " s (" +
                        fixed(p->seconds * 1000.0 / std::max(p->done, 1), 0) + " ms a cycle)");
        }
    }
    return {r};
}

} // namespace quill::check
