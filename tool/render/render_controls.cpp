/*
 * Turns the text of a setting or a program choice into a parameter position, a value or a selected
 * program for a loaded plug-in. findControl resolves the name first. controlValue then reads the
 * value against that parameter's range, its scale points, or the texts the plug-in shows for raw
 * values (through ShowAt); the caller sets the result. Lookups by symbol, port index and URI are
 * tried here, then fall back to the name matchers findParameter and findProgram. Failures become
 * messages that list what the plug-in does offer.
 */
#include "tool/render/render_controls.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace quill {

namespace {

bool allDigits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
}

// Ten significant digits for messages: 0.1 prints as 0.1 and 1e20 as 1e+20, without the trailing
// zeros of %f.
std::string number(double v) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.10g", v);
    return buf;
}

std::string lowered(const std::string& s) {
    std::string out = s;
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// A finite number and nothing else, or nothing.
std::optional<double> plainNumber(const std::string& text) {
    // errno is cleared first because strtod only sets it on error, and a stale ERANGE would reject
    // a good number; trailing text such as "0.5dB", inf and nan are all refused, so they fall
    // through to the label lookup.
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(begin, &end);
    if (text.empty() || end == begin || *end != '\0' || errno == ERANGE || !std::isfinite(v)) {
        return std::nullopt;
    }
    return v;
}

double inRange(const Parameter& p, const ParameterSetting& s, double v) {
    // Both ends are inclusive: with a range 0..1, a value of 1 passes and 1.0001 is refused.
    if (v < p.minimum || v > p.maximum) {
        throw UsageError("value " + s.value + " for parameter '" + s.name + "' is outside " +
                         number(p.minimum) + ".." + number(p.maximum));
    }
    return v;
}

} // namespace

std::size_t findControl(HostedPlugin& plug, const std::string& name) {
    const std::vector<Parameter>& params = plug.parameters();
    for (std::size_t i = 0; i < params.size(); ++i) {
        // An exact symbol match wins before anything else, so a symbol that looks like a number or
        // a name is never taken as a port or as another parameter's name.
        if (!params[i].symbol.empty() && params[i].symbol == name) {
            return i;
        }
    }
    // Only LV2 controls carry symbols; without any, a digit string goes to findParameter like any
    // other name.
    const bool symbols = std::any_of(params.begin(), params.end(),
                                     [](const Parameter& p) { return !p.symbol.empty(); });
    if (allDigits(name) && symbols) {
        // LV2 controls go by port index, which need not follow their order.
        for (std::size_t i = 0; i < params.size(); ++i) {
            if (std::to_string(params[i].id) == name) {
                return i;
            }
        }
        // Each line gives port, name and symbol, so the user can pick any of the three.
        std::string list;
        for (const Parameter& p : params) {
            list += "\n  " + std::to_string(p.id) + " \"" + p.name + "\" (" + p.symbol + ")";
        }
        throw UsageError("port " + name + " of " + plug.ref().text() +
                         " is not a control input; its controls are:" + list);
    }
    try {
        return static_cast<std::size_t>(findParameter(
            static_cast<std::int32_t>(params.size()),
            [&](std::int32_t i) { return params[static_cast<std::size_t>(i)].name; },
            plug.ref().text(), name));
    } catch (const UsageError&) {
        // Without symbols the matcher's own message stands; with them it is replaced by one that
        // lists every control.
        if (!symbols) {
            throw;
        }
        std::string list;
        for (const Parameter& p : params) {
            list += "\n  " + std::to_string(p.id) + " \"" + p.name + "\" (" + p.symbol + ")";
        }
        throw UsageError("unknown parameter '" + name + "' in " + plug.ref().text() +
                         "; its controls (port, name, symbol) are:" + list);
    }
}

