/*
 * Supplies the host side the benchmarks call through pointers: a callback giving quill's host
 * answers and counting delivered event lists, an inert record, and a reference note loop.
 */
#include "bench/host_stub.h"

#include "tool/host/host_answers.h"

#include <cmath>

extern "C" {

std::uint64_t quill_bench_event_lists = 0;

std::intptr_t quill_bench_host(bench::Effect*, std::int32_t opcode, std::int32_t, std::intptr_t,
                               void* ptr, float) {
    // Built on the first call only; the language runs this initialisation once even if threads
    // race to it.
    static const quill::HostAnswerState state = [] {
        quill::HostAnswerState answers;
        answers.onEvents = [](void*, const quill::vst::VstEvents&) { ++quill_bench_event_lists; };
        return answers;
    }();
    return quill::answerHostRequest(state, opcode, ptr);
}

void quill_bench_empty_process(bench::Effect*, float**, float**, std::int32_t) {}
}

namespace bench {
namespace {

// Starts at 1 in each thread, so every thread repeats one draw sequence.
thread_local std::uint32_t referenceState = 1;

Effect emptyEffect = [] {
    Effect effect{};
    effect.magic = kMagic;
    effect.processReplacing = quill_bench_empty_process;
    effect.process = quill_bench_empty_process;
    return effect;
}();

} // namespace

double referenceRandomFactor() noexcept {
    // Unsigned wrap keeps the step modulo 2^32; from 1 the state becomes 2745024, giving k = 41.
    referenceState = referenceState * 214013u + 2531011u;
    const int k = static_cast<int>((referenceState >> 16) & 0x7FFFu);
    // k spans 0..32767, so the factor lies between exp(-1), about 0.368, and 1.
    return std::exp(-(k / 32767.0));
}

Effect* emptyRecord() noexcept { return &emptyEffect; }

double referenceNotes(Effect* effect, audioMasterCallback host, std::int32_t notes) noexcept {
    VstMidiEvent event{};
    VstEvents list{1, 0, {reinterpret_cast<VstEvent*>(&event), nullptr}};
    double sum = 0.0;
    for (std::int32_t n = 0; n < notes; ++n) {
        // Through quill_bench_host, each of these two calls counts as one event list.
        host(effect, audioMasterProcessEvents, 0, 0, &list, 0.0f);
        sum += referenceRandomFactor();
        host(effect, audioMasterProcessEvents, 0, 0, &list, 0.0f);
        sum += referenceRandomFactor();
    }
    return sum;
}

} // namespace bench
