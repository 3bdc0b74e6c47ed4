// quill check: opening (cold and warm) and open/close cycles with the memory they leave.

#include "tool/check/check_support.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace quill::check {

// ---- open ----

std::vector<CheckResult> openGroup(const CheckContext& c) {
    CheckResult cold = result("open-cold");
    CheckResult warm = result("open-warm");
    stage("open-cold: loading and opening");
    auto t0 = Clock::now();
    int32_t uid = 0, params = 0, programs = 0;
    {
        Plugin plug = openPlugin(c.path);
        const double ms = millisecondsSince(t0);
        const vst::AEffect& e = plug.effect();
        uid = e.uniqueID;
        params = e.numParams;
        programs = e.numPrograms;
        cold.reason = "loaded and opened in " + fixed(ms, 1) + " ms through " + plug.entrySymbol() +
                      ": " + count(e.numParams, "parameter") + ", " +
                      count(e.numPrograms, "program") + ", " + std::to_string(e.numInputs) +
                      " in, " + std::to_string(e.numOutputs) + " out";
        if (e.numParams < 0 || e.numParams > 100000 || e.numPrograms < 0 || e.numPrograms > 100000)
            raise(cold, CheckStatus::Fail, "implausible counts in the record");
        if (e.numInputs < 0 || e.numInputs > 1024 || e.numOutputs < 0 || e.numOutputs > 1024)
            raise(cold, CheckStatus::Fail, "implausible channel counts in the record");
        if (e.dispatcher == nullptr || e.setParameter == nullptr || e.getParameter == nullptr)
            raise(cold, CheckStatus::Fail, "the record lacks an entry function");
        if ((e.flags & vst::effFlagsCanReplacing) != 0 && e.processReplacing == nullptr)
            raise(cold, CheckStatus::Fail,
                  "effFlagsCanReplacing is set but processReplacing is null");
        if (e.uniqueID == 0)
            raise(cold, CheckStatus::Warn, "unique ID is 0; hosts tell plug-ins apart by it");
        const auto closeStart = Clock::now();
        plug.close();
        cold.notes.push_back("effClose took " + fixed(millisecondsSince(closeStart), 1) + " ms");
    }

    // Warm: loaded again after it was unloaded, and two instances side by side.
    stage("open-warm: two instances");
    t0 = Clock::now();
    Plugin a = openPlugin(c.path);
    const double againMs = millisecondsSince(t0);
    t0 = Clock::now();
    Plugin b = openPlugin(c.path);
    const double secondMs = millisecondsSince(t0);
    for (const Plugin* p : {&a, &b}) {
        const vst::AEffect& e = p->effect();
        if (e.uniqueID != uid || e.numParams != params || e.numPrograms != programs)
            raise(warm, CheckStatus::Fail,
                  "a second instance describes itself differently (unique ID, parameter or "
                  "program count)");
    }
    if (a.effectPointer() == b.effectPointer())
        raise(warm, CheckStatus::Fail, "two instances share one record");
    // Both instances work at once, and closing one leaves the other working.
    for (Plugin* p : {&a, &b}) {
        p->setSampleRate(44100.0f);
        p->setBlockSize(512);
        p->resume();
    }
    EventAudit events;
    BlockRunner ra(a, events, c.seed), rb(b, events, c.seed + 1);
    for (int i = 0; i < 8; ++i) {
        ra.run(true, 512);
        rb.run(true, 512);
    }
    b.suspend();
    b.close();
    for (int i = 0; i < 8; ++i)
        ra.run(true, 512);
    a.suspend();
    if (!ra.problem.empty() || !rb.problem.empty())
        raise(warm, CheckStatus::Fail, !ra.problem.empty() ? ra.problem : rb.problem);
    judgeEvents(warm, events);
    if (warm.reason.empty())
        warm.reason = "loaded again in " + fixed(againMs, 1) +
                      " ms; a second instance beside it in " + fixed(secondMs, 1) +
                      " ms; both process, and closing one leaves the other working";
    return {cold, warm};
}

// ---- open/close cycles ----

namespace {

struct Usage {
    size_t heap = 0; // bytes in use by malloc
    size_t rss = 0;  // resident bytes
    int threads = 0;
};

// Bytes in use by malloc: from the sanitizer's allocator when quill runs under one (it
// replaces malloc), otherwise from the C library's.
size_t heapInUse() {
    if (__sanitizer_get_current_allocated_bytes != nullptr)
        return __sanitizer_get_current_allocated_bytes();
    const struct mallinfo2 mi = ::mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

Usage usageNow() {
    Usage u;
    u.heap = heapInUse();
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    u.rss = resident * 4096;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0)
            u.threads = std::atoi(line.c_str() + 8);
    return u;
}

std::string kib(long long bytes) {
    return fixed(static_cast<double>(bytes) / 1024.0, 1) + " KiB";
}

} // namespace

