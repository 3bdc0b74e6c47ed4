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
    const auto note = [](float x) { // as Quillmont's Note: 0..127 in whole steps
        return quill::ShownText("   " + std::to_string(static_cast<int>(x * 127.0f)));
    };
    const std::vector<std::pair<std::string, float>> good = {
        {"0", 0.0f}, {"1", 1.0f}, {"0.5", 0.5f}, {"1e-1", 0.1f}, {".25", 0.25f}, {"1.0", 1.0f}};
    for (const auto& [text, value] : good) {
        EXPECT_EQ(quill::rawValue("Note", text, note), value) << text;
    }

    // Outside 0..1 the message says how to give the value as shown, when that works.
    const auto distrib = [](float x) {
        return quill::ShownText(x < 0.5f ? "exponent" : "uniform");
    };
    struct Bad {
        std::string text;
        quill::ShowAt show;
        std::string reason;
    };
    const std::vector<Bad> bad = {
        {"", note, "is not a number"},
        {"abc", note, "is not a number"},
        {"0.5x", note, "is not a number"},
        {"nan", note, "is not a number"},
        {"inf", note, "is not a number"},
        {"1e999", note, "is not a number"},
        {"64", note,
         "is outside 0..1; for the number the plug-in shows, write Note=@64 (it "
         "shows 0 at 0 and 127 at 1)"},
        {"-0.1", note,
         "is outside 0..1; give a raw value from 0 to 1, or @ and a number the "
         "plug-in shows (it shows 0 at 0 and 127 at 1)"},
        {"63.5", note, "or @ and a number the plug-in shows"},
        {"2", distrib,
         "is outside 0..1, the values it takes (it shows exponent at 0 and uniform "
         "at 1)"},
    };
    for (const Bad& b : bad) {
        try {
            quill::rawValue("Note", b.text, b.show);
            ADD_FAILURE() << "accepted '" << b.text << "'";
        } catch (const quill::UsageError& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find(b.reason), std::string::npos) << message;
            EXPECT_NE(message.find("'Note'"), std::string::npos) << message;
        }
        if (b.reason == "is not a number") {
            EXPECT_THROW(quill::parseRawValue("Note", b.text), quill::UsageError) << b.text;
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
    const auto note = [](float x) { // 0..127 in whole steps, rounded
        return "   " + std::to_string(static_cast<int>(std::lround(x * 127.0f)));
    };
    struct Case {
        std::function<std::string(float)> show;
        double target;
    };
    const auto logarithmic = [](float x) { // 20 Hz to 20 kHz
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.0f Hz", 20.0 * std::pow(1000.0, static_cast<double>(x)));
        return std::string(buf);
    };
    const std::vector<Case> cases = {
        {note, 64},
        {note, 0},
        {note, 127},
        {fixed("%.3f ms", 1000.0, 0.0), 200},
        {fixed("%.3f ms", 1000.0, 0.0), 0.125},
        {fixed("%.6f", -24.0, 12.0), -6}, // falls from 12 to -12
        {fixed("%.1f dB", 48.0, -24.0), 3.5},
        {logarithmic, 440},
        {logarithmic, 20000},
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
        {{note, 63.5},
         "the texts jump over it (\"63\" at raw value 0.49999997, \"64\" at raw value 0.5)"},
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

// Texts that follow the value in a straight line: @N is the value that line gives for N, or the
// nearest that shows N where rounding puts the line's value just outside; a Min and a Max with
// the same N come out the same in either order. The pair is kept as Quillmont keeps it: a Min set
// above its Max stops at it, and the other way round.
TEST(ToolText, ValuesAsShownLandOnTheLine) {
    struct TimePair {
        float max = 1.0f, min = 0.0f;
        static std::optional<float> moved(float set, float kept) {
            return set == kept ? std::nullopt : std::optional<float>(kept);
        }
        quill::ShownText setMax(float x) {
            max = std::max(x, min);
            // Whole samples at 44.1 kHz, at least 10, shown in milliseconds.
            const auto samples = std::max(10, static_cast<int>(44100.0 * static_cast<double>(max)));
            char text[32];
            std::snprintf(text, sizeof text, "%.4f", samples * 1000.0 / 44100.0);
            return {text, moved(x, max)};
        }
        quill::ShownText setMin(float x) {
            min = std::min(x, max);
            return {std::to_string(static_cast<int>(static_cast<double>(min) * 1000.0)),
                    moved(x, min)};
        }
    };
    for (const bool maxFirst : {false, true}) {
        struct Pair {
            int maxMs, minMs;
            float maxRaw, minRaw;
        };
        for (const Pair& c :
             {Pair{500, 500, 0.5f, 0.5f}, Pair{200, 50, 0.2f, 0.05f}, Pair{1000, 1000, 1.0f, 1.0f},
              // The float nearest 0.01 is 440.99999 samples: the next one up
              // is 441.
              Pair{10, 0, std::nextafter(0.01f, 1.0f), 0.0f}}) {
            SCOPED_TRACE(std::to_string(c.maxMs) + " and " + std::to_string(c.minMs) +
                         (maxFirst ? ", Max first" : ", Min first"));
            TimePair pair;
            const auto setMax = [&] {
                const float raw = quill::findShownValue([&](float x) { return pair.setMax(x); },
                                                        "Max time", "plug.so", c.maxMs);
                pair.setMax(raw);
                EXPECT_EQ(raw, c.maxRaw);
            };
            const auto setMin = [&] {
                const float raw = quill::findShownValue([&](float x) { return pair.setMin(x); },
                                                        "Min time", "plug.so", c.minMs);
                pair.setMin(raw);
                EXPECT_EQ(raw, c.minRaw);
            };
            if (maxFirst) {
                setMax();
                setMin();
            } else {
                setMin();
                setMax();
            }
            EXPECT_EQ(pair.max, c.maxRaw);
            EXPECT_EQ(pair.min, c.minRaw);
        }
    }

    // Truncated whole steps: the float nearest 64 / 127 shows 63, the next one up 64.
    const auto key = [](float x) { return std::to_string(static_cast<int>(x * 127.0)); };
    for (const int n : {1, 60, 64, 127}) {
        const float raw = quill::findShownValue(key, "Note", "plug.so", n);
        EXPECT_EQ(key(raw), std::to_string(n));
        EXPECT_NE(key(std::nextafter(raw, 0.0f)), std::to_string(n)) << n << " at " << raw;
    }
    // Rounded texts: exactly where the line says.
    const auto gain = [](float x) {
        char text[32];
        std::snprintf(text, sizeof text, "%.6f", -24.0 + 48.0 * static_cast<double>(x));
        return std::string(text);
    };
    EXPECT_EQ(quill::findShownValue(gain, "Low", "plug.so", -6), 0.375f);
}

TEST(ToolText, SecondsBecomeTheNearestFrameCount) {
    EXPECT_EQ(quill::framesForSeconds(10.0, 44100.0), 441000);
    EXPECT_EQ(quill::framesForSeconds(0.0, 44100.0), 0);
    EXPECT_EQ(quill::framesForSeconds(1.0 / 3.0, 48000.0), 16000);
    EXPECT_EQ(quill::framesForSeconds(0.00001, 44100.0), 0); // 0.441 frames
    EXPECT_EQ(quill::framesForSeconds(0.00002, 44100.0), 1); // 0.882 frames
}
