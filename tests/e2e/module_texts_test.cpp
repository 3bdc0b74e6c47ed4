// Names, texts, identity and capabilities as a host reads them from the built module.
#include "tool/host/plugin.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using namespace quill;

// The same built module as the other end-to-end tests; each test loads its own instance.
constexpr const char* kModule = QUILLMONT_PATH;

// Asks for a text into a buffer filled with a marker byte; answers the answer and the bytes
// written, counted up to the last byte that differs from the marker.
struct TextAnswer {
    // The value the dispatcher returned for the request.
    std::intptr_t answer;
    std::string text;
    // Counts from the buffer start up to and including the last byte that no longer holds the
    // marker, so "KOVA" plus its terminator gives 5.
    std::size_t bytesWritten;
};

TextAnswer askText(Plugin& plug, std::int32_t opcode, std::int32_t index = 0) {
    char buffer[64];
    // Filling with the marker lets the count below see where the writing stopped.
    std::memset(buffer, 0x5A, sizeof buffer);
    const std::intptr_t answer = plug.dispatch(opcode, index, 0, buffer);
    std::size_t written = sizeof buffer;
    // Walks back from the end past untouched marker bytes; a buffer the plug-in never touched
    // gives 0.
    while (written > 0 && static_cast<unsigned char>(buffer[written - 1]) == 0x5A) {
        --written;
    }
    // strnlen is bounded by written, so text never reads past the written bytes, even when no
    // terminator was written.
    return {answer, std::string(buffer, strnlen(buffer, written)), written};
}

TEST(ModuleIdentity, NamesWithTheirExactLengths) {
    Plugin plug = Plugin::load(kModule);
    struct Row {
        std::int32_t opcode;
        const char* text;
    } rows[] = {{vst::effGetEffectName, "Quillmont"},
                {vst::effGetVendorString, "KOVA"},
                {vst::effGetProductString, "KOVA midi tools"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const TextAnswer got = askText(plug, row.opcode);
        EXPECT_EQ(got.answer, 1);
        EXPECT_EQ(got.text, row.text);
        // strlen plus one means the terminator was written and no padding after it.
        EXPECT_EQ(got.bytesWritten, std::strlen(row.text) + 1);
    }
    EXPECT_EQ(plug.dispatch(vst::effGetPlugCategory), 1);
    EXPECT_EQ(plug.dispatch(vst::effGetVendorVersion), 1);
    EXPECT_EQ(plug.dispatch(vst::effGetVstVersion), 2200);
    // A null buffer is refused with 0 instead of being written through.
    EXPECT_EQ(plug.dispatch(vst::effGetEffectName, 0, 0, nullptr), 0);
}

TEST(ModuleIdentity, CapabilityAnswers) {
    Plugin plug = Plugin::load(kModule);
    // Matching is exact and case-sensitive: the receive capabilities answer -1, and lowercase
    // forms, prefixes, suffixes and the empty string answer 0.
    struct Row {
        const char* text;
        std::intptr_t answer;
    } rows[] = {{"sendVstMidiEvent", 1},  {"sendVstEvents", 1},
                {"receiveVstEvents", -1}, {"receiveVstMidiEvent", -1},
                {"sendvstevents", 0},     {"receivevstmidievent", 0},
                {"sendVstEvent", 0},      {"", 0},
                {"sendVstEventsX", 0},    {"receiveVstTimeInfo", 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(plug.canDo(row.text), row.answer);
    }
    // A null capability string answers 0.
    EXPECT_EQ(plug.dispatch(vst::effCanDo, 0, 0, nullptr), 0);
}

TEST(ModuleTexts, ParameterTextsAtTheDefaults) {
    Plugin plug = Plugin::load(kModule);
    struct Row {
        const char* name;
        const char* label;
        const char* display;
    } rows[] = {{"Max time", "   ms   ", "1000.000"},
                {"Min time", "   ms   ", "      0"},
                {"Time distrib", "", "exponent"},
                {"Max amplitude", "", "    127"},
                {"Min amplitude", "", "      0"},
                {"Amp distrib", "", "exponent"},
                {"Note", "", "     60"}};
    // Seven rows, one per parameter, matching numParams in the record test.
    for (std::int32_t i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        const TextAnswer name = askText(plug, vst::effGetParamName, i);
        const TextAnswer label = askText(plug, vst::effGetParamLabel, i);
        const TextAnswer display = askText(plug, vst::effGetParamDisplay, i);
        EXPECT_EQ(name.text, rows[i].name);
        EXPECT_EQ(label.text, rows[i].label);
        EXPECT_EQ(display.text, rows[i].display);
        // Parameter-name requests answer 0 even when they write a name, unlike the effect-name
        // requests, which answer 1.
        EXPECT_EQ(name.answer, 0);
        // The limits include the terminator: names up to 13 characters, labels and displays up to
        // 8.
        EXPECT_LE(name.bytesWritten, 14u);
        EXPECT_LE(label.bytesWritten, 9u);
        EXPECT_LE(display.bytesWritten, 9u);
    }
    // 7 is one past the last parameter and -1 is below the first; neither may write a single byte.
    for (std::int32_t outside : {7, -1}) {
        for (std::int32_t opcode :
             {vst::effGetParamName, vst::effGetParamLabel, vst::effGetParamDisplay}) {
            EXPECT_EQ(askText(plug, opcode, outside).bytesWritten, 0u);
        }
    }
    EXPECT_EQ(plug.text(vst::effGetProgramName), "MIDI Quillmont");
}

TEST(ModuleTexts, MaxTimeTextFollowsTheSampleRate) {
    Plugin plug = Plugin::load(kModule);
    plug.setSampleRate(48000.0f);
    // The interval limit keeps its 44100 samples until Max time is applied again.
    EXPECT_EQ(plug.text(vst::effGetParamDisplay, 0), "918.7500");
    // Selecting program 0 applies Max time again, so the limit is recomputed for 48000 Hz and the
    // display returns to 1000.
    plug.dispatch(vst::effSetProgram, 0, 0);
    EXPECT_EQ(plug.text(vst::effGetParamDisplay, 0), "1000.000");
}

} // namespace
