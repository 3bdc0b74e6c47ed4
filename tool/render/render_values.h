// What a render is told on the command line and in automation files: parameters and programs
// by index or name, values from 0 to 1 or as the plug-in shows them ("@64"), times in seconds.
// Each parser throws UsageError with a message naming the value and, where it came from a file,
// the file and line.
#pragma once

#include "tool/cli/exit_codes.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quill {

struct ParameterSetting {
    std::string name;  // a parameter name, or its index in decimal
    std::string value; // a raw value from 0 to 1, or "@" and the number the plug-in shows
};

// A parameter change during the render (from an automation file).
struct ParameterChange {
    std::int64_t frame = 0; // where it takes effect, from the render's start
    ParameterSetting setting;
    std::string where; // "FILE:LINE", for messages
};

// Finds a parameter by its index ("3") or its name (exact, else ignoring case and blanks
// around it) among `count` parameters named by nameOf. Throws UsageError listing the names;
// `path` names the plug-in in messages.
std::int32_t findParameter(std::int32_t count,
                           const std::function<std::string(std::int32_t)>& nameOf,
                           const std::string& path, const std::string& name);

// Parses a raw parameter value: a finite number (whether it lies from 0 to 1 is checked where
// the plug-in is loaded, so that the message can show what the parameter shows). Throws
// UsageError.
double parseRawValue(const std::string& name, const std::string& text);

// The bounds of an automation file, checked while it is read: far more than any automation needs,
// so that a wrong file (/dev/zero, a recording) is refused at once instead of filling memory.
inline constexpr std::size_t kAutomationFileLimit = std::size_t{64} << 20; // bytes
inline constexpr std::size_t kAutomationLineLimit = std::size_t{64} << 10; // bytes a line

// The text of the automation file at `path` (a regular file or a pipe, such as <(...) gives).
// Throws UsageError for a file that cannot be read, a directory or a device, a file over
// kAutomationFileLimit or a line over kAutomationLineLimit, before reading more than that.
std::string readAutomationFile(const std::string& path);

// Reads an automation file: lines "time_s,parameter,value" (blank lines and lines starting
// with '#' are skipped; the parameter is the text between the first and the last comma). Times
// are finite, go up (or stay), and fall inside a render of `frames` frames at `sampleRate`
// (rounded to the nearest frame). Throws UsageError naming the file, the line and the reason.
std::vector<ParameterChange> parseAutomation(const std::string& fileName, const std::string& text,
                                             double sampleRate, std::int64_t frames);

// A program by its index ("2") or its name (exact, else ignoring case and blanks around it)
// among the program names. Throws UsageError listing them; `path` names the plug-in.
std::int32_t findProgram(const std::vector<std::string>& names, const std::string& path,
                         const std::string& wanted);

// A value as the plug-in shows it: "@" then a number ("@64").
bool isShownValue(const std::string& text);

// The number of an "@" value (the "@" may be left out). Throws UsageError.
double parseShownValue(const std::string& name, const std::string& text);

// The number at the start of a value text, after blanks; a unit may follow but no more digits.
std::optional<double> numberInText(const std::string& text);

// What a parameter shows once set to a raw value: its text, and where the plug-in put the value
// when it did not keep it as set (as Quillmont stops a Min at its Max).
struct ShownText {
    ShownText(std::string shown, std::optional<float> moved = std::nullopt)
        : text(std::move(shown)), movedTo(moved) {}
    std::string text;
    std::optional<float> movedTo; // the value in force; none when the value was kept
};

// Sets a parameter to a raw value and answers what it shows.
using ShowAt = std::function<ShownText(float)>;

// The raw value of a setting given as a number: the number, when it lies from 0 to 1. Outside,
// throws UsageError saying how to give the value as shown, with what the parameter shows at 0
// and 1 (read through showAt).
float rawValue(const std::string& name, const std::string& text, const ShowAt& showAt);

// The raw value from 0 to 1 whose text (showAt sets it and answers the text) shows `target` as
// a number. Where the texts follow the raw value in a straight line, the value that line gives
// for the target (or the nearest value that shows it, when rounding puts the line's value just
// outside); otherwise a value in the middle of those that show it, found by halving for texts
// that move one way from 0 to 1. Checked at the end. Throws UsageError when the text is not a
// number or no value shows the target.
float findShownValue(const ShowAt& showAt, const std::string& name, const std::string& path,
                     double target);

// Frames for a duration in seconds at a rate (rounded to the nearest frame).
std::int64_t framesForSeconds(double seconds, double sampleRate);

} // namespace quill
