// RandomNotePlug: emits an endless stream of random notes on one key, each with a random
// velocity, separated by random intervals. Seven parameters set the ranges and the key.
#pragma once

#include "host/effect_extended.h"

#include <atomic>
#include <cstdint>

namespace quill {

enum ParamIndex : std::int32_t {
    MaxTime = 0,
    MinTime,
    TimeDistrib,
    MaxAmplitude,
    MinAmplitude,
    AmpDistrib,
    Note,
    kNumParams
};

inline constexpr std::int32_t kNumPrograms = 1;
inline constexpr std::int32_t kUniqueId = fourCharCode('q', 'u', 'i', 'l');
// No interval between notes is shorter than this many samples.
inline constexpr std::int32_t kMinIntervalSamples = 10;
inline constexpr std::size_t kProgramNameSize = 24;

// The default value of each parameter, in ParamIndex order. Note is the float nearest 60/127.
// clang-format off
inline constexpr float kParamDefaults[kNumParams] = {1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f,
                                                     0.47244096f};
// clang-format on

// One program: the seven parameter values and a name of at most 23 characters.
struct NoteProgram {
    NoteProgram() noexcept;

    // Stores a name, cut to 23 characters. Any host thread; never waits.
    void setName(const char* text) noexcept;
    // Copies the name with its NUL into `text`, which holds kProgramNameSize bytes. Any host
    // thread; never waits.
    void getName(char* text) const noexcept;

    // Written by the host's threads, read by the audio thread: whole 32-bit values.
    std::atomic<float> values[kNumParams];

    // The name's first 23 bytes, one to a word, each word marked with the number of the rename
    // that wrote it: byte w in bits 0-7 of word w, the low 24 bits of the rename's number in bits
    // 8-31. The 24th byte is not stored: a reader always writes it as NUL, so it finds a NUL
    // inside the field whatever the writers do. A copy whose words all carry one number is one
    // whole name; a word is only ever replaced by a newer rename's, so once renames stop every
    // word carries the newest rename's number.
    std::atomic<std::uint32_t> nameWords[kProgramNameSize - 1];
    // Renames begun, numbering them.
    std::atomic<std::uint32_t> renames{0};
};

class RandomNotePlug : public EffectExtended {
public:
    explicit RandomNotePlug(audioMasterCallback audioMaster) noexcept;
    ~RandomNotePlug() override;

    // True when the program table could not be allocated; such an object is never used.
    bool isOutOfMemory() const noexcept { return outOfMemory; }

    // any host thread
    void setParameter(std::int32_t index, float value) override;
    // any host thread
    float getParameter(std::int32_t index) override;
    // audio thread
    void process(float** inputs, float** outputs, std::int32_t sampleFrames) noexcept override;
    // audio thread
    void processReplacing(float** inputs, float** outputs,
                          std::int32_t sampleFrames) noexcept override;
    // any host thread
    void setProgram(std::int32_t program) override;
    // any host thread
    void setProgramName(char* name) override;
    // any host thread
    void getProgramName(char* name) override;
    // any host thread
    void getParamLabel(std::int32_t index, char* label) override;
    // any host thread
    void getParamDisplay(std::int32_t index, char* display) override;
    // any host thread
    void getParamName(std::int32_t index, char* name) override;
    // main thread only: switched off
    void suspend() override;
    // main thread only: switched on
    void resume() override;
    // main thread only
    std::int32_t getPlugCategory() override;
    bool getEffectName(char* name) override;
    bool getVendorString(char* text) override;
    bool getProductString(char* text) override;
    std::int32_t getVendorVersion() override;
    std::int32_t canDo(char* text) override;

    // The longest interval between notes, in samples, as the next draw will use it.
    std::int32_t getMaxIntervalSamples() const noexcept {
        return maxIntervalSamples.load(std::memory_order_relaxed);
    }

private:
    // audio thread: the block routine both processing entries share
    void runBlock(std::int32_t sampleFrames) noexcept;
    // audio thread: a block in which at least one note falls
    void runNotes(std::int32_t sampleFrames) noexcept;
    // audio thread: a velocity-0 note-on that ends the sounding note
    void endNote(std::int32_t deltaFrames) noexcept;
    // audio thread: a note-on with `velocity` on the Note key in force
    void sendNote(std::uint8_t velocity, std::int32_t deltaFrames) noexcept;
    void sendEvent(std::uint8_t key, std::uint8_t velocity, std::int32_t deltaFrames) noexcept;
    std::uint8_t currentKey() const noexcept;
    float value(ParamIndex index) const noexcept {
        return currentValues[index].load(std::memory_order_relaxed);
    }
    // Sets the interval limit from `maxTime`, and again from the Max time in force until the two
    // agree.
    void updateMaxInterval(float maxTime) noexcept;
    // Stores a value in force and in the current program (and the interval limit for Max time).
    void storeValue(std::int32_t index, float value) noexcept;
    // Restores Max >= Min for the pair of `index` after setters on several threads crossed.
    void keepPairOrdered(ParamIndex index) noexcept;
    // After a set of one side of a pair: the other side takes its pending value if that now fits
    // against `stored`, the value just stored.
    void takePartnerPending(ParamIndex index, float stored) noexcept;

    NoteProgram* programs = nullptr;
    // Written and read by the audio thread only (and the constructor).
    std::int32_t elapsedSamples = 0;
    std::atomic<std::int32_t> maxIntervalSamples{0};
    std::int32_t intervalSamples = 0;
    std::atomic<float> currentValues[kNumParams];
    // Per paired parameter, the value the host last asked for when it had to be clamped, kept
    // until it fits against its partner; NaN stands for none (see kNoPending). Only the four
    // paired indices use their slot. Touched by the setters only, never by the block routine.
    std::atomic<float> pendingValues[kNumParams];
    // The key of the last note started, so that its end reaches it after a change of Note;
    // -1 before the first note.
    std::int32_t soundingKey = -1;
    bool outOfMemory = false;
};

} // namespace quill
