// Quillmont as an LV2 plug-in: the same generator object the VST 2 module makes, driven through
// its effect record by a small host that lives inside this module. The seven control ports feed
// the seven parameters, activate and deactivate switch the plug-in on and off, and every note
// event the plug-in hands to its host becomes a MIDI event on the atom output port, at the same
// frame.
#include "host/entry.h"
#include "lv2/port_values.h"
#include "plug/random_note_plug.h"
#include "vst2/midi_message.h"

#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/urid/urid.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <new>

#define QUILL_LV2_EXPORT __attribute__((visibility("default")))

namespace quill {
namespace {

constexpr const char* kPluginUri = "urn:kova:quillmont";

// Ports 0 to 6 are the parameters in their own order; port 7 is the MIDI output.
constexpr std::uint32_t kMidiOutPort = kNumParams;

// The interface version this small host reports to the plug-in's version query.
constexpr VstIntPtr kHostVersion = 2400;

// One MIDI event as it goes into the output sequence: the event head and up to 3 bytes, padded
// to the 8-byte alignment of sequence events.
struct MidiAtomEvent {
    LV2_Atom_Event head;
    std::uint8_t bytes[8];
};
static_assert(sizeof(LV2_Atom_Event) == 16 && sizeof(MidiAtomEvent) == 24);

float portValueToParameter(std::int32_t index, float portValue) noexcept {
    switch (index) {
    case MaxTime:
    case MinTime:
        return lv2port::secondsFromMilliseconds(portValue);
    case TimeDistrib:
    case AmpDistrib:
        return lv2port::valueFromFraction(portValue);
    default:
        return lv2port::valueFromMidiNumber(portValue);
    }
}

// Bytes of a channel message with this status; 0 for anything else (never written out).
std::uint32_t channelMessageLength(std::uint8_t status) noexcept {
    return isChannelStatus(status) ? static_cast<std::uint32_t>(midiMessageLength(status)) : 0;
}

class LV2Instance {
public:
    LV2Instance(AEffect* effect, LV2_URID sequenceType, LV2_URID midiEventType) noexcept
        : effect(effect), sequenceType(sequenceType), midiEventType(midiEventType) {
        effect->user = this;
    }
    LV2Instance(const LV2Instance&) = delete;
    LV2Instance& operator=(const LV2Instance&) = delete;
    ~LV2Instance() { effect->dispatcher(effect, effClose, 0, 0, nullptr, 0.0f); }

    void connect(std::uint32_t port, void* data) noexcept {
        if (port < kMidiOutPort) {
            controls[port] = static_cast<const float*>(data);
        } else if (port == kMidiOutPort) {
            midiOut = static_cast<LV2_Atom_Sequence*>(data);
        }
    }

    void switchOn(bool on) noexcept {
        effect->dispatcher(effect, effMainsChanged, 0, on ? 1 : 0, nullptr, 0.0f);
    }

    // audio thread
    void run(std::uint32_t sampleCount) noexcept {
        startSequence();
        applyChangedPorts();
        blockLength =
            sampleCount > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<std::int32_t>(sampleCount);
        lastFrame = 0;
        effect->processReplacing(effect, nullptr, nullptr, blockLength);
        blockLength = 0;
    }

    // audio thread, from inside run(): appends each MIDI event of the list to the output.
    VstIntPtr receive(const VstEvents* events) noexcept {
        if (events == nullptr || sequence == nullptr) {
            return 0;
        }
        for (std::int32_t i = 0; i < events->numEvents; ++i) {
            const VstEvent* event = events->events[i];
            if (event == nullptr || event->type != kVstMidiType) {
                continue;
            }
            const auto* midi = reinterpret_cast<const VstMidiEvent*>(event);
            append(midi->deltaFrames, midi->midiData);
        }
        return 1;
    }

private:
    // The host puts the capacity of the output's body into its size before each run; the
    // output then starts as an empty sequence in frames.
    void startSequence() noexcept {
        sequence = nullptr;
        if (midiOut == nullptr || midiOut->atom.size < sizeof(LV2_Atom_Sequence_Body)) {
            return;
        }
        sequence = midiOut;
        capacity = midiOut->atom.size;
        sequence->atom.type = sequenceType;
        sequence->atom.size = sizeof(LV2_Atom_Sequence_Body);
        sequence->body.unit = 0;
        sequence->body.pad = 0;
    }

    // A port whose value changed since the last block (every port, before the first block)
    // reaches the plug-in as a parameter change, in index order, before the block runs.
    void applyChangedPorts() noexcept {
        for (std::int32_t index = 0; index < kNumParams; ++index) {
            if (controls[index] == nullptr) {
                continue;
            }
            const float value = portValueToParameter(index, *controls[index]);
            if (applied && std::bit_cast<std::uint32_t>(value) ==
                               std::bit_cast<std::uint32_t>(appliedValues[index])) {
                continue;
            }
            appliedValues[index] = value;
            effect->setParameter(effect, index, value);
        }
        applied = true;
    }

