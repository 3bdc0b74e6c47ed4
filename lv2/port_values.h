// What the LV2 control ports carry, turned into the plug-in's own parameter values.
//
// The ports speak the musician's units: milliseconds for the two times, whole numbers 0..127 for
// the velocities and the key, 0..1 for the distribution knobs. The plug-in keeps seconds and
// fractions of 127 and truncates toward zero when it turns them back into milliseconds, keys and
// velocities. A plain division would often land on the float just below the whole number
// (60 / 127 does not, 64 / 127 does), and the plug-in would then play key 63 where the port shows
// 64. So every whole number n becomes the float nearest n / scale, or the next float up when that
// one lies below n / scale: the plug-in's own product value * scale, taken in double precision
// and truncated, gives n back.

#pragma once

#include "host/numeric.h"

#include <cmath>
#include <cstdint>

namespace quill::lv2port {

// Port ranges, as the Turtle description declares them.
inline constexpr float kMaxMilliseconds = 1000.0f;
inline constexpr double kMillisecondsPerValue = 1000.0; // plug-in value 1.0 = 1000 ms
inline constexpr double kStepsPerValue = 127.0;         // plug-in value 1.0 = velocity/key 127

// The float nearest number / scale, moved up one float when the plug-in's truncation of
// value * scale would otherwise fall below `whole` (the whole part of number).
inline float valueNotBelow(double number, double whole, double scale) noexcept {
    float value = static_cast<float>(number / scale);
    if (static_cast<double>(value) * scale < whole) {
        value = std::nextafter(value, 2.0f);
    }
    return value;
}

// Max time and Min time: milliseconds (0..1000; NaN counts as 0) to seconds. The whole
// milliseconds the port shows are the ones the plug-in's Min time text shows.
inline float secondsFromMilliseconds(float milliseconds) noexcept {
    double ms = milliseconds;
    if (!(ms > 0.0)) {
        ms = 0.0;
    } else if (ms > kMaxMilliseconds) {
        ms = kMaxMilliseconds;
    }
    return valueNotBelow(ms, std::trunc(ms), kMillisecondsPerValue);
}

// Max amplitude, Min amplitude and Note: a whole number 0..127 (truncated toward zero, NaN and
// anything below 0 count as 0, anything above 127 as 127) to the plug-in's fraction of 127.
inline float valueFromMidiNumber(float number) noexcept {
    const double whole = truncateToMidiByte(number);
    return valueNotBelow(whole, whole, kStepsPerValue);
}

// Time distrib and Amp distrib: the same value, held within 0..1 (NaN counts as 0).
inline float valueFromFraction(float fraction) noexcept {
    if (!(fraction > 0.0f)) {
        return 0.0f;
    }
    return fraction < 1.0f ? fraction : 1.0f;
}

} // namespace quill::lv2port
