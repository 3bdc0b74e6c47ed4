// The plug-in's own random generator. Its state is held per thread and starts at 1 on a thread's
// first draw, so a thread that creates and runs a plug-in always hears the same stream.
#pragma once

#include <cmath>
#include <cstdint>

namespace quill {

// any thread: the calling thread's generator state. The reference stays valid, and is this
// thread's alone, for the thread's whole life, so a caller that draws many times can look it up
// once.
std::uint32_t& threadRandomState() noexcept;

// The next value of the generator whose state is `state`, from 0 to 32767.
inline int nextRandomFrom(std::uint32_t& state) noexcept {
    state = state * 214013u + 2531011u;
    return static_cast<int>((state >> 16) & 0x7FFFu);
}

// exp(-nextRandomFrom(state) / 32767), from e^-1 to 1; values near e^-1 are the most frequent.
inline double randomFactorFrom(std::uint32_t& state) noexcept {
    return std::exp(-(nextRandomFrom(state) / 32767.0));
}

// How far a draw leans from the exponential factor towards the uniform one, from a Time distrib
// or Amp distrib value: 0 for values at or below 0 and for NaN, 1 for values at or above 1, the
// value itself between.
inline double uniformWeight(float value) noexcept {
    if (!(value > 0.0f)) {
        return 0.0;
    }
    if (value >= 1.0f) {
        return 1.0;
    }
    return static_cast<double>(value);
}

// One draw, u = nextRandomFrom(state) / 32767, bent into the factor
//   (1 - weight) * exp(-u) + weight * (1 - u)
// with `weight` from 0 to 1 (see uniformWeight). At weight 0 it is exp(-u) bit for bit, the
// factor of randomFactorFrom, which lies from e^-1 to 1 with its values near e^-1 the most
// frequent; at weight 1 it is 1 - u, spread evenly from 0 to 1; between, it lies from
// (1 - weight) * e^-1 to 1. It falls as u grows, so the share of factors at or below x is the
// share of draws with u at or above the u that gives x.
inline double blendedFactorFrom(std::uint32_t& state, double weight) noexcept {
    const double u = nextRandomFrom(state) / 32767.0;
    return (1.0 - weight) * std::exp(-u) + weight * (1.0 - u);
}

// any thread: the next value of the calling thread's generator, from 0 to 32767
int nextRandom() noexcept;

// any thread: exp(-nextRandom() / 32767), from e^-1 to 1; values near e^-1 are the most frequent
double randomFactor() noexcept;

} // namespace quill
