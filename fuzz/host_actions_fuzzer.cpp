// Fuzzes the plug-in the way a careless host drives it: each input is decoded into a sequence of
// host actions on up to four instances, made through the entry point's steps. The host callback
// checks every request the plug-in makes; any malformed event, an event outside processing or an
// unexpected request aborts, as do a broken parameter pair, a text written past 64 bytes, or an
// entry point answer that contradicts the version the host gave.
#include "host/entry.h"
#include "plug/random_note_plug.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using quill::AEffect;
using quill::VstIntPtr;

// Cap on instances alive at once; action 0 makes a new one only while fewer than this many are
// live, and otherwise spends its byte doing nothing.
constexpr std::size_t kMaxInstances = 4;
// Longest block a single action asks for. The block routine's cost follows the notes it sends
// (at least 10 samples apart), so this bounds one action to a few thousand events.
constexpr std::int32_t kMaxBlock = 1 << 16;
// Size of the zeroed buffer handed with a pointer argument, and the part no answer may reach.
constexpr std::size_t kBufferSize = 4096;
// Bytes an answer may write into the buffer; after any call whose pointer does not carry input
// text, dispatchAny requires bytes 64 to 4095 still to be zero.
constexpr std::size_t kLongestText = 64;

// Prints the check and its detail value to stderr, then aborts, so the fuzzer records the input as
// a crash; it never returns.
void fail(const char* what, long long detail = 0) {
    std::fprintf(stderr, "host check failed: %s (%lld)\n", what, detail);
    std::abort();
}

// What the host callback knows: the block in progress, and its answer to the version query.
struct HostState {
    // Instance whose block is in progress, null between blocks; processBlock sets and clears it,
    // and the callback uses it to reject events outside processing and MIDI requests during it.
    const AEffect* processing = nullptr;
    // Length of the block in progress; an event's offset must lie in 0 to blockLength - 1, so a
    // block of length 0 or below admits no event at all.
    std::int32_t blockLength = 0;
    // Offset of the previous event in this block, reset to 0 per block; offsets may repeat but
    // never go back, so 3, 3, 7 passes and 7, 3 aborts.
    std::int32_t lastOffset = 0;
    // create overwrites this before every entry-point call, so 2400 is only the value before the
    // first one.
    VstIntPtr versionAnswer = 2400;
    // Returned for every ProcessEvents request; the last action sets it to any 8-bit value, so the
    // plug-in also meets zero and negative answers.
    VstIntPtr eventsAnswer = 1;
};

// Global because the callback receives no context of its own; reset at the start of each input so
// nothing carries over between runs.
HostState host;

// One ProcessEvents request must come from the instance being processed and carry exactly one
// note-on with zeroed unused fields, at an offset inside the block and not before the previous
// one.
void checkEvents(const AEffect* effect, const void* ptr) {
    if (host.processing == nullptr) {
        fail("event sent outside processing");
    }
    if (effect != host.processing) {
        fail("event sent with another instance's record");
    }
    if (ptr == nullptr) {
        fail("null event list");
    }
    const auto* events = static_cast<const quill::VstEvents*>(ptr);
    if (events->numEvents != 1) {
        fail("event list does not hold exactly one event", events->numEvents);
    }
    // Read only after the count check, so events[0] is the single entry.
    const auto* event = reinterpret_cast<const quill::VstMidiEvent*>(events->events[0]);
    if (event == nullptr) {
        fail("null event in list");
    }
    // Both the type tag and a byte size of exactly 24 are required.
    if (event->type != quill::kVstMidiType || event->byteSize != 24) {
        fail("not a MIDI event record", event->type);
    }
    if (event->deltaFrames < 0 || event->deltaFrames >= host.blockLength) {
        fail("event offset outside its block", event->deltaFrames);
    }
    if (event->deltaFrames < host.lastOffset) {
        fail("events out of order", event->deltaFrames);
    }
    // Advanced only once the event passes, so the next event of the same block is compared against
    // this one.
    host.lastOffset = event->deltaFrames;
    const auto status = static_cast<std::uint8_t>(event->midiData[0]);
    const auto key = static_cast<std::uint8_t>(event->midiData[1]);
    const auto velocity = static_cast<std::uint8_t>(event->midiData[2]);
    if (status != 0x90) {
        fail("status is not a note-on on channel 1", status);
    }
    if (key >= 0x80 || velocity >= 0x80) {
        fail("MIDI data byte of 128 or more", key >= 0x80 ? key : velocity);
    }
    // midiData[3] and every field a plain note-on leaves unused must be zero.
    if (event->midiData[3] != 0 || event->flags != 0 || event->noteLength != 0 ||
        event->noteOffset != 0 || event->detune != 0 || event->noteOffVelocity != 0) {
        fail("unused event field not zero");
    }
}

