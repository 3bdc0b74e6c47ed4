// What the host shows: parameter names, units and value texts, and the plug-in's identity.
#include "plug/random_note_plug.h"

#include "host/numeric.h"
#include "plug/random_source.h"

#include <cstring>

namespace quill {
namespace {

// Indexed by ParamIndex, so the order here must follow the enum.
constexpr const char* kParamNames[kNumParams] = {"Max time",      "Min time",      "Time distrib",
                                                 "Max amplitude", "Min amplitude", "Amp distrib",
                                                 "Note"};
constexpr const char* kParamLabels[kNumParams] = {"   ms   ", "   ms   ", "", "", "", "", ""};

// The cast to unsigned turns a negative index into a huge value, so one comparison rejects both
// ends: -1 becomes 4294967295 and fails, just as 7 does.
bool isParamIndex(std::int32_t index) { return static_cast<std::uint32_t>(index) < kNumParams; }

// Copies the whole source with its NUL and no length limit, so the destination must hold
// strlen(source) + 1 bytes. A null destination copies nothing and answers false.
bool copyText(const char* source, char* destination) {
    if (destination == nullptr) {
        return false;
    }
    std::memcpy(destination, source, std::strlen(source) + 1);
    return true;
}

// Time distrib and Amp distrib: "exponent" at 0 (and below, and for NaN), "uniform" at 1 (and
// above); between, how far the knob has moved towards the uniform law in whole percent, cut
// down and kept from 1 to 99 so that no value between shows as either end: "1% unif" to
// "99% unif", at most 8 characters.
void formatDistrib(float value, char* text) {
    const double weight = uniformWeight(value);
    if (weight <= 0.0) {
        copyText("exponent", text);
        return;
    }
    if (weight >= 1.0) {
        copyText("uniform", text);
        return;
    }
    // Cut down, then held inside 1 to 99: a weight of 0.005 gives 0 and shows as 1, and 0.999
    // gives 99.
    std::int32_t percent = truncateToInt32(weight * 100.0);
    percent = percent < 1 ? 1 : (percent > 99 ? 99 : percent);
    std::size_t length = 0;
    // A tens digit is written only for two-digit percents: 42 gives '4' then '2', then "% unif"
    // with its NUL, giving "42% unif" in 8 characters.
    if (percent >= 10) {
        text[length++] = static_cast<char>('0' + percent / 10);
    }
    text[length++] = static_cast<char>('0' + percent % 10);
    copyText("% unif", text + length);
}

} // namespace

void RandomNotePlug::getParamName(std::int32_t index, char* name) {
    if (isParamIndex(index)) {
        copyText(kParamNames[index], name);
    }
}

void RandomNotePlug::getParamLabel(std::int32_t index, char* label) {
    if (isParamIndex(index)) {
        copyText(kParamLabels[index], label);
    }
}

void RandomNotePlug::getParamDisplay(std::int32_t index, char* display) {
    if (!isParamIndex(index) || display == nullptr) {
        return;
    }
    switch (index) {
    case MaxTime:
        // Shows the interval limit in force, taken from the sample rate and never below the
        // shortest interval, rather than the raw knob value.
        formatMilliseconds(static_cast<float>(getMaxIntervalSamples()), display);
        break;
    case MinTime:
        // Seconds to whole milliseconds, cut down: 0.25 shows as 250.
        formatLong(truncateToInt32(static_cast<double>(value(MinTime)) * 1000.0), display);
        break;
    case TimeDistrib:
    case AmpDistrib:
        formatDistrib(value(static_cast<ParamIndex>(index)), display);
        break;
    // Max amplitude, Min amplitude and Note, scaled to 0 to 127 and cut down: 0.5 shows as 63.
    default:
        formatLong(
            truncateToInt32(static_cast<double>(value(static_cast<ParamIndex>(index))) * 127.0),
            display);
        break;
    }
}

std::int32_t RandomNotePlug::getPlugCategory() { return kPlugCategEffect; }

bool RandomNotePlug::getEffectName(char* name) { return copyText("Quillmont", name); }

bool RandomNotePlug::getVendorString(char* text) { return copyText("KOVA", text); }

bool RandomNotePlug::getProductString(char* text) { return copyText("KOVA midi tools", text); }

std::int32_t RandomNotePlug::getVendorVersion() { return 1; }

// Answers 1 for the two sending abilities and -1 for the two receiving ones. An unknown string or
// null answers 0. Matching is by exact string.
std::int32_t RandomNotePlug::canDo(char* text) {
    if (text == nullptr) {
        return 0;
    }
    struct Capability {
        const char* text;
        std::int32_t answer;
    };
    static constexpr Capability kCapabilities[] = {{"sendVstMidiEvent", 1},
                                                   {"sendVstEvents", 1},
                                                   {"receiveVstEvents", -1},
                                                   {"receiveVstMidiEvent", -1}};
    for (const Capability& capability : kCapabilities) {
        if (std::strcmp(text, capability.text) == 0) {
            return capability.answer;
        }
    }
    return 0;
}

} // namespace quill
