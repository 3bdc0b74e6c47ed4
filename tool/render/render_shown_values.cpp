// Values as the plug-in shows them ("@64"): the raw value from 0 to 1 whose text shows a number,
// found by reading the parameter's texts, and the message for a raw value outside 0..1 that says
// how to give it as shown.
#include "tool/render/render_values.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace quill {

namespace {

std::string trimmed(const std::string& text) {
    const std::size_t begin = text.find_first_not_of(' ');
    const std::size_t end = text.find_last_not_of(' ');
    return begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
}

std::string numberText(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.10g", v);
    return buf;
}

// A parameter set to a raw value: the number it shows, and where the plug-in put it.
struct Probe {
    float x = 0.0f;
    double shown = 0.0;
    std::optional<float> movedTo; // the value in force, when the plug-in did not keep x
};

// Reads the texts of one parameter as numbers; throws UsageError for a text that is not one.
class TextReader {
public:
    TextReader(const ShowAt& showAt, const std::string& name, const std::string& path)
        : showAt(showAt), name(name), path(path) {}

    Probe probe(float x, std::string* text = nullptr) const {
        const ShownText t = showAt(x);
        const std::optional<double> v = numberInText(t.text);
        if (!v) {
            throw UsageError("parameter '" + name + "' of " + path + " shows \"" + t.text +
                             "\", not a number; give it a value from 0 to 1");
        }
        if (text != nullptr) {
            *text = t.text;
        }
        return Probe{x, *v, t.movedTo};
    }

    double shown(double x) const { return probe(static_cast<float>(x)).shown; }

private:
    const ShowAt& showAt;
    const std::string& name;
    const std::string& path;
};

// x when it shows the target. Where the plug-in moves x (past a partner), the value it moves it
// to instead when that shows the target too and stays, so that nothing is left waiting for the
// partner to make room.
std::optional<float> settled(const TextReader& texts, float x, double target) {
    const Probe p = texts.probe(x);
    if (p.shown != target) {
        return std::nullopt;
    }
    if (p.movedTo) {
        const Probe to = texts.probe(*p.movedTo);
        if (to.shown == target && !to.movedTo) {
            return *p.movedTo;
        }
    }
    return x;
}

// The raw value for a target on the straight line the texts follow, if they follow one. The texts
// are read at 17 raw values evenly spaced from 0 to 1 and at the values the plug-in moved any of
// them to (a Min stopped at its Max); the line goes through the first and the last of those it
// kept as set (of all of them when it kept fewer than two), and every one of them must lie within
// 2 % of the line's rise from 0 to 1.
std::optional<double> lineValue(const TextReader& texts, double target) {
    constexpr int kSteps = 16;
    std::vector<Probe> all;
    std::vector<float> movedTo;
    const auto probed = [&](float x) {
        return std::any_of(all.begin(), all.end(), [x](const Probe& p) { return p.x == x; });
    };
    for (int i = 0; i <= kSteps; ++i) {
        all.push_back(texts.probe(static_cast<float>(i) / kSteps));
        const std::optional<float> to = all.back().movedTo;
        if (to && *to >= 0.0f && *to <= 1.0f &&
            std::find(movedTo.begin(), movedTo.end(), *to) == movedTo.end()) {
            movedTo.push_back(*to);
        }
    }
    for (const float x : movedTo) {
        if (!probed(x)) {
            all.push_back(texts.probe(x));
        }
    }
    std::sort(all.begin(), all.end(), [](const Probe& a, const Probe& b) { return a.x < b.x; });
    std::vector<Probe> kept;
    std::copy_if(all.begin(), all.end(), std::back_inserter(kept),
                 [](const Probe& p) { return !p.movedTo; });
    const std::vector<Probe>& points = kept.size() >= 2 ? kept : all;
    const double x0 = points.front().x, v0 = points.front().shown;
    if (!(points.back().x > x0)) {
        return std::nullopt;
    }
    const double slope = (points.back().shown - v0) / (points.back().x - x0);
    if (!(std::fabs(slope) > 0.0) || !std::isfinite(slope)) {
        return std::nullopt;
    }
    for (const Probe& p : points) {
        if (std::fabs(p.shown - (v0 + slope * (p.x - x0))) > 0.02 * std::fabs(slope)) {
            return std::nullopt;
        }
    }
    return x0 + (target - v0) / slope;
}

} // namespace

