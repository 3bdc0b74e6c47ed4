// What the host shows: parameter names, labels and value texts, the plug-in's names, category,
// version and capability answers, each checked byte for byte with marked bytes around the buffer.
#include "tests/plug/plug_harness.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace quill::test {
namespace {

// Each test builds a Session, asks for text through the dispatcher into a MarkedBuffer, and
// compares the result with fixed strings. MarkedBuffer surrounds the region handed to the plug-in
// with marked bytes, so text() can catch writes before the buffer, writes past a length limit, and
// a missing NUL. Parameter names are held to 14 bytes and labels and value texts to 9, NUL
// included. The saturation test takes its expected text from the plug-in's own formatLong, so it
// checks the clamped count and not a literal.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// Fill byte for MarkedBuffer; a byte still equal to it counts as unwritten.
constexpr unsigned char kMark = 0xA5;

// A host buffer with marked bytes before and after the part handed to the plug-in.
class MarkedBuffer {
public:
    // Sixteen guard bytes before the handed-out region; kSize is the whole array, so 80 bytes lie
    // from data() to the end.
    static constexpr std::size_t kBefore = 16;
    static constexpr std::size_t kSize = 96;

    MarkedBuffer() { std::memset(bytes, kMark, sizeof bytes); }

    // Points past the leading guard bytes; this is the pointer given to the plug-in as ptr.
    char* data() { return reinterpret_cast<char*>(bytes + kBefore); }

    // The text written, up to its NUL; fails when the plug-in wrote before the buffer, wrote more
    // than `limit` bytes, or left no NUL within them.
    std::string text(std::size_t limit) const {
        for (std::size_t i = 0; i < kBefore; ++i) {
            EXPECT_EQ(bytes[i], kMark) << "byte written before the buffer";
        }
        const unsigned char* start = bytes + kBefore;
        // Only the first `limit` bytes are searched, so with limit 9 an eight-character text with
        // its NUL at offset 8 passes, but a NUL at offset 9 counts as missing.
        const void* nul = std::memchr(start, 0, limit);
        // Bytes from `limit` to the end of the array must still hold the mark; bytes between the
        // NUL and `limit` are not checked.
        for (std::size_t i = limit; i < kSize - kBefore; ++i) {
            EXPECT_EQ(start[i], kMark) << "byte " << i << " written past " << limit;
        }
        if (nul == nullptr) {
            ADD_FAILURE() << "no NUL within " << limit << " bytes";
            return {};
        }
        // The string's length is the offset of the first NUL, so anything after it is dropped.
        return std::string(
            reinterpret_cast<const char*>(start),
            static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - start));
    }

    // Checks all 96 bytes, guards included; used where the plug-in is expected to write nothing at
    // all.
    bool untouched() const {
        for (const unsigned char byte : bytes) {
            if (byte != kMark) {
                return false;
            }
        }
        return true;
    }

private:
    unsigned char bytes[kSize];
};

struct TextRow {
    std::int32_t index;
    const char* name;
    const char* label;
    const char* display;
};

// Three separate buffers, so a stray write by one request cannot hide inside another's region;
// each request must return 0.
void expectTexts(Session& session, const TextRow& row) {
    SCOPED_TRACE(row.index);
    MarkedBuffer name;
    MarkedBuffer label;
    MarkedBuffer display;
    EXPECT_EQ(session.dispatch(effGetParamName, row.index, 0, name.data()), 0);
    EXPECT_EQ(session.dispatch(effGetParamLabel, row.index, 0, label.data()), 0);
    EXPECT_EQ(session.dispatch(effGetParamDisplay, row.index, 0, display.data()), 0);
    EXPECT_EQ(name.text(14), row.name);
    EXPECT_EQ(label.text(9), row.label);
    EXPECT_EQ(display.text(9), row.display);
}

TEST(ParameterTexts, AtTheDefaults) {
    Session session;
    const TextRow rows[] = {
        {0, "Max time", "   ms   ", "1000.000"},
        {1, "Min time", "   ms   ", "      0"},
        {2, "Time distrib", "", "exponent"},
        {3, "Max amplitude", "", "    127"},
        {4, "Min amplitude", "", "      0"},
        {5, "Amp distrib", "", "exponent"},
        {6, "Note", "", "     60"},
    };
    for (const TextRow& row : rows) {
        expectTexts(session, row);
    }
}