double controlValue(HostedPlugin& plug, std::size_t index, const ParameterSetting& s,
                    bool verbose) {
    const Parameter& p = plug.parameters()[index];
    // A VST 2 parameter set to a raw value: what it shows, and where it put the value when it did
    // not keep it.
    const ShowAt showAt = [&](float x) {
        plug.setParameterValue(index, x);
        // Reading back shows whether the plug-in kept x; if it stored something else, that value
        // is returned with the text.
        const auto inForce = static_cast<float>(plug.parameterValue(index));
        return ShownText(plug.parameterText(index),
                         inForce == x ? std::nullopt : std::optional<float>(inForce));
    };
    double value = 0.0;
    if (isShownValue(s.value)) {
        const double target = parseShownValue(s.name, s.value);
        // The parameter already takes values in shown units, so the "@" number needs only the
        // range check.
        if (p.valueIsShown) {
            value = inRange(p, s, target);
        } else {
            // Found through the texts, which moves the parameter; others it moved are put back.
            std::vector<double> before;
            const std::size_t count = plug.parameters().size();
            before.reserve(count);
            // Every value is recorded first, because setting one VST 2 parameter may change
            // others.
            for (std::size_t i = 0; i < count; ++i) {
                before.push_back(plug.parameterValue(i));
            }
            value = findShownValue(showAt, s.name, plug.ref().text(), target);
            // Set again so the parameter holds the answer rather than whatever the search tried
            // last.
            plug.setParameterValue(index, value);
            // Restores only those that changed, and skips the target so the answer stays in place.
            for (std::size_t i = 0; i < count; ++i) {
                if (i != index && plug.parameterValue(i) != before[i]) {
                    plug.setParameterValue(i, before[i]);
                }
            }
            if (verbose) {
                std::fprintf(stderr, "quill: %s=%s: raw value %.9g, shown as \"%s\"\n",
                             s.name.c_str(), s.value.c_str(), value,
                             plug.parameterText(index).c_str());
            }
        }
        return value;
    }
    if (const std::optional<double> v = plainNumber(s.value)) {
        // A plain number is taken in the port's unit when values are shown; otherwise it is handed
        // to rawValue with ShowAt.
        return p.valueIsShown ? inRange(p, s, *v) : rawValue(s.name, s.value, showAt);
    }
    // A scale point by its label: exactly, then ignoring case.
    for (const bool exact : {true, false}) {
        // Within a pass the first matching point wins, so an exact match beats an earlier one that
        // differs only in case.
        for (const ScalePoint& point : p.scalePoints) {
            if (exact ? point.label == s.value : lowered(point.label) == lowered(s.value)) {
                return point.value;
            }
        }
    }
    if (p.scalePoints.empty()) {
        return parseRawValue(s.name, s.value); // says it is not a number
    }
    // Each label is listed with its value, in the form "Saw" (0), separated by commas.
    std::string labels;
    for (const ScalePoint& point : p.scalePoints) {
        labels += (labels.empty() ? "" : ", ") +
                  ("\"" + point.label + "\" (" + number(point.value) + ")");
    }
    throw UsageError("value '" + s.value + "' for parameter '" + s.name +
                     "' is neither a number nor one of its labels: " + labels);
}

void selectNamedProgram(HostedPlugin& plug, const std::string& wanted, bool verbose) {
    const std::vector<Program> programs = plug.programs();
    std::int32_t found = -1;
    // The loop does not stop at a hit, so among presets that share a URI the last one is taken.
    for (std::size_t i = 0; i < programs.size(); ++i) {
        if (!programs[i].uri.empty() && programs[i].uri == wanted) {
            found = static_cast<std::int32_t>(i);
        }
    }
    // With no URI match, the wanted text is resolved by findProgram against the program names,
    // whose order matches programs.
    if (found < 0) {
        std::vector<std::string> names;
        names.reserve(programs.size());
        for (const Program& p : programs) {
            names.push_back(p.name);
        }
        found = findProgram(names, plug.ref().text(), wanted);
    }
    plug.selectProgram(static_cast<std::size_t>(found));
    if (verbose) {
        const Program& p = programs[static_cast<std::size_t>(found)];
        const std::string uri = p.uri.empty() ? std::string() : " <" + p.uri + ">";
        std::fprintf(stderr, "quill: %s: program %d \"%s\"%s\n", plug.ref().text().c_str(),
                     static_cast<int>(found), p.name.c_str(), uri.c_str());
    }
}

} // namespace quill
