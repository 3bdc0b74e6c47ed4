#include "tool/render/render_values.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace quill {

namespace {

std::string trimLower(const std::string& s) {
    std::size_t begin = 0, end = s.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(s[begin]))) {
        ++begin;
    }
    while (end > begin && std::isspace(static_cast<unsigned char>(s[end - 1]))) {
        --end;
    }
    std::string out = s.substr(begin, end - begin);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

bool allDigits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
}

// An index written in decimal ("3") among `count` items, or nothing when the text is not all
// digits. Throws UsageError when it is too large: "`subject` is out of range: `path` has 7
// `items` (0 to 6)".
std::optional<std::int32_t> indexIn(const std::string& text, std::int32_t count,
                                    const std::string& subject, const std::string& path,
                                    const char* items) {
    if (!allDigits(text)) {
        return std::nullopt;
    }
    const long index = std::strtol(text.c_str(), nullptr, 10);
    if (text.size() > 9 || index >= count) {
        throw UsageError(subject + " is out of range: " + path + " has " + std::to_string(count) +
                         " " + items + " (0 to " + std::to_string(count - 1) + ")");
    }
    return static_cast<std::int32_t>(index);
}

// The names one to a line with their indices, for the message of a name not found.
std::string numberedList(const std::vector<std::string>& names) {
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        list += "\n  " + std::to_string(i) + " \"" + names[i] + "\"";
    }
    return list;
}

} // namespace

std::int32_t findParameter(std::int32_t count,
                           const std::function<std::string(std::int32_t)>& nameOf,
                           const std::string& path, const std::string& name) {
    if (const auto index = indexIn(name, count, "parameter index " + name, path, "parameters")) {
        return *index;
    }
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(count));
    for (std::int32_t i = 0; i < count; ++i) {
        names.push_back(nameOf(i));
    }
    for (std::int32_t i = 0; i < count; ++i) {
        if (names[static_cast<std::size_t>(i)] == name) {
            return i;
        }
    }
    std::int32_t found = -1;
    for (std::int32_t i = 0; i < count; ++i) {
        if (trimLower(names[static_cast<std::size_t>(i)]) == trimLower(name)) {
            if (found >= 0) {
                throw UsageError("parameter name '" + name + "' is ambiguous; name it by index");
            }
            found = i;
        }
    }
    if (found >= 0) {
        return found;
    }
    throw UsageError("unknown parameter '" + name + "' in " + path +
                     (count ? "; its parameters are:" + numberedList(names) : "; it has none"));
}

double parseRawValue(const std::string& name, const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(begin, &end);
    if (text.empty() || end == begin || *end != '\0' || errno == ERANGE || !std::isfinite(v)) {
        throw UsageError("value '" + text + "' for parameter '" + name + "' is not a number");
    }
    return v;
}

[[noreturn]] void failAt(const std::string& where, const char* before, const std::string& text,
                         const char* after) {
    std::string message = where;
    message += ": ";
    message += before;
    message += text;
    message += after;
    throw UsageError(message);
}

std::string readAutomationFile(const std::string& path) {
    const auto refuse = [&](const std::string& why) {
        return UsageError("--automate: " + path + " " + why);
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        throw refuse(std::string("cannot be read: ") + std::strerror(errno));
    }
    std::string text;
    try {
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            throw refuse(std::string("cannot be read: ") + std::strerror(errno));
        }
        if (S_ISDIR(st.st_mode)) {
            throw refuse("is a directory, not an automation file");
        }
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
            throw refuse("is a device, not an automation file");
        }
        const auto tooLarge = [&] {
            return refuse("is larger than " + std::to_string(kAutomationFileLimit >> 20) +
                          " MiB, far more than automation needs");
        };
        if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kAutomationFileLimit) {
            throw tooLarge();
        }
        std::size_t lineLength = 0; // of the line being read
        int lineNumber = 1;
        char buffer[1 << 16];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                throw refuse(std::string("cannot be read: ") + std::strerror(errno));
            }
            if (n == 0) {
                break;
            }
            if (text.size() + static_cast<std::size_t>(n) > kAutomationFileLimit) {
                throw tooLarge();
            }
            for (ssize_t i = 0; i < n; ++i) {
                if (buffer[i] == '\n') {
                    lineLength = 0;
                    ++lineNumber;
                } else if (++lineLength > kAutomationLineLimit) {
                    throw UsageError(path + ":" + std::to_string(lineNumber) +
                                     ": the line is longer than " +
                                     std::to_string(kAutomationLineLimit >> 10) +
                                     " KiB; a line is time_s,parameter,value");
                }
            }
            text.append(buffer, static_cast<std::size_t>(n));
        }
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    return text;
}