TEST(ParameterTexts, TruncateAndFollowTheIntervalLimit) {
    struct DisplayCase {
        const char* name;
        float sampleRate;
        std::vector<std::pair<std::int32_t, float>> setup;
        std::int32_t index;
        const char* display;
    };
    const DisplayCase cases[] = {
        {"min time 0.7 is held below", 44100.0f, {{MinTime, 0.7f}}, MinTime, "    699"},
        {"min time 0.9 is held below", 44100.0f, {{MinTime, 0.9f}}, MinTime, "    899"},
        {"min time 0.25", 44100.0f, {{MinTime, 0.25f}}, MinTime, "    250"},
        {"min time is the same at any rate", 96000.0f, {{MinTime, 0.25f}}, MinTime, "    250"},
        {"max amplitude 0.5", 44100.0f, {{MaxAmplitude, 0.5f}}, MaxAmplitude, "     63"},
        {"min amplitude 0.5", 44100.0f, {{MinAmplitude, 0.5f}}, MinAmplitude, "     63"},
        {"note 1.0", 44100.0f, {{Note, 1.0f}}, Note, "    127"},
        {"note negative truncates toward zero", 44100.0f, {{Note, -0.5f}}, Note, "    -63"},
        {"limit 22050", 44100.0f, {{MaxTime, 0.5f}}, MaxTime, "500.0000"},
        {"limit 10", 44100.0f, {{MaxTime, 0.0001f}}, MaxTime, "0.226757"},
        {"limit 44100 at 48000 Hz", 48000.0f, {}, MaxTime, "918.7500"},
        {"min time NaN", 44100.0f, {{MinTime, kNaN}}, MinTime, "      0"},
    };
    // Each case gets its own Session, so values set in one case never carry into the next.
    for (const DisplayCase& c : cases) {
        SCOPED_TRACE(c.name);
        Session session;
        // The rate is set before the parameters, and the 48000 Hz case sets none, so its text
        // comes from the default Max time under that rate.
        session.setSampleRate(c.sampleRate);
        for (const auto& [index, value] : c.setup) {
            session.set(index, value);
        }
        MarkedBuffer display;
        // The limit cases show the limit in samples as milliseconds at the set rate: 22050 / 44100
        // × 1000 = 500, 10 / 44100 × 1000 ≈ 0.226757, 44100 / 48000 × 1000 = 918.75.
        session.dispatch(effGetParamDisplay, c.index, 0, display.data());
        EXPECT_EQ(display.text(9), c.display);
    }
}

// Time distrib and Amp distrib read "exponent" at 0 and "uniform" at 1, and between how far the
// knob has moved towards the even law, in whole percent cut down, never "0%" nor "100%". Values
// outside 0 to 1 read as the nearest end, and the value itself is kept as it was set.
TEST(ParameterTexts, DistribTextsFromExponentToUniform) {
    struct DistribCase {
        float value;
        const char* display;
    };
    // 0.3f is held slightly above 0.3, 0.29f slightly below 0.29; 0.001 and the smallest float
    // above 0 have moved the knob, 0.999 and the float just below 1 have not reached the end.
    const DistribCase cases[] = {
        {0.0f, "exponent"},  {-0.0f, "exponent"}, {-0.5f, "exponent"},  {-kInf, "exponent"},
        {kNaN, "exponent"},  {1.0f, "uniform"},   {1.5f, "uniform"},    {kInf, "uniform"},
        {0.5f, "50% unif"},  {0.3f, "30% unif"},  {0.29f, "28% unif"},  {0.07f, "7% unif"},
        {0.001f, "1% unif"}, {1e-45f, "1% unif"}, {0.999f, "99% unif"}, {0.99999994f, "99% unif"},
    };
    // Both distrib parameters share one table, and each value gets a new Session.
    for (const std::int32_t index : {TimeDistrib, AmpDistrib}) {
        for (const DistribCase& c : cases) {
            SCOPED_TRACE(::testing::Message() << "index " << index << " value " << c.value);
            Session session;
            session.set(index, c.value);
            MarkedBuffer display;
            MarkedBuffer label;
            session.dispatch(effGetParamDisplay, index, 0, display.data());
            session.dispatch(effGetParamLabel, index, 0, label.data());
            EXPECT_EQ(display.text(9), c.display);
            EXPECT_EQ(label.text(9), "");
            const float held = session.get(index);
            // Bits are compared instead of floats, so -0.0f must stay distinct from 0.0f and a NaN
            // must come back as the same NaN; a float EXPECT_EQ would fail every NaN and accept -0
            // as 0.
            EXPECT_EQ(std::bit_cast<std::uint32_t>(held), std::bit_cast<std::uint32_t>(c.value))
                << held;
        }
    }
}