std::vector<CheckResult> cyclesGroup(const CheckContext& c) {
    CheckResult r = result("open-close-cycles");
    int cycleNumber = 0;
    auto cycle = [&] {
        stage("open-close-cycles: cycle " + std::to_string(++cycleNumber));
        Plugin plug = openPlugin(c.path);
        plug.text(vst::effGetEffectName);
        plug.close();
        progress();
    };
    // Slow plug-ins (hundreds of milliseconds a load) get as many cycles as fit in the
    // budget; the verdict is per cycle.
    const double budget = std::min(c.quick ? 60.0 : 150.0, c.budgetSeconds * 0.9);
    const auto start = Clock::now();
    const int warmUp = std::clamp(c.cycles / 10, 1, 50);
    for (int i = 0; i < warmUp && millisecondsSince(start) < budget * 100.0; ++i)
        cycle();
    ::malloc_trim(0);
    const Usage before = usageNow();
    const auto t0 = Clock::now();
    std::vector<size_t> heapAfter; // heap in use after each cycle
    heapAfter.reserve(static_cast<size_t>(c.cycles));
    int done = 0;
    for (; done < c.cycles && millisecondsSince(t0) < budget * 1000.0; ++done) {
        cycle();
        heapAfter.push_back(heapInUse());
    }
    const double seconds = millisecondsSince(t0) / 1000.0;
    ::malloc_trim(0);
    const Usage after = usageNow();
    const size_t halfHeap = heapAfter.empty() ? before.heap : heapAfter[heapAfter.size() / 2];
    const long long heapGrowth =
        static_cast<long long>(after.heap) - static_cast<long long>(before.heap);
    const long long rssGrowth =
        static_cast<long long>(after.rss) - static_cast<long long>(before.rss);
    const long long secondHalf =
        static_cast<long long>(after.heap) - static_cast<long long>(halfHeap);
    r.reason = std::to_string(done) + " cycles of load, effOpen, effClose, unload in " +
               fixed(seconds, 2) + " s; heap " + (heapGrowth >= 0 ? "+" : "") + kib(heapGrowth) +
               ", resident " + (rssGrowth >= 0 ? "+" : "") + kib(rssGrowth) + " after " +
               std::to_string(warmUp) + " warm-up cycles";
    if (done < c.cycles)
        r.notes.push_back("only " + std::to_string(done) + " of " + std::to_string(c.cycles) +
                          " cycles fit in " + fixed(budget, 0) + " s (" +
                          fixed(seconds * 1000.0 / std::max(done, 1), 0) + " ms a cycle)");
    r.notes.push_back("heap in use " + kib(static_cast<long long>(before.heap)) + " -> " +
                      kib(static_cast<long long>(after.heap)) + ", resident " +
                      kib(static_cast<long long>(before.rss)) + " -> " +
                      kib(static_cast<long long>(after.rss)) + ", threads " +
                      std::to_string(before.threads) + " -> " + std::to_string(after.threads));
    // A leak grows with the cycles, in both halves. Up to 16 bytes a cycle (8 KiB at
    // least) is noise of the loader; up to 64 a warning; more fails.
    const long long perCycle = heapGrowth / std::max(done, 1);
    const std::string growth = "heap +" + kib(heapGrowth) + " over " + std::to_string(done) +
                               " cycles (" + std::to_string(perCycle) + " bytes a cycle)";
    if (heapGrowth > std::max<long long>(8 * 1024, 16LL * done) && secondHalf > 0) {
        if (heapGrowth > std::max<long long>(16 * 1024, 64LL * done) && secondHalf > heapGrowth / 8)
            raise(r, CheckStatus::Fail, "memory grows: " + growth);
        else
            raise(r, CheckStatus::Warn, "memory grows a little: " + growth);
    }
    // Under a sanitizer resident memory holds its quarantine and shadow: not the plug-in's.
    const bool sanitizer = __sanitizer_get_current_allocated_bytes != nullptr;
    const long long rssLimit = std::max<long long>(8LL << 20, 4096LL * done);
    if (rssGrowth > rssLimit && !sanitizer)
        raise(r, CheckStatus::Fail, "resident memory grows by " + kib(rssGrowth));
    if (after.threads > before.threads)
        raise(r, CheckStatus::Fail,
              "threads left running after unload: " + std::to_string(before.threads) + " -> " +
                  std::to_string(after.threads));
    return {r};
}

} // namespace quill::check
