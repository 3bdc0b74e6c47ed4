#include "plug/random_note_plug.h"

#include "host/entry.h"
#include "host/numeric.h"
#include "plug/random_source.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

namespace quill {
namespace {

constexpr char kDefaultProgramName[] = "MIDI Quillmont";
static_assert(sizeof kDefaultProgramName <= kProgramNameSize);
constexpr std::size_t kNameWords = kProgramNameSize - 1;
constexpr std::uint32_t kRenameMask = 0xFFFFFFu;

// How often a name reader copies again when a rename was half done during its copy, before it
// keeps what it has: a mix of two names, still NUL-terminated inside the field.
constexpr int kNameReadAttempts = 64;

// Whether `word` was written by a rename newer than the one numbered `number`. The numbers are
// compared in their low 24 bits, as a distance: right as long as fewer than 2^23 (8 million)
// renames begin while one is being written, even when its thread is descheduled meanwhile.
bool isNewerRename(std::uint32_t word, std::uint32_t number) {
    const std::uint32_t distance = ((word >> 8) - number) & kRenameMask;
    return distance != 0 && distance <= kRenameMask / 2;
}

// No pending value. A pending value that is not a number never fits its partner and so could
// never be taken: remembering a NaN the host asked for and remembering nothing have the same
// effect, which frees NaN to be the mark for "none".
constexpr float kNoPending = std::numeric_limits<float>::quiet_NaN();

// The instance whose program selection is running on this thread, if any. The seven sets of a
// selection store the program's values as today's rule has them and neither remember nor take
// pending values; sets from other threads meanwhile are ordinary sets.
thread_local const RandomNotePlug* selectingProgram = nullptr;

bool isParamIndex(std::int32_t index) { return static_cast<std::uint32_t>(index) < kNumParams; }

bool isPaired(std::int32_t index) {
    return index == MaxTime || index == MinTime || index == MaxAmplitude || index == MinAmplitude;
}

bool isUpper(ParamIndex index) { return index == MaxTime || index == MaxAmplitude; }

ParamIndex partnerOf(ParamIndex index) {
    switch (index) {
    case MaxTime:
        return MinTime;
    case MinTime:
        return MaxTime;
    case MaxAmplitude:
        return MinAmplitude;
    default:
        return MaxAmplitude;
    }
}

bool sameBits(float a, float b) {
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// Whether a pending value for `index` may be stored against the partner value `partner`: a Max at
// or above its Min, a Min at or below its Max. NaN on either side compares false.
bool fits(ParamIndex index, float pending, float partner) {
    return isUpper(index) ? pending >= partner : pending <= partner;
}

} // namespace

NoteProgram::NoteProgram() noexcept {
    for (std::int32_t k = 0; k < kNumParams; ++k) {
        values[k].store(kParamDefaults[k], std::memory_order_relaxed);
    }
    for (std::atomic<std::uint32_t>& word : nameWords) {
        word.store(0, std::memory_order_relaxed);
    }
    setName(kDefaultProgramName);
}

// Each word carries its rename's number, so no ordering between the words is needed: relaxed.
void NoteProgram::setName(const char* text) noexcept {
    std::uint32_t bytes[kNameWords] = {};
    for (std::size_t i = 0; i < kNameWords && text[i] != '\0'; ++i) {
        bytes[i] = static_cast<unsigned char>(text[i]);
    }
    const std::uint32_t number = renames.fetch_add(1, std::memory_order_relaxed) & kRenameMask;
    for (std::size_t w = 0; w < kNameWords; ++w) {
        const std::uint32_t mine = (number << 8) | bytes[w];
        std::uint32_t old = nameWords[w].load(std::memory_order_relaxed);
        // A rename that crossed this one may have written its word first: the newer rename's word
        // stays, so the field ends as one whole name and never as a mix of two. The compare-
        // exchange fails only when another rename wrote the word in between.
        while (!isNewerRename(old, number) &&
               !nameWords[w].compare_exchange_weak(old, mine, std::memory_order_relaxed)) {
        }
    }
}

void NoteProgram::getName(char* text) const noexcept {
    std::uint32_t words[kNameWords];
    for (int attempt = 0; attempt < kNameReadAttempts; ++attempt) {
        bool whole = true;
        for (std::size_t w = 0; w < kNameWords; ++w) {
            words[w] = nameWords[w].load(std::memory_order_relaxed);
            whole = whole && (words[w] >> 8) == (words[0] >> 8);
        }
        if (whole) {
            break;
        }
    }
    for (std::size_t i = 0; i < kNameWords; ++i) {
        text[i] = static_cast<char>(words[i] & 0xFFu);
    }
    text[kNameWords] = '\0';
}

RandomNotePlug::RandomNotePlug(audioMasterCallback audioMaster) noexcept
    : EffectExtended(audioMaster, kNumPrograms, kNumParams) {
    programs = new (std::nothrow) NoteProgram[kNumPrograms];
    outOfMemory = programs == nullptr;
    for (std::int32_t k = 0; k < kNumParams; ++k) {
        currentValues[k].store(kParamDefaults[k], std::memory_order_relaxed);
        pendingValues[k].store(kNoPending, std::memory_order_relaxed);
    }
    const std::int32_t maxInterval = truncateToInt32(getSampleRate());
    maxIntervalSamples.store(maxInterval, std::memory_order_relaxed);
    intervalSamples = truncateToInt32(randomFactor() * maxInterval);
    elapsedSamples = 0;
    if (programs != nullptr) {
        setProgram(0);
    }
    setUniqueId(kUniqueId);
    setNumInputs(0);
    setNumOutputs(0);
    setCanReplacing(true);
    setCanMono(true);
    setIsSynth(true);
}

RandomNotePlug::~RandomNotePlug() { delete[] programs; }

void RandomNotePlug::setParameter(std::int32_t index, float value) {
    if (!isParamIndex(index)) {
        return;
    }
    if (!isPaired(index)) {
        storeValue(index, value);
        return;
    }
    const auto paired = static_cast<ParamIndex>(index);
    // A value that crosses its partner in force stops at it. A value that is not a number counts
    // as below its partner for a Max and passes for a Min; a partner that is not a number
    // compares false and lets the value pass.
    const float partner = this->value(partnerOf(paired));
    const bool clamped = isUpper(paired) ? std::isnan(value) || value < partner : value > partner;
    const float stored = clamped ? partner : value;
    storeValue(index, stored);
    keepPairOrdered(paired);
    if (selectingProgram == this) {
        return;
    }
    // What the host asked for is kept until its partner lets it in, so that a state restored in
    // any order comes back whole: a Max set while the old Min is still higher takes its value once
    // the new Min arrives. The pending values are hints between host threads only; the pair's
    // order and the interval limit are kept by the stores above whatever they hold, so relaxed.
    pendingValues[index].store(clamped ? value : kNoPending, std::memory_order_relaxed);
    takePartnerPending(paired, stored);
}

void RandomNotePlug::takePartnerPending(ParamIndex index, float stored) noexcept {
    const ParamIndex partner = partnerOf(index);
    const float pending = pendingValues[partner].load(std::memory_order_relaxed);
    if (!fits(partner, pending, stored)) {
        return;
    }
    pendingValues[partner].store(kNoPending, std::memory_order_relaxed);
    storeValue(partner, pending);
    keepPairOrdered(partner);
}

void RandomNotePlug::storeValue(std::int32_t index, float value) noexcept {
    // Sequentially consistent, with the loads in keepPairOrdered: see there.
    currentValues[index].store(value, std::memory_order_seq_cst);
    // Two setters of one index on two threads may each store their copy in the program after the
    // other's newer value is in force. So a setter reads the value in force again after its copy
    // and copies again until the two agree. All sequentially consistent: the setter whose copy
    // lands last reads after it the last value in force, so the program ends equal to it.
    if (programs != nullptr) {
        std::atomic<float>& copy =
            programs[currentProgram.load(std::memory_order_relaxed)].values[index];
        float inForce = value;
        for (;;) {
            copy.store(inForce, std::memory_order_seq_cst);
            const float now = currentValues[index].load(std::memory_order_seq_cst);
            if (sameBits(now, inForce)) {
                break;
            }
            inForce = now;
        }
    }
    if (index == MaxTime) {
        updateMaxInterval(value);
    }
}

void RandomNotePlug::keepPairOrdered(ParamIndex index) noexcept {
    // Another thread may have set the partner between the clamp and the store, each clamp then
    // comparing with the value from before the other's change. So every setter looks at the pair
    // again after its store and its own side gives way, as its clamp would have made it do. The
    // stores and these loads are sequentially consistent: the setter that stores last sees both
    // final values, so no pair is left out of order.
    const bool time = index == MaxTime || index == MinTime;
    const ParamIndex high = time ? MaxTime : MaxAmplitude;
    const ParamIndex low = time ? MinTime : MinAmplitude;
    for (;;) {
        const float highValue = currentValues[high].load(std::memory_order_seq_cst);
        const float lowValue = currentValues[low].load(std::memory_order_seq_cst);
        if (!(highValue < lowValue)) {
            return;
        }
        storeValue(index, index == high ? lowValue : highValue);
    }
}

float RandomNotePlug::getParameter(std::int32_t index) {
    return isParamIndex(index) ? currentValues[index].load(std::memory_order_relaxed) : 0.0f;
}

void RandomNotePlug::updateMaxInterval(float maxTime) noexcept {
    // As for the program's copy in storeValue: two threads setting Max time at once could each
    // store the limit of their own value after the other's Max time is in force, leaving the limit
    // stale. So the limit is stored, Max time read again, and the limit stored again from it until
    // the two agree; the writer whose limit lands last has read the last Max time after it.
    for (;;) {
        const std::int32_t samples =
            truncateToInt32(static_cast<double>(getSampleRate()) * static_cast<double>(maxTime));
        maxIntervalSamples.store(samples < kMinIntervalSamples ? kMinIntervalSamples : samples,
                                 std::memory_order_seq_cst);
        const float now = currentValues[MaxTime].load(std::memory_order_seq_cst);
        if (sameBits(now, maxTime)) {
            return;
        }
        maxTime = now;
    }
}

void RandomNotePlug::setProgram(std::int32_t program) {
    if (programs == nullptr || program < 0 || program >= numPrograms) {
        return;
    }
    currentProgram.store(program, std::memory_order_relaxed);
    // The program's values fit together already: nothing of what the host asked for before is
    // still wanted, and the seven sets here remember nothing.
    const RandomNotePlug* outer = selectingProgram;
    selectingProgram = this;
    for (std::int32_t k = 0; k < kNumParams; ++k) {
        setParameter(k, programs[program].values[k].load(std::memory_order_relaxed));
    }
    selectingProgram = outer;
    for (std::atomic<float>& pending : pendingValues) {
        pending.store(kNoPending, std::memory_order_relaxed);
    }
}

void RandomNotePlug::setProgramName(char* name) {
    if (name == nullptr || programs == nullptr) {
        return;
    }
    // Longer names are cut to the 23 characters the field holds.
    programs[currentProgram.load(std::memory_order_relaxed)].setName(name);
}

void RandomNotePlug::getProgramName(char* name) {
    if (name == nullptr || programs == nullptr) {
        return;
    }
    const std::int32_t program = currentProgram.load(std::memory_order_relaxed);
    char field[kProgramNameSize];
    programs[program].getName(field);
    if (std::strcmp(field, "Init") == 0) {
        // "Init" followed by the program's number, counted from 1.
        char number[12];
        std::int32_t count = 0;
        std::uint32_t n = static_cast<std::uint32_t>(program) + 1;
        do {
            number[count++] = static_cast<char>('0' + n % 10);
            n /= 10;
        } while (n != 0);
        std::memcpy(name, "Init ", 5);
        for (std::int32_t i = 0; i < count; ++i) {
            name[5 + i] = number[count - 1 - i];
        }
        name[5 + count] = '\0';
        return;
    }
    std::memcpy(name, field, std::strlen(field) + 1);
}

EffectBase* createEffectInstance(audioMasterCallback audioMaster) noexcept {
    auto* plug = new (std::nothrow) RandomNotePlug(audioMaster);
    if (plug == nullptr) {
        return nullptr;
    }
    if (plug->isOutOfMemory()) {
        delete plug;
        return nullptr;
    }
    return plug;
}

} // namespace quill
