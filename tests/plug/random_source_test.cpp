// The generator: its exact stream per thread, the range of the factor, and the factor's shape.
#include "plug/random_source.h"

#include "tests/plug/plug_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace quill::test {
namespace {

std::array<int, 5> firstFiveOnFreshThread() {
    std::array<int, 5> values{};
    onFreshThread([&] {
        for (int& value : values) {
            value = nextRandom();
        }
    });
    return values;
}

TEST(RandomSource, EveryFreshThreadStartsTheSameStream) {
    const std::array<int, 5> expected = {41, 18467, 6334, 26500, 19169};
    // Draws on this thread must not shift the stream of another.
    for (int i = 0; i < 3; ++i) {
        nextRandom();
    }
    EXPECT_EQ(firstFiveOnFreshThread(), expected);
    EXPECT_EQ(firstFiveOnFreshThread(), expected);
}

TEST(RandomSource, TwoThreadsEachDrawTheirOwnStream) {
    std::vector<int> first(1000);
    std::vector<int> second(1000);
    std::thread a([&] { std::generate(first.begin(), first.end(), nextRandom); });
    std::thread b([&] { std::generate(second.begin(), second.end(), nextRandom); });
    a.join();
    b.join();
    EXPECT_EQ(first, second);
    EXPECT_EQ(first[0], 41);
    EXPECT_EQ(first[4], 19169);
}

TEST(RandomSource, FirstFactorOnAFreshThread) {
    double factor = 0.0;
    onFreshThread([&] { factor = randomFactor(); });
    EXPECT_EQ(factor, std::exp(-(41 / 32767.0)));
    EXPECT_NEAR(factor, 0.998750, 1e-6);
}

// The state walks through all 2^32 values before it repeats, so a few million draws reach every
// 15-bit answer, both ends included.
TEST(RandomSource, AnswersCoverZeroTo32767AndNothingElse) {
    std::vector<bool> seen(32768, false);
    int distinct = 0;
    int outside = 0;
    onFreshThread([&] {
        for (int draw = 0; draw < (1 << 22) && distinct < 32768; ++draw) {
            const int value = nextRandom();
            if (value < 0 || value > 32767) {
                ++outside;
                continue;
            }
            if (!seen[static_cast<std::size_t>(value)]) {
                seen[static_cast<std::size_t>(value)] = true;
                ++distinct;
            }
        }
    });
    EXPECT_EQ(outside, 0);
    EXPECT_EQ(distinct, 32768);
}

TEST(RandomSource, FactorSpansInverseEToOne) {
    double lowest = 2.0;
    double highest = -1.0;
    onFreshThread([&] {
        for (int draw = 0; draw < (1 << 22); ++draw) {
            const double factor = randomFactor();
            lowest = std::min(lowest, factor);
            highest = std::max(highest, factor);
        }
    });
    EXPECT_EQ(lowest, std::exp(-1.0));
    EXPECT_EQ(highest, 1.0);
}

// The share of draws at or below x is 1 + ln x. The stream from a fresh thread is fixed, so the
// outcome is too; the tolerance is still the one a truly random sample of this size would need
// (Dvoretzky-Kiefer-Wolfowitz bound at a failure chance of 1e-9, plus one step of the 15-bit grid),
// so the check says something about the shape and not about one lucky sequence.
TEST(RandomSource, FactorFollowsOnePlusLogX) {
    constexpr int kDraws = 1 << 20;
    const double tolerance = std::sqrt(std::log(2.0 / 1e-9) / (2.0 * kDraws)) + 1.0 / 32768.0;
    const std::array<double, 9> points = {0.37, 0.4, 0.45, 0.5, 0.6, 0.7, 0.8, 0.9, 0.99};
    std::array<int, points.size()> atOrBelow{};
    int belowInverseE = 0;
    onFreshThread([&] {
        for (int draw = 0; draw < kDraws; ++draw) {
            const double factor = randomFactor();
            belowInverseE += factor < std::exp(-1.0) ? 1 : 0;
            for (std::size_t i = 0; i < points.size(); ++i) {
                atOrBelow[i] += factor <= points[i] ? 1 : 0;
            }
        }
    });
    EXPECT_EQ(belowInverseE, 0);
    for (std::size_t i = 0; i < points.size(); ++i) {
        SCOPED_TRACE(points[i]);
        const double share = static_cast<double>(atOrBelow[i]) / kDraws;
        EXPECT_NEAR(share, 1.0 + std::log(points[i]), tolerance);
    }
}

} // namespace
} // namespace quill::test