// Values beyond the integer range saturate before formatting, so they show the same text as the
// largest and smallest counts.
TEST(ParameterTexts, OutOfRangeValuesShowTheSaturatedCount) {
    struct SaturationCase {
        const char* name;
        std::vector<std::pair<std::int32_t, float>> setup;
        std::int32_t index;
        std::int32_t count;
    };
    // The smallest int32 is written as -2147483647 - 1 because 2147483648 does not fit in an int
    // literal. The 1e30 Min time case raises Max time first, matching the Min, Max, Min order used
    // in the extreme-values test.
    const SaturationCase cases[] = {
        {"min time 1e30", {{MaxTime, 1e30f}, {MinTime, 1e30f}}, MinTime, 2147483647},
        {"min time -1e30", {{MinTime, -1e30f}}, MinTime, -2147483647 - 1},
        {"note infinity", {{Note, kInf}}, Note, 2147483647},
        {"note -1e30", {{Note, -1e30f}}, Note, -2147483647 - 1},
        {"max amplitude 1e30", {{MaxAmplitude, 1e30f}}, MaxAmplitude, 2147483647},
    };
    for (const SaturationCase& c : cases) {
        SCOPED_TRACE(c.name);
        Session session;
        for (const auto& [index, value] : c.setup) {
            session.set(index, value);
        }
        MarkedBuffer display;
        MarkedBuffer expected;
        session.dispatch(effGetParamDisplay, c.index, 0, display.data());
        // The expected text is whatever formatLong writes for the clamped count, and reading it
        // through text(9) also holds formatLong to the 9-byte limit.
        session.plug->formatLong(c.count, expected.data());
        EXPECT_EQ(display.text(9), expected.text(9));
    }
}

TEST(ParameterTexts, IndicesOutsideTheSevenWriteNothing) {
    Session session;
    // Includes one past the end, negatives and INT32_MIN. Every text opcode must return 0 and
    // leave all 96 bytes marked.
    for (const std::int32_t index : {7, -1, 8, 1000, std::numeric_limits<std::int32_t>::min()}) {
        for (const std::int32_t opcode : {effGetParamName, effGetParamLabel, effGetParamDisplay}) {
            SCOPED_TRACE(::testing::Message() << "index " << index << " opcode " << opcode);
            MarkedBuffer buffer;
            EXPECT_EQ(session.dispatch(opcode, index, 0, buffer.data()), 0);
            EXPECT_TRUE(buffer.untouched());
        }
    }
}