std::vector<ParameterChange> parseAutomation(const std::string& fileName, const std::string& text,
                                             double sampleRate, std::int64_t frames) {
    std::vector<ParameterChange> changes;
    std::size_t start = 0;
    double lastTime = 0.0;
    for (int lineNumber = 1; start < text.size(); ++lineNumber) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const std::string where = fileName + ":" + std::to_string(lineNumber);
        const std::string trimmed = trimLower(line);
        if (trimmed.empty() || trimmed[0] == '#') {
            continue;
        }
        const std::size_t first = line.find(',');
        const std::size_t last = line.rfind(',');
        if (first == std::string::npos || first == last) {
            failAt(where, "'", line, "' is not time_s,parameter,value");
        }
        const std::string timeText = trimLower(line.substr(0, first));
        ParameterChange change;
        change.where = where;
        change.setting.name = line.substr(first + 1, last - first - 1);
        change.setting.value = trimLower(line.substr(last + 1)); // numbers, "@" and numbers
        char* stop = nullptr;
        errno = 0;
        const double time = std::strtod(timeText.c_str(), &stop);
        if (timeText.empty() || *stop != '\0' || errno == ERANGE || !std::isfinite(time) ||
            time < 0.0) {
            failAt(where, "time '", timeText, "' is not a number of seconds from 0");
        }
        if (time < lastTime) {
            failAt(where, "time ", timeText, " is out of order: the lines must go forward in time");
        }
        lastTime = time;
        // In floating point until it is known to lie inside the render: a time of 1e15 s
        // has more frames than an integer holds.
        const double frame = std::round(time * sampleRate);
        if (!(frame < static_cast<double>(frames))) {
            char length[96];
            std::snprintf(length, sizeof length, " is beyond the render, which is %.6g s long",
                          static_cast<double>(frames) / sampleRate);
            failAt(where, "time ", timeText, length);
        }
        change.frame = static_cast<std::int64_t>(frame);
        try {
            if (isShownValue(change.setting.value)) {
                parseShownValue(change.setting.name, change.setting.value);
            } // other values are checked against the parameter once the plug-in is loaded
        } catch (const UsageError& e) {
            throw UsageError(where + ": " + e.what());
        }
        changes.push_back(std::move(change));
    }
    return changes;
}

std::int32_t findProgram(const std::vector<std::string>& names, const std::string& path,
                         const std::string& wanted) {
    const auto count = static_cast<std::int32_t>(names.size());
    if (count == 0) {
        throw UsageError("program '" + wanted + "': " + path + " has no programs");
    }
    if (const auto index = indexIn(wanted, count, "program " + wanted, path, "programs")) {
        return *index;
    }
    for (std::int32_t i = 0; i < count; ++i) {
        if (names[static_cast<std::size_t>(i)] == wanted) {
            return i;
        }
    }
    for (std::int32_t i = 0; i < count; ++i) {
        if (trimLower(names[static_cast<std::size_t>(i)]) == trimLower(wanted)) {
            return i;
        }
    }
    throw UsageError("unknown program '" + wanted + "' in " + path +
                     "; its programs are:" + numberedList(names));
}

bool isShownValue(const std::string& text) { return !text.empty() && text[0] == '@'; }

double parseShownValue(const std::string& name, const std::string& text) {
    const std::string number = isShownValue(text) ? text.substr(1) : text;
    const char* begin = number.c_str();
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(begin, &end);
    if (number.empty() || end == begin || *end != '\0' || errno == ERANGE || !std::isfinite(v)) {
        throw UsageError("value '" + text + "' for parameter '" + name +
                         "' is not @ and a number (a value as the plug-in shows it)");
    }
    return v;
}

std::optional<double> numberInText(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(begin, &end);
    if (end == begin || errno == ERANGE || !std::isfinite(v)) {
        return std::nullopt;
    }
    // A unit may follow the number ("200 ms"), but no more digits.
    for (const char* c = end; *c != '\0'; ++c) {
        if (std::isdigit(static_cast<unsigned char>(*c)) != 0) {
            return std::nullopt;
        }
    }
    return v;
}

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

std::int64_t framesForSeconds(double seconds, double sampleRate) {
    return static_cast<std::int64_t>(std::llround(seconds * sampleRate));
}

} // namespace quill