// Answers only the version query, the MIDI request and ProcessEvents; any other opcode aborts. A
// version query must carry a null record, as it comes from the entry point before an instance
// exists, while a MIDI request needs a record, value 1, and no block in progress.
VstIntPtr hostCallback(AEffect* effect, std::int32_t opcode, std::int32_t, VstIntPtr value,
                       void* ptr, float) {
    switch (opcode) {
    case quill::audioMasterVersion:
        if (effect != nullptr) {
            fail("version query from an instance");
        }
        return host.versionAnswer;
    case quill::audioMasterWantMidi:
        if (effect == nullptr || value != 1) {
            fail("malformed request for MIDI", value);
        }
        if (host.processing != nullptr) {
            fail("request for MIDI during processing");
        }
        return 1;
    case quill::audioMasterProcessEvents:
        checkEvents(effect, ptr);
        return host.eventsAnswer;
    default:
        fail("unexpected host request", opcode);
    }
    return 0;
}

// Half the time picks an edge value such as a signed zero, an infinity, NaN, the largest float or
// a denormal; otherwise reinterprets 32 random bits, reaching any NaN payload or denormal.
float consumeFloat(FuzzedDataProvider& data) {
    static constexpr float kInteresting[] = {0.0f,
                                             1.0f,
                                             0.5f,
                                             -1.0f,
                                             2.0f,
                                             -0.0f,
                                             1e-30f,
                                             1e30f,
                                             44100.0f,
                                             std::numeric_limits<float>::quiet_NaN(),
                                             std::numeric_limits<float>::infinity(),
                                             -std::numeric_limits<float>::infinity(),
                                             std::numeric_limits<float>::max(),
                                             std::numeric_limits<float>::denorm_min()};
    if (data.ConsumeBool()) {
        return data.PickValueInArray(kInteresting);
    }
    return std::bit_cast<float>(data.ConsumeIntegral<std::uint32_t>());
}

// Half the time a small value from -1 to 8; otherwise any 32-bit value.
std::int32_t consumeIndex(FuzzedDataProvider& data) {
    return data.ConsumeBool() ? data.ConsumeIntegralInRange<std::int32_t>(-1, 8)
                              : data.ConsumeIntegral<std::int32_t>();
}

// Four equally likely ranges: short, typical and long blocks starting at 0, or a length from the
// most negative int32 up to 0, so zero and negative lengths are sent as well.
std::int32_t consumeBlockLength(FuzzedDataProvider& data) {
    switch (data.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
        return data.ConsumeIntegralInRange<std::int32_t>(0, 64);
    case 1:
        return data.ConsumeIntegralInRange<std::int32_t>(0, 4096);
    case 2:
        return data.ConsumeIntegralInRange<std::int32_t>(0, kMaxBlock);
    default:
        return data.ConsumeIntegralInRange<std::int32_t>(std::numeric_limits<std::int32_t>::min(),
                                                         0);
    }
}

// Opcodes whose pointer carries text from the host into the plug-in; only they get text, and they
// skip the past-64-bytes check since the host filled the buffer itself.
bool takesInputText(std::int32_t opcode) {
    return opcode == quill::effSetProgramName || opcode == quill::effString2Parameter ||
           opcode == quill::effCanDo;
}