// For every index, extreme values and sample rates, names stay within 14 bytes and labels and
// value texts within 9, each with its NUL.
TEST(ParameterTexts, NoTextOutgrowsItsBufferAtExtremeValues) {
    // NaN, infinities, huge magnitudes and signed zeros are crossed with degenerate rates (zero,
    // negative, NaN, infinite, tiny), giving 63 sessions.
    const float values[] = {kNaN, kInf, -kInf, 1e30f, -1e30f, 0.0f, -0.0f, 1.0f, 12345.678f};
    const float rates[] = {44100.0f, 0.0f, 1e30f, kNaN, -1.0f, kInf, 1e-30f};
    for (const float rate : rates) {
        for (const float value : values) {
            SCOPED_TRACE(::testing::Message() << "rate " << rate << " value " << value);
            Session session;
            session.setSampleRate(rate);
            // Min before Max and Min again, so that every value ends up in force.
            for (const std::int32_t index : {MinTime, MaxTime, MinTime, MinAmplitude, MaxAmplitude,
                                             MinAmplitude, TimeDistrib, AmpDistrib, Note}) {
                session.set(index, value);
            }
            for (std::int32_t index = 0; index < kNumParams; ++index) {
                const float held = session.get(index);
                // NaN never equals itself, so a NaN set is accepted back only as a NaN; every
                // other value must be returned exactly as set.
                EXPECT_TRUE(held == value || (held != held && value != value)) << index;
            }
            // Runs from -1 to kNumParams inclusive, so one index just outside each end is also
            // probed.
            for (std::int32_t index = -1; index <= kNumParams; ++index) {
                MarkedBuffer name;
                MarkedBuffer label;
                MarkedBuffer display;
                session.dispatch(effGetParamName, index, 0, name.data());
                session.dispatch(effGetParamLabel, index, 0, label.data());
                session.dispatch(effGetParamDisplay, index, 0, display.data());
                if (index < 0 || index >= kNumParams) {
                    EXPECT_TRUE(name.untouched() && label.untouched() && display.untouched());
                    continue;
                }
                // The returned strings are ignored; only the bounds and NUL checks inside text()
                // matter here.
                name.text(14);
                label.text(9);
                display.text(9);
            }
        }
    }
}

TEST(Identity, NamesWithTheirExactBytes) {
    struct NameCase {
        std::int32_t opcode;
        const char* text;
        std::size_t bytes;
    };
    // Each byte count is the text's length plus its NUL, so the limit leaves no spare byte and one
    // extra character would fail.
    const NameCase cases[] = {
        {effGetEffectName, "Quillmont", 10},
        {effGetVendorString, "KOVA", 5},
        {effGetProductString, "KOVA midi tools", 16},
    };
    Session session;
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.text);
        MarkedBuffer buffer;
        // With a buffer the request answers 1; with a null pointer it answers 0.
        EXPECT_EQ(session.dispatch(c.opcode, 0, 0, buffer.data()), 1);
        EXPECT_EQ(buffer.text(c.bytes), c.text);
        EXPECT_EQ(session.dispatch(c.opcode, 0, 0, nullptr), 0);
    }
}

TEST(Identity, CategoryAndVendorVersion) {
    Session session;
    // The record's flags must mark the plug-in as a synth, and both the category and
    // vendor-version requests answer 1.
    EXPECT_EQ(session.effect->flags & effFlagsIsSynth, effFlagsIsSynth);
    EXPECT_EQ(session.dispatch(effGetPlugCategory), 1);
    EXPECT_EQ(session.dispatch(effGetVendorVersion), 1);
    EXPECT_EQ(session.effect->version, 1);
}

TEST(Identity, CapabilityAnswers) {
    struct CanDoCase {
        const char* text;
        VstIntPtr answer;
    };
    // Matching is exact and case-sensitive: prefixes, suffixes, a leading space and the empty
    // string all get 0, and only the two send capabilities answer 1 while the two receive ones
    // answer -1.
    const CanDoCase cases[] = {
        {"sendVstMidiEvent", 1},     {"sendVstEvents", 1},  {"receiveVstEvents", -1},
        {"receiveVstMidiEvent", -1}, {"sendvstevents", 0},  {"SENDVSTMIDIEVENT", 0},
        {"receivevstmidievent", 0},  {"sendVstEvent", 0},   {"receiveVstMidiEven", 0},
        {"sendVstEventsX", 0},       {" sendVstEvents", 0}, {"", 0},
        {"receiveVstTimeInfo", 0},   {"bypass", 0},
    };
    Session session;
    for (const CanDoCase& c : cases) {
        SCOPED_TRACE(c.text);
        // A writable copy is passed so the next check can show the plug-in left the query text
        // unchanged.
        std::string text = c.text;
        // A 64-bit host must see -1, not 4294967295.
        EXPECT_EQ(session.dispatch(effCanDo, 0, 0, text.data()), c.answer);
        EXPECT_EQ(text, c.text);
    }
    // A null query pointer gets 0 rather than a read through it.
    EXPECT_EQ(session.dispatch(effCanDo, 0, 0, nullptr), 0);
}

} // namespace
} // namespace quill::test