float rawValue(const std::string& name, const std::string& text, const ShowAt& showAt) {
    const double v = parseRawValue(name, text);
    if (v >= 0.0 && v <= 1.0) {
        return static_cast<float>(v);
    }
    const std::string message = "value " + text + " for parameter '" + name + "' is outside 0..1";
    const std::string low = showAt(0.0f).text;
    const std::string high = showAt(1.0f).text;
    const std::string ends = "it shows " + trimmed(low) + " at 0 and " + trimmed(high) + " at 1";
    if (!numberInText(low) || !numberInText(high)) {
        throw UsageError(message + ", the values it takes (" + ends + ")");
    }
    // Suggested only when it works.
    bool shown = true;
    try {
        findShownValue(showAt, name, "the plug-in", v);
    } catch (const UsageError&) {
        shown = false;
    }
    if (shown) {
        throw UsageError(message + "; for the number the plug-in shows, write " + name + "=@" +
                         text + " (" + ends + ")");
    }
    throw UsageError(message + "; give a raw value from 0 to 1, or @ and a number the plug-in " +
                     "shows (" + ends + ")");
}

float findShownValue(const ShowAt& showAt, const std::string& name, const std::string& path,
                     double target) {
    const TextReader texts(showAt, name, path);
    std::string lowText, highText;
    const double low = texts.probe(0.0f, &lowText).shown;
    const double high = texts.probe(1.0f, &highText).shown;
    const double sign = high >= low ? 1.0 : -1.0;
    const auto describe = [&](const std::string& why) {
        return UsageError("no value of parameter '" + name + "' of " + path + " shows " +
                          numberText(target) + why + " (0 shows \"" + lowText + "\", 1 shows \"" +
                          highText + "\")");
    };
    if (sign * target < sign * low || sign * target > sign * high) {
        const char* nearest = std::fabs(target - low) <= std::fabs(target - high) ? "0" : "1";
        throw UsageError(describe(": it is outside what the parameter shows").what() +
                         std::string("; the nearest it shows is at raw value ") + nearest + " (" +
                         name + "=" + nearest + ")");
    }
    // The lowest raw value whose text is at or past the target, then the lowest past it; the
    // texts are taken to move one way from 0 to 1. Those from the first up to the second show
    // the target when any value does.
    const auto lowestShowing = [&](bool strictlyPast) {
        if (strictlyPast ? sign * low > sign * target : sign * low >= sign * target) {
            return 0.0;
        }
        double below = 0.0, above = 1.0;
        for (int i = 0; i < 48 && static_cast<float>(below) != static_cast<float>(above); ++i) {
            const double middle = (below + above) / 2.0;
            const double v = texts.shown(middle);
            if (strictlyPast ? sign * v > sign * target : sign * v >= sign * target) {
                above = middle;
            } else {
                below = middle;
            }
        }
        return above;
    };
    const double first = lowestShowing(false);
    const double past = sign * high > sign * target ? lowestShowing(true) : 1.0;

    // The value on the line, moved into the values that show the target when rounding puts it
    // just outside them (Quillmont's Note: the float nearest 64 / 127 shows 63).
    if (const std::optional<double> onLine = lineValue(texts, target)) {
        const auto lowest = static_cast<float>(first);
        const float highest = past >= 1.0 && texts.shown(1.0) == target
                                  ? 1.0f
                                  : std::nextafter(static_cast<float>(past), 0.0f);
        const float x = std::clamp(static_cast<float>(*onLine), lowest, std::max(lowest, highest));
        if (std::fabs(static_cast<double>(x) - *onLine) <= 0.02) {
            if (const std::optional<float> found = settled(texts, x, target)) {
                return *found;
            }
        }
    }
    for (const double x : {(first + past) / 2.0, first, past}) {
        if (const std::optional<float> found = settled(texts, static_cast<float>(x), target)) {
            return *found;
        }
    }
    // The texts either side of the jump, so that the nearest values can be given instead.
    std::string beside;
    for (const float x :
         {std::nextafter(static_cast<float>(first), 0.0f), static_cast<float>(first)}) {
        std::string text;
        texts.probe(x, &text);
        char raw[32];
        std::snprintf(raw, sizeof raw, "%.9g", static_cast<double>(x));
        beside += (beside.empty() ? " (\"" : ", \"") + trimmed(text) + "\" at raw value " + raw;
    }
    throw describe(": the texts jump over it" + beside + "), or do not move one way from 0 to 1");
}

} // namespace quill