// Checks what a single thread's parameter changes must leave: each time and amplitude pair in
// order unless one of them is not a number (which the Min side passes through unchanged).
void checkParameterPairs(AEffect* effect) {
    // A pair holds when Max is at least Min or either is NaN; Max 0.2 with Min 0.5 aborts, Max NaN
    // with Min 0.5 passes.
    const auto pairHolds = [effect](std::int32_t high, std::int32_t low) {
        const float highValue = effect->getParameter(effect, high);
        const float lowValue = effect->getParameter(effect, low);
        return std::isnan(highValue) || std::isnan(lowValue) || highValue >= lowValue;
    };
    if (!pairHolds(quill::MaxTime, quill::MinTime)) {
        fail("Max time below Min time");
    }
    if (!pairHolds(quill::MaxAmplitude, quill::MinAmplitude)) {
        fail("Max amplitude below Min amplitude");
    }
}

// Brackets one block: host state is set before the call so checkEvents can judge each event, and
// cleared after so any later event or MIDI request counts as outside processing. Both buffer
// arrays are null.
void processBlock(AEffect* effect, std::int32_t frames, bool replacing) {
    host.processing = effect;
    host.blockLength = frames;
    host.lastOffset = 0;
    if (replacing) {
        effect->processReplacing(effect, nullptr, nullptr, frames);
    } else {
        effect->process(effect, nullptr, nullptr, frames);
    }
    host.processing = nullptr;
    host.blockLength = 0;
}

// effClose must answer 1; callers drop the record from live right after, and it is not used again.
void closeInstance(AEffect* effect) {
    if (effect->dispatcher(effect, quill::effClose, 0, 0, nullptr, 0.0f) != 1) {
        fail("effClose did not answer 1");
    }
}