    // Events stay inside the block and in time order; one that does not fit into the buffer the
    // host gave is dropped, as the audio thread cannot ask for more room.
    void append(std::int32_t deltaFrames, const unsigned char* data) noexcept {
        const std::uint32_t length = channelMessageLength(data[0]);
        if (length == 0 || blockLength <= 0) {
            return;
        }
        std::int32_t frame = deltaFrames < lastFrame ? lastFrame : deltaFrames;
        if (frame >= blockLength) {
            frame = blockLength - 1;
        }
        lastFrame = frame;
        if (capacity - sequence->atom.size < sizeof(MidiAtomEvent)) {
            return;
        }
        MidiAtomEvent out;
        std::memset(&out, 0, sizeof out);
        out.head.time.frames = frame;
        out.head.body.size = length;
        out.head.body.type = midiEventType;
        std::memcpy(out.bytes, data, length);
        auto* end = reinterpret_cast<unsigned char*>(&sequence->body) + sequence->atom.size;
        std::memcpy(end, &out, sizeof out);
        sequence->atom.size += sizeof out;
    }

    AEffect* effect;
    LV2_URID sequenceType;
    LV2_URID midiEventType;
    const float* controls[kNumParams] = {};
    LV2_Atom_Sequence* midiOut = nullptr;
    // The parameter values the ports gave at the last block; none before the first.
    float appliedValues[kNumParams] = {};
    bool applied = false;
    // Valid during run() only.
    LV2_Atom_Sequence* sequence = nullptr;
    std::uint32_t capacity = 0;
    std::int32_t blockLength = 0;
    std::int32_t lastFrame = 0;
};

// The plug-in's requests: its version query, its request for MIDI and its event lists. Runs on
// the audio thread for the events: no allocation, no lock.
VstIntPtr QUILL_CALL answerPlugin(AEffect* effect, std::int32_t opcode, std::int32_t, VstIntPtr,
                                  void* ptr, float) noexcept {
    switch (opcode) {
    case audioMasterVersion:
        return kHostVersion;
    case audioMasterWantMidi:
        return 1;
    case audioMasterProcessEvents:
        if (effect == nullptr || effect->user == nullptr) {
            return 0;
        }
        return static_cast<LV2Instance*>(effect->user)->receive(static_cast<VstEvents*>(ptr));
    default:
        return 0;
    }
}

LV2_URID_Map* findUridMap(const LV2_Feature* const* features) noexcept {
    for (; features != nullptr && *features != nullptr; ++features) {
        if (std::strcmp((*features)->URI, LV2_URID__map) == 0) {
            return static_cast<LV2_URID_Map*>((*features)->data);
        }
    }
    return nullptr;
}

LV2_Handle instantiate(const LV2_Descriptor*, double rate, const char*,
                       const LV2_Feature* const* features) noexcept {
    LV2_URID_Map* map = findUridMap(features);
    if (map == nullptr) {
        return nullptr;
    }
    AEffect* effect = pluginMain(answerPlugin, createEffectInstance);
    if (effect == nullptr) {
        return nullptr;
    }
    effect->dispatcher(effect, effOpen, 0, 0, nullptr, 0.0f);
    effect->dispatcher(effect, effSetSampleRate, 0, 0, nullptr, static_cast<float>(rate));
    auto* instance =
        new (std::nothrow) LV2Instance(effect, map->map(map->handle, LV2_ATOM__Sequence),
                                       map->map(map->handle, LV2_MIDI__MidiEvent));
    if (instance == nullptr) {
        effect->dispatcher(effect, effClose, 0, 0, nullptr, 0.0f);
    }
    return instance;
}

void connectPort(LV2_Handle handle, std::uint32_t port, void* data) noexcept {
    static_cast<LV2Instance*>(handle)->connect(port, data);
}

void activate(LV2_Handle handle) noexcept { static_cast<LV2Instance*>(handle)->switchOn(true); }

void run(LV2_Handle handle, std::uint32_t sampleCount) noexcept {
    static_cast<LV2Instance*>(handle)->run(sampleCount);
}

void deactivate(LV2_Handle handle) noexcept { static_cast<LV2Instance*>(handle)->switchOn(false); }

void cleanup(LV2_Handle handle) noexcept { delete static_cast<LV2Instance*>(handle); }

const void* extensionData(const char*) noexcept { return nullptr; }

const LV2_Descriptor kDescriptor = {kPluginUri, instantiate, connectPort, activate,
                                    run,        deactivate,  cleanup,     extensionData};

} // namespace
} // namespace quill

extern "C" QUILL_LV2_EXPORT const LV2_Descriptor* lv2_descriptor(std::uint32_t index) {
    return index == 0 ? &quill::kDescriptor : nullptr;
}
