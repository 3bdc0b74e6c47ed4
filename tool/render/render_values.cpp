/*
 * Parses what a render is given on the command line and in automation files: parameters and
 * programs by index or name, raw and "@" values, numbers inside parameter texts, and times.
 * findParameter and findProgram share the same steps: indexIn reads an all-digit reference as an
 * index, then they try an exact name match, then a match through trimLower, and on failure
 * numberedList builds the list for the message. readAutomationFile bounds the file's size and line
 * length while reading it. parseAutomation turns that text into ParameterChange records in time
 * order; it checks "@" values now and leaves raw values for when the plug-in is loaded. Errors are
 * thrown as UsageError naming the value and, for file input, FILE:LINE.
 */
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

namespace quill {

namespace {

// Strips any whitespace at both ends (tabs included, through isspace) and lowercases, so "
// Cutoff\t" becomes "cutoff"; characters go through unsigned char because isspace and tolower are
// undefined for negative values.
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

// Empty text is not an index, so an empty reference falls through to the name lookups.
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
    // Leading zeros are accepted ("0012" is 12); the index is used only after the length check
    // below.
    const long index = std::strtol(text.c_str(), nullptr, 10);
    // Text of more than nine digits is out of range whatever strtol made of it; nine digits or
    // fewer always fit in a long and an int32_t.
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
    // A reference made only of digits is always taken as an index and never compared with the
    // names.
    if (const auto index = indexIn(name, count, "parameter index " + name, path, "parameters")) {
        return *index;
    }
    std::vector<std::string> names;
    // The names are fetched once, so nameOf runs exactly count times for both passes below.
    names.reserve(static_cast<std::size_t>(count));
    for (std::int32_t i = 0; i < count; ++i) {
        names.push_back(nameOf(i));
    }
    for (std::int32_t i = 0; i < count; ++i) {
        if (names[static_cast<std::size_t>(i)] == name) {
            return i;
        }
    }
    // The loose pass runs only when no name matched exactly; two loose matches throw, while one
    // exact match wins even if other names match loosely.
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
    // strtod sets errno only on error, so it is cleared first to make the ERANGE test mean this
    // call.
    errno = 0;
    const double v = std::strtod(begin, &end);
    // Refuses trailing text ("0.5x"), empty text, overflow, and "inf" or "nan", which strtod
    // accepts but isfinite rejects.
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
    // O_NOCTTY keeps a terminal given as the path from becoming the controlling terminal.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        throw refuse(std::string("cannot be read: ") + std::strerror(errno));
    }
    std::string text;
    // Every throw below passes through the catch, which closes the descriptor and rethrows, so it
    // is closed on every path.
    try {
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            throw refuse(std::string("cannot be read: ") + std::strerror(errno));
        }
        if (S_ISDIR(st.st_mode)) {
            throw refuse("is a directory, not an automation file");
        }
        // Devices are refused before any read, so /dev/zero is turned away at once.
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
            throw refuse("is a device, not an automation file");
        }
        const auto tooLarge = [&] {
            return refuse("is larger than " + std::to_string(kAutomationFileLimit >> 20) +
                          " MiB, far more than automation needs");
        };
        // Only a regular file has a meaningful st_size; a pipe is bounded by the check inside the
        // read loop.
        if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kAutomationFileLimit) {
            throw tooLarge();
        }
        std::size_t lineLength = 0; // of the line being read
        int lineNumber = 1;
        char buffer[1 << 16];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            // A read interrupted by a signal is retried rather than reported.
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                throw refuse(std::string("cannot be read: ") + std::strerror(errno));
            }
            if (n == 0) {
                break;
            }
            // Checked before appending, so the text never grows past kAutomationFileLimit.
            if (text.size() + static_cast<std::size_t>(n) > kAutomationFileLimit) {
                throw tooLarge();
            }
            // lineLength carries over between reads, so a line split across two buffers is
            // measured whole; a '\r' counts toward the length.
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
    // lineNumber counts every line, skipped ones included, so messages match the file; a final
    // '\n' adds no empty line because start then equals the size.
    for (int lineNumber = 1; start < text.size(); ++lineNumber) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        start = end + 1;
        // Drops the '\r' of CRLF line endings.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const std::string where = fileName + ":" + std::to_string(lineNumber);
        const std::string trimmed = trimLower(line);
        // The trimmed text serves only this test, so a '#' after leading blanks still marks a
        // comment.
        if (trimmed.empty() || trimmed[0] == '#') {
            continue;
        }
        // Splitting at the first and last comma lets a parameter name hold commas: "1.5,Mix,
        // Dry,0.3" gives time "1.5", name "Mix, Dry" and value "0.3"; the name is not trimmed
        // here.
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
        // The empty test is needed because strtod on "" leaves stop on the terminating '\0'; any
        // leftover character, such as in "1.5s", fails the *stop test.
        if (timeText.empty() || *stop != '\0' || errno == ERANGE || !std::isfinite(time) ||
            time < 0.0) {
            failAt(where, "time '", timeText, "' is not a number of seconds from 0");
        }
        // Equal times pass, so several changes can take effect on the same frame.
        if (time < lastTime) {
            failAt(where, "time ", timeText, " is out of order: the lines must go forward in time");
        }
        lastTime = time;
        // In floating point until it is known to lie inside the render: a time of 1e15 s
        // has more frames than an integer holds.
        const double frame = std::round(time * sampleRate);
        // The time is rounded before the bound: at 48000 Hz with 480000 frames, 9.99999 s rounds
        // to frame 480000 and is refused.
        if (!(frame < static_cast<double>(frames))) {
            char length[96];
            std::snprintf(length, sizeof length, " is beyond the render, which is %.6g s long",
                          static_cast<double>(frames) / sampleRate);
            failAt(where, "time ", timeText, length);
        }
        change.frame = static_cast<std::int64_t>(frame);
        try {
            // A failure from parseShownValue is thrown again with FILE:LINE in front.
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
    // Checked before indexIn, so a digit reference to no programs gets this message rather than an
    // index range.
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
    // Unlike findParameter, the first loose match is returned and later ones are not checked.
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
    // The "@" is optional, so "64" and "@64" give the same number.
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

// strtod skips leading blanks and stops at the first character it cannot use, such as the space in
// "200 ms".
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

std::int64_t framesForSeconds(double seconds, double sampleRate) {
    // Rounds to the nearest frame, halves away from zero: 1.5 s at 44100 Hz is 66150 frames.
    return static_cast<std::int64_t>(std::llround(seconds * sampleRate));
}

} // namespace quill