// Any opcode with any arguments. Answers false when it was effClose, which ends the instance.
bool dispatchAny(AEffect* effect, FuzzedDataProvider& data, std::vector<char>& buffer) {
    // Half the time an opcode from -1 to 70, covering both dispatcher ranges and a few past them;
    // otherwise any 32-bit value.
    const std::int32_t opcode = data.ConsumeBool()
                                    ? data.ConsumeIntegralInRange<std::int32_t>(-1, 70)
                                    : data.ConsumeIntegral<std::int32_t>();
    const std::int32_t index = consumeIndex(data);
    const VstIntPtr value = data.ConsumeBool() ? data.ConsumeIntegralInRange<VstIntPtr>(-1, 2)
                                               : data.ConsumeIntegral<VstIntPtr>();
    const float opt = consumeFloat(data);
    // 0 passes null, 1 the zeroed buffer, 2 the buffer holding host text when the opcode takes
    // text.
    const int pointerKind = data.ConsumeIntegralInRange<int>(0, 2);
    // Every argument is drawn before this test, so an effClose spends the same bytes as any other
    // opcode; it goes through closeInstance so its answer is checked.
    if (opcode == quill::effClose) {
        closeInstance(effect);
        return false;
    }

    // Zeroed before each call, so the check below sees only what this call wrote.
    std::fill(buffer.begin(), buffer.end(), '\0');
    void* ptr = nullptr;
    if (pointerKind >= 1) {
        ptr = buffer.data();
    }
    if (pointerKind == 2 && takesInputText(opcode)) {
        // A text from the host, of any length up to most of the buffer.
        const std::string text = data.ConsumeRandomLengthString(kBufferSize - 1);
        // At most 4095 bytes go into a zeroed 4096-byte buffer, so the text always ends in a NUL.
        std::memcpy(buffer.data(), text.data(), text.size());
    }
    effect->dispatcher(effect, opcode, index, value, ptr, opt);
    // The dispatcher's answer is ignored; only writes at byte 64 or later count, and the first one
    // found aborts with its position.
    if (ptr != nullptr && !takesInputText(opcode)) {
        for (std::size_t i = kLongestText; i < buffer.size(); ++i) {
            if (buffer[i] != '\0') {
                fail("answer written past 64 bytes", static_cast<long long>(i));
            }
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzedDataProvider data(bytes, size);
    std::vector<AEffect*> live;
    std::vector<char> buffer(kBufferSize);
    // Resets the callback's state, including the previous input's events answer.
    host = HostState{};

    const auto create = [&live, &data] {
        // Half the time exactly 0; otherwise any 32-bit value, which may also be 0.
        host.versionAnswer = data.ConsumeBool() ? 0 : data.ConsumeIntegral<std::int32_t>();
        AEffect* effect = quill::pluginMain(hostCallback, quill::createEffectInstance);
        // Answer 0 must give no instance; any other answer must give one with the right magic and
        // parameter count.
        if (host.versionAnswer == 0) {
            if (effect != nullptr) {
                fail("instance made although the host answered version 0");
            }
            return;
        }
        if (effect == nullptr) {
            fail("no instance although the host answered a version",
                 static_cast<long long>(host.versionAnswer));
        }
        if (effect->magic != quill::kEffectMagic || effect->numParams != quill::kNumParams) {
            fail("malformed record");
        }
        live.push_back(effect);
    };

    // If this first instance is refused, live stays empty and the loop never runs.
    create();
    while (data.remaining_bytes() > 0 && !live.empty()) {
        // Ten actions; dispatch (2, 3) and processing (6, 7) each own two values, so they come
        // twice as often as the others.
        const int action = data.ConsumeIntegralInRange<int>(0, 9);
        if (action == 0) {
            if (live.size() < kMaxInstances) {
                create();
            }
            continue;
        }
        const std::size_t which = data.ConsumeIntegralInRange<std::size_t>(0, live.size() - 1);
        AEffect* effect = live[which];
        switch (action) {
        case 1: {
            closeInstance(effect);
            // Removed right after closing, so no later action or pair check touches the closed
            // record.
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(which));
            break;
        }
        case 2:
        case 3: {
            if (!dispatchAny(effect, data, buffer)) {
                live.erase(live.begin() + static_cast<std::ptrdiff_t>(which));
            }
            break;
        }
        case 4: {
            const std::int32_t index = consumeIndex(data);
            effect->setParameter(effect, index, consumeFloat(data));
            break;
        }
        case 5: {
            const std::int32_t index = consumeIndex(data);
            const float answer = effect->getParameter(effect, index);
            // Compares bits, so only +0.0 passes for an index outside 0 to kNumParams - 1; -0.0 or
            // NaN aborts.
            if ((index < 0 || index >= quill::kNumParams) &&
                std::bit_cast<std::uint32_t>(answer) != 0) {
                fail("parameter outside 0 to 6 does not answer 0.0", index);
            }
            break;
        }
        case 6:
        case 7: {
            processBlock(effect, consumeBlockLength(data), data.ConsumeBool());
            break;
        }
        case 8: {
            // Switches on or off with no order enforced, so blocks and rate changes reach the
            // instance in either state.
            effect->dispatcher(effect, quill::effMainsChanged, 0, data.ConsumeBool() ? 1 : 0,
                               nullptr, 0.0f);
            break;
        }
        default: {
            // Sets the events answer for later blocks, then sends any float as the sample rate,
            // NaN, zero and negatives included.
            host.eventsAnswer = data.ConsumeIntegral<std::int8_t>();
            effect->dispatcher(effect, quill::effSetSampleRate, 0, 0, nullptr, consumeFloat(data));
            break;
        }
        }
        // Every live instance is checked after every action, not only the one acted on.
        for (AEffect* each : live) {
            checkParameterPairs(each);
        }
    }
    // Closes what remains, so each instance made is closed exactly once.
    for (AEffect* effect : live) {
        closeInstance(effect);
    }
    return 0;
}
