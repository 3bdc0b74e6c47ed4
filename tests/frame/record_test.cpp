// The effect record as construction leaves it, the setters that change it, and the audio settings
// the host stores through the dispatcher.
#include "tests/frame/recording.h"

#include "host/entry.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <vector>

namespace quill::test {
namespace {

TEST(FrameRecord, ConstructionFillsEveryFieldAndZeroesTheRest) {
    // The journal is one global shared by every test, so it is cleared first; otherwise host calls
    // left by earlier tests would fail the emptiness check at the end.
    journal.reset();
    // Construct over garbage so that zeroed fields prove the constructor cleared them.
    alignas(PlainEffect) unsigned char storage[sizeof(PlainEffect)];
    std::memset(storage, 0xAB, sizeof storage);
    // Placement new builds the effect in the pre-filled stack bytes, so no delete owns it and the
    // destructor is run by hand at the end.
    auto* effect = new (storage) PlainEffect(recordingHost, 3, 9);
    const AEffect& record = *effect->getRecord();

    EXPECT_EQ(record.magic, 0x56737450);
    EXPECT_EQ(record.dispatcher, &dispatchEntry);
    EXPECT_EQ(record.process, &processEntry);
    EXPECT_EQ(record.setParameter, &setParameterEntry);
    EXPECT_EQ(record.getParameter, &getParameterEntry);
    EXPECT_EQ(record.processReplacing, &processReplacingEntry);
    // Program and parameter counts come straight from the constructor arguments 3 and 9, while
    // inputs, outputs, flags and version below are the frame's fixed starting values.
    EXPECT_EQ(record.numPrograms, 3);
    EXPECT_EQ(record.numParams, 9);
    EXPECT_EQ(record.numInputs, 1);
    EXPECT_EQ(record.numOutputs, 2);
    EXPECT_EQ(record.flags, 0);
    EXPECT_EQ(record.resvd1, 0);
    EXPECT_EQ(record.resvd2, 0);
    EXPECT_EQ(record.initialDelay, 0);
    EXPECT_EQ(record.realQualities, 0);
    EXPECT_EQ(record.offQualities, 0);
    EXPECT_EQ(record.ioRatio, 1.0f);
    // The back pointer must name this very instance, seen as EffectBase.
    EXPECT_EQ(record.object, static_cast<EffectBase*>(effect));
    EXPECT_EQ(record.user, nullptr);
    EXPECT_EQ(record.uniqueID, 0x4E6F4566);
    EXPECT_EQ(record.version, 1);
    // The zero array takes its size from the field itself, so every byte of the reserved area is
    // checked whatever its length.
    const char zeros[sizeof record.future] = {};
    EXPECT_EQ(std::memcmp(record.future, zeros, sizeof zeros), 0);
    // Four-character codes keep their first character in the most significant byte.
    EXPECT_EQ(record.magic, fourCharCode('V', 's', 't', 'P'));
    EXPECT_EQ(record.uniqueID, fourCharCode('N', 'o', 'E', 'f'));

    // These starting values are read through the accessors, not from the record.
    EXPECT_EQ(effect->getSampleRate(), 44100.0f);
    EXPECT_EQ(effect->getBlockSize(), 1024);
    EXPECT_EQ(effect->getProgram(), 0);
    EXPECT_EQ(effect->getEditor(), nullptr);
    EXPECT_TRUE(journal.hostCalls.empty()) << "construction must not call the host";
    effect->~PlainEffect();
}

// A null host is accepted here; the records must be per instance, each pointing back at its owner
// and holding its own counts.
TEST(FrameRecord, EveryInstanceHasItsOwnRecord) {
    PlainEffect first(nullptr, 1, 2);
    PlainEffect second(nullptr, 5, 6);
    EXPECT_NE(first.getRecord(), second.getRecord());
    EXPECT_EQ(first.getRecord()->object, static_cast<EffectBase*>(&first));
    EXPECT_EQ(second.getRecord()->object, static_cast<EffectBase*>(&second));
    EXPECT_EQ(second.getRecord()->numPrograms, 5);
}

// One flag setter: its name for the failure trace, a call through it, and the single bit it is
// expected to own.
struct FlagRow {
    const char* setter;
    std::function<void(EffectExtended&, bool)> set;
    std::int32_t bit;
};

// Built fresh on each call; each bit is a distinct power of two, and the values 1, 64 and 128 are
// not among them.
std::vector<FlagRow> flagTable() {
    using E = EffectExtended&;
    return {
        {"setHasClip", [](E e, bool s) { e.setHasClip(s); }, 2},
        {"setHasVu", [](E e, bool s) { e.setHasVu(s); }, 4},
        {"setCanMono", [](E e, bool s) { e.setCanMono(s); }, 8},
        {"setCanReplacing", [](E e, bool s) { e.setCanReplacing(s); }, 16},
        {"setProgramChunks", [](E e, bool s) { e.setProgramChunks(s); }, 32},
        {"setIsSynth", [](E e, bool s) { e.setIsSynth(s); }, 256},
        {"setNoSoundInStop", [](E e, bool s) { e.setNoSoundInStop(s); }, 512},
        {"setExtIsAsync", [](E e, bool s) { e.setExtIsAsync(s); }, 1024},
        {"setExtHasBuffer", [](E e, bool s) { e.setExtHasBuffer(s); }, 2048},
    };
}

// Each setter is called twice on and twice off from five starting patterns: 0, all bits set, two
// alternating patterns and 280 (256, 16 and 8 together). The expectations start|bit and start&~bit
// prove that the other 31 bits survive and that repeating a call changes nothing. For example
// setHasVu from 0x0555 leaves 0x0555 when setting, since 4 is already in it, and gives 0x0551 when
// clearing.
TEST(FrameFlags, EachSetterSetsAndClearsItsOwnBitOnly) {
    PlainEffect effect;
    std::int32_t& flags = effect.getRecord()->flags;
    for (const FlagRow& row : flagTable()) {
        for (const std::int32_t start : {0, -1, 0x0AAA, 0x0555, 280}) {
            SCOPED_TRACE(std::string(row.setter) + " from flags " + std::to_string(start));
            flags = start;
            row.set(effect, true);
            EXPECT_EQ(flags, start | row.bit);
            row.set(effect, true);
            EXPECT_EQ(flags, start | row.bit) << "setting a set bit changes nothing";
            row.set(effect, false);
            EXPECT_EQ(flags, start & ~row.bit);
            row.set(effect, false);
            EXPECT_EQ(flags, start & ~row.bit);
        }
    }
}

TEST(FrameFlags, SettersCombineAndNeverSetTheEditorBit) {
    PlainEffect effect;
    const std::int32_t& flags = effect.getRecord()->flags;
    effect.setHasVu(true);
    effect.setHasClip(true);
    // Clip (2) and Vu (4) together give 6; clearing Vu then leaves only clip's 2.
    EXPECT_EQ(flags, 6);
    effect.setHasVu(false);
    EXPECT_EQ(flags, 2);

    // Bits written into the record directly, as if set elsewhere, must survive a setter that
    // clears a different bit: 16|256 without 256 leaves 16.
    effect.getRecord()->flags = 16 | 256;
    effect.setIsSynth(false);
    EXPECT_EQ(flags, 16);

    effect.getRecord()->flags = 0;
    for (const FlagRow& row : flagTable()) {
        row.set(effect, true);
    }
    // All nine setters together give 3902, the sum of their bits.
    EXPECT_EQ(flags, 2 | 4 | 8 | 16 | 32 | 256 | 512 | 1024 | 2048);
    // None of the setters touches the editor bit, whatever value that constant has.
    EXPECT_EQ(flags & effFlagsHasEditor, 0);
}

TEST(FrameSetters, EachWritesItsFieldAndNothingElse) {
    struct Row {
        const char* setter;
        std::function<void(EffectBase&, std::int32_t)> set;
        // Pointer to the record field the setter is expected to write, so one loop covers all six
        // setters.
        std::int32_t AEffect::*field;
    };
    using E = EffectBase&;
    const Row rows[] = {
        {"setUniqueId", [](E e, std::int32_t v) { e.setUniqueId(v); }, &AEffect::uniqueID},
        {"setNumInputs", [](E e, std::int32_t v) { e.setNumInputs(v); }, &AEffect::numInputs},
        {"setNumOutputs", [](E e, std::int32_t v) { e.setNumOutputs(v); }, &AEffect::numOutputs},
        {"setRealQualities", [](E e, std::int32_t v) { e.setRealQualities(v); },
         &AEffect::realQualities},
        {"setOffQualities", [](E e, std::int32_t v) { e.setOffQualities(v); },
         &AEffect::offQualities},
        {"setInitialDelay", [](E e, std::int32_t v) { e.setInitialDelay(v); },
         &AEffect::initialDelay},
    };
    PlainEffect effect;
    AEffect& record = *effect.getRecord();
    for (const Row& row : rows) {
        // Both ends of the 32-bit range, minus one and a mixed-byte pattern show that each value
        // is stored unchanged, without clamping or sign handling.
        for (const std::int32_t value : {0, 7, -1, INT_MIN, INT_MAX, 0x7175696C}) {
            SCOPED_TRACE(std::string(row.setter) + "(" + std::to_string(value) + ")");
            // The expected record starts as a copy of the current one, so values written in
            // earlier iterations are part of the baseline and only the patched field may differ.
            AEffect expected;
            std::memcpy(&expected, &record, sizeof record);
            expected.*row.field = value;
            row.set(effect, value);
            EXPECT_EQ(record.*row.field, value);
            // Byte for byte, padding included (copied above), as a host sees the record.
            // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison)
            EXPECT_EQ(std::memcmp(&expected, &record, sizeof record), 0);
        }
    }
}

// Each test gets a fresh journal and a fresh RecordingEffect wired to recordingHost; dispatch
// sends index 0 and a null pointer, carrying integers in value and floats in opt.
class FrameSettings : public ::testing::Test {
protected:
    void SetUp() override { journal.reset(); }
    VstIntPtr dispatch(std::int32_t opcode, VstIntPtr value, float opt) {
        return effect.dispatcher(opcode, 0, value, nullptr, opt);
    }
    RecordingEffect effect;
};

// Rates travel in opt and are stored unchanged, including zero, negative, tiny and infinite ones,
// and the answer is 0. NaN is checked apart because NaN never compares equal to itself.
TEST_F(FrameSettings, SampleRateIsStoredAsTheHostSentIt) {
    for (const float rate :
         {48000.0f, 22050.5f, 0.0f, -1.0f, 1e9f, 1e-30f, std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE("rate " + formatArg(rate));
        EXPECT_EQ(dispatch(effSetSampleRate, 0, rate), 0);
        EXPECT_EQ(effect.getSampleRate(), rate);
    }
    dispatch(effSetSampleRate, 0, std::numeric_limits<float>::quiet_NaN());
    EXPECT_TRUE(std::isnan(effect.getSampleRate()));
}

TEST_F(FrameSettings, BlockSizeIsStoredAsTheHostSentIt) {
    // Sizes travel in the pointer-sized value, and INT_MIN and INT_MAX come back unchanged after
    // being stored.
    for (const std::int32_t size : {512, 1, 0, -5, INT_MAX, INT_MIN}) {
        SCOPED_TRACE("size " + std::to_string(size));
        EXPECT_EQ(dispatch(effSetBlockSize, size, 0.0f), 0);
        EXPECT_EQ(effect.getBlockSize(), size);
    }
}

// Unlike the two single settings, this opcode answers 1 and takes the size from value and the rate
// from opt in one request.
TEST_F(FrameSettings, BlockSizeAndRateStoresBothAndAnswers1) {
    const struct {
        std::int32_t size;
        float rate;
    } rows[] = {{256, 96000.0f}, {0, 0.0f}, {-1, -44100.0f}, {INT_MAX, 1e9f}};
    for (const auto& row : rows) {
        SCOPED_TRACE("size " + std::to_string(row.size) + " rate " + formatArg(row.rate));
        // Cleared per row so that the operations list holds exactly this row's call.
        journal.reset();
        EXPECT_EQ(dispatch(effSetBlockSizeAndSampleRate, row.size, row.rate), 1);
        EXPECT_EQ(effect.getBlockSize(), row.size);
        EXPECT_EQ(effect.getSampleRate(), row.rate);
        // Written directly: neither setSampleRate nor setBlockSize runs.
        EXPECT_EQ(journal.operations,
                  std::vector<std::string>{call("setBlockSizeAndSampleRate", row.size, row.rate)});
    }
}

} // namespace
} // namespace quill::test
