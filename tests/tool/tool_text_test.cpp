// The small texts quill prints and the values it accepts.
#include "tool/host/json.h"
#include "tool/info/plugin_info.h"
#include "tool/render/render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

TEST(ToolText, FlagNamesListNamedBitsThenTheRestAsNumbers) {
    const std::vector<std::pair<std::int32_t, std::string>> cases = {
        {0, "none"},
        {280, "CanMono|CanReplacing|IsSynth"},
        {17, "HasEditor|CanReplacing"},
        {1 | 4096, "HasEditor|4096"},
        {2 | 4 | 32 | 512 | 1024 | 2048,
         "HasClip|HasVu|ProgramChunks|NoSoundInStop|ExtIsAsync|ExtHasBuffer"},
        {static_cast<std::int32_t>(0x80000000u), "2147483648"},
    };
    for (const auto& [flags, names] : cases) {
        EXPECT_EQ(quill::flagNames(flags), names) << flags;
    }
}

TEST(ToolText, CategoriesAndFourCharacterCodes) {
    EXPECT_EQ(quill::categoryName(0), "Unknown");
    EXPECT_EQ(quill::categoryName(1), "Effect");
    EXPECT_EQ(quill::categoryName(2), "Synth");
    EXPECT_EQ(quill::categoryName(3), "Analysis");
    EXPECT_EQ(quill::categoryName(7), "Surround effect");
    EXPECT_EQ(quill::categoryName(10), "Shell");
    EXPECT_EQ(quill::categoryName(11), "Generator");
    EXPECT_EQ(quill::categoryName(12), "category 12");
    EXPECT_EQ(quill::categoryName(-1), "category -1");
    EXPECT_EQ(quill::categoryName(-1), "category -1");
    EXPECT_EQ(quill::fourCharText(0x7175696C), "quil");
    EXPECT_EQ(quill::fourCharText(0x56737450), "VstP");
    EXPECT_EQ(quill::fourCharText(0x00FF4120), "??A ");
}

TEST(ToolText, JsonStringsEscapeEverythingJsonForbids) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Quillmont", "\"Quillmont\""},
        {"   ms   ", "\"   ms   \""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"line\nnext\ttab", "\"line\\nnext\\ttab\""},
        {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""}, // UTF-8 passes through
        {"caf\xe9", "\"caf\\u00e9\""},      // other 8-bit text is read as Latin-1
        {"\xc3", "\"\\u00c3\""},            // a cut-off sequence is not UTF-8
        {"", "\"\""},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(quill::jsonString(in), out);
    }
}

TEST(ToolText, ParameterValuesAreNumbersFromZeroToOne) {
    const std::vector<std::pair<std::string, float>> good = {
        {"0", 0.0f}, {"1", 1.0f}, {"0.5", 0.5f}, {"1e-1", 0.1f}, {".25", 0.25f}, {"1.0", 1.0f}};
    for (const auto& [text, value] : good) {
        EXPECT_EQ(quill::parseParameterValue("Note", text), value) << text;
    }

    const std::vector<std::pair<std::string, std::string>> bad = {
        {"", "is not a number"},     {"abc", "is not a number"},  {"0.5x", "is not a number"},
        {"nan", "is not a number"},  {"inf", "is not a number"},  {"1e999", "is not a number"},
        {"-0.1", "is outside 0..1"}, {"1.01", "is outside 0..1"},
    };
    for (const auto& [text, reason] : bad) {
        try {
            quill::parseParameterValue("Note", text);
            ADD_FAILURE() << "accepted '" << text << "'";
        } catch (const quill::UsageError& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find(reason), std::string::npos) << message;
            EXPECT_NE(message.find("'Note'"), std::string::npos) << message;
        }
    }
}

// Value texts of made-up parameters: whole steps, a continuous value with a unit, one that
// falls from 0 to 1, and texts that skip numbers or are not numbers.
TEST(ToolText, ValuesAsShownAreFoundThroughTheTexts) {
    const auto fixed = [](const char* format, double scale, double offset) {
        return [=](float x) {
            char buf[64];
            std::snprintf(buf, sizeof buf, format, offset + scale * static_cast<double>(x));
            return std::string(buf);
        };
    };
    const auto note = [](float x) { // as Quillmont's Note: 0..127 in whole steps
        return "   " + std::to_string(static_cast<int>(std::lround(x * 127.0f)));
    };
    struct Case {
        std::function<std::string(float)> show;
        double target;
    };
    const std::vector<Case> cases = {
        {note, 64},
        {note, 0},
        {note, 127},
        {fixed("%.3f ms", 1000.0, 0.0), 200},
        {fixed("%.3f ms", 1000.0, 0.0), 0.125},
        {fixed("%.6f", -24.0, 12.0), -6}, // falls from 12 to -12
        {fixed("%.1f dB", 48.0, -24.0), 3.5},
    };
    for (const Case& c : cases) {
        const float raw = quill::findShownValue(c.show, "P", "plug.so", c.target);
        EXPECT_GE(raw, 0.0f);
        EXPECT_LE(raw, 1.0f);
        const std::optional<double> shown = quill::numberInText(c.show(raw));
        ASSERT_TRUE(shown.has_value()) << c.show(raw);
        EXPECT_EQ(*shown, c.target) << c.show(raw);
    }
    // Inside a whole step, not at its edge, so that float rounding cannot move it.
    const float mid = quill::findShownValue(note, "Note", "plug.so", 64);
    EXPECT_NEAR(mid * 127.0f, 64.0f, 0.3f);

    const std::vector<std::pair<Case, std::string>> bad = {
        {{note, 128}, "outside what the parameter shows"},
        {{note, 63.5}, "the texts jump over it"},
        {{fixed("%.0f", 10.0, 0.0), 10.5}, "outside"},
        {{[](float) { return std::string("exponent"); }, 1}, "shows \"exponent\", not a number"},
        {{[](float x) { return x < 0.5f ? std::string("1") : std::string("1 of 2"); }, 1},
         "not a number"},
        {{[](float x) { return std::string(x < 0.5f ? "0" : "10"); }, 5}, "jump over it"},
    };
    for (const auto& [c, reason] : bad) {
        try {
            const float raw = quill::findShownValue(c.show, "P", "plug.so", c.target);
            ADD_FAILURE() << c.target << " found at " << raw;
        } catch (const quill::UsageError& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find(reason), std::string::npos) << message;
            EXPECT_NE(message.find("parameter 'P' of plug.so"), std::string::npos) << message;
        }
    }

    EXPECT_TRUE(quill::isShownValue("@64"));
    EXPECT_FALSE(quill::isShownValue("0.5"));
    EXPECT_EQ(quill::parseShownValue("Note", "@-6.5"), -6.5);
    for (const std::string text : {"@", "@x", "@64ms", "@nan"}) {
        EXPECT_THROW(quill::parseShownValue("Note", text), quill::UsageError) << text;
    }
}

TEST(ToolText, SecondsBecomeTheNearestFrameCount) {
    EXPECT_EQ(quill::framesForSeconds(10.0, 44100.0), 441000);
    EXPECT_EQ(quill::framesForSeconds(0.0, 44100.0), 0);
    EXPECT_EQ(quill::framesForSeconds(1.0 / 3.0, 48000.0), 16000);
    EXPECT_EQ(quill::framesForSeconds(0.00001, 44100.0), 0); // 0.441 frames
    EXPECT_EQ(quill::framesForSeconds(0.00002, 44100.0), 1); // 0.882 frames
}
