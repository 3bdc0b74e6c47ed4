// Time distrib and Amp distrib: each bends its own draw, from the exponential factor at 0 to an
// even spread between the minimum and the maximum at 1. Every stream is created and processed on a
// fresh thread, so the draws are those of the generator's fixed sequence.
#include "tests/plug/plug_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace quill::test {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The share of factors below x for a knob at v (0 to 1). The factor is
// r(u) = (1 - v) e^-u + v (1 - u) with u spread evenly over [0, 1]; r falls as u grows, so the
// factors below x are those with u above the u at which r(u) = x, found here by bisection. At
// v = 0 this is 1 + ln x, at v = 1 it is x.
double shareBelow(double v, double x) {
    const auto r = [v](double u) { return (1.0 - v) * std::exp(-u) + v * (1.0 - u); };
    if (x > 1.0) {
        return 1.0;
    }
    if (x <= r(1.0)) {
        return 0.0;
    }
    double lo = 0.0; // r(lo) >= x
    double hi = 1.0; // r(hi) < x
    for (int step = 0; step < 60; ++step) {
        const double mid = 0.5 * (lo + hi);
        (r(mid) >= x ? lo : hi) = mid;
    }
    return 1.0 - hi;
}

struct Note {
    int velocity;
    std::int64_t interval; // to the next note, in samples
};

// The first `count` notes after the first one (whose interval was drawn at creation), each with
// its velocity and the interval drawn with it, from an instance that `setup` prepares.
template <typename Setup>
std::vector<Note> drawNotes(Setup&& setup, std::size_t count) {
    const Stream stream = onFreshSession([&](Session& s) {
        setup(s);
        s.host.events.reserve(2 * count + 8);
        while (s.host.events.size() < 2 * (count + 2)) {
            s.run(1 << 20);
        }
    });
    std::vector<Note> notes;
    for (std::size_t i = 3; i + 2 < stream.events.size() && notes.size() < count; i += 2) {
        notes.push_back(
            {stream.events[i].velocity, stream.events[i + 2].time() - stream.events[i].time()});
    }
    EXPECT_EQ(notes.size(), count);
    return notes;
}

// The knobs bend the draws of the scheduler only: the first interval, drawn when the instance is
// created, keeps the exponential factor. On a fresh thread the draws are 41 (the first interval),
// 18467 (the first velocity) and 6334 (the interval after the first note), so with u = draw/32767:
//   exponential:  e^-u 44100 = 44044.9,   e^-u 127 = 72.3,   e^-u 44100 = 36348.8
//   even:                                 (1-u) 127 = 55.4,  (1-u) 44100 = 35575.1
TEST(DistribLaw, EachKnobBendsItsOwnDraw) {
    struct WorkedCase {
        const char* name;
        float timeDistrib;
        float ampDistrib;
        int firstVelocity;
        std::int64_t secondNote;
    };
    const WorkedCase cases[] = {
        {"both at 0", 0.0f, 0.0f, 72, 44044 + 36348},
        {"amp distrib 1", 0.0f, 1.0f, 55, 44044 + 36348},
        {"time distrib 1", 1.0f, 0.0f, 72, 44044 + 35575},
        {"both at 1", 1.0f, 1.0f, 55, 44044 + 35575},
    };
    for (const WorkedCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Stream stream = onFreshSession([&](Session& s) {
            s.set(TimeDistrib, c.timeDistrib);
            s.set(AmpDistrib, c.ampDistrib);
            s.runBlocks(1024, 80);
        });
        ASSERT_EQ(stream.events.size(), 4u);
        for (const NoteEvent& event : stream.events) {
            expectWellFormed(event);
        }
        EXPECT_EQ(stream.events[1].time(), 44044);
        EXPECT_EQ(stream.events[1].velocity, c.firstVelocity);
        EXPECT_EQ(stream.events[3].time(), c.secondNote);
    }
}

// Over many draws, for each setting: no drawn value lies outside the bounds the law gives, the
// lowest is reached, the highest is reached or missed by one (the very top needs the single draw
// u = 0), and the share of draws at or below every value in between follows the law. The stream
// is fixed, so the outcome is too; the tolerance is still what a truly random sample of this size
// needs (Dvoretzky-Kiefer-Wolfowitz bound, failure chance 1e-9, which holds at every point at
// once), plus two steps of the 32768-value grid of u, so that the check speaks of the shape.
TEST(DistribLaw, DrawnValuesKeepTheirBoundsAndFollowTheLaw) {
    struct LawCase {
        const char* name;
        ParamIndex knob; // AmpDistrib: velocities; TimeDistrib: intervals
        float v;
        float low;  // Min amplitude, or Min time in seconds
        float high; // Max amplitude, or Max time in seconds
        int lowest; // truncate(low + (1 - v) e^-1 (high - low)), in velocities or samples
        int highest;
    };
    // Max time 0.01 s gives an interval limit of 440 samples (0.01f * 44100 is 440.99...), 0.02 s
    // 881, 0.004 s 176.
    const LawCase cases[] = {
        {"velocities, exponential, 0..127", AmpDistrib, 0.0f, 0.0f, 1.0f, 46, 127},
        {"velocities, half way, 0..127", AmpDistrib, 0.5f, 0.0f, 1.0f, 23, 127},
        {"velocities, even, 0..127", AmpDistrib, 1.0f, 0.0f, 1.0f, 0, 127},
        {"velocities, even, 63.5..127", AmpDistrib, 1.0f, 0.5f, 1.0f, 63, 127},
        {"velocities, 0.3, 25.4..101.6", AmpDistrib, 0.3f, 0.2f, 0.8f, 45, 101},
        {"velocities, 0.75, 0..63.5", AmpDistrib, 0.75f, 0.0f, 0.5f, 5, 63},
        {"velocities, even, fixed at 63.5", AmpDistrib, 1.0f, 0.5f, 0.5f, 63, 63},
        {"intervals, exponential, 0..440", TimeDistrib, 0.0f, 0.0f, 0.01f, 161, 440},
        {"intervals, half way, 88.2..440", TimeDistrib, 0.5f, 0.002f, 0.01f, 152, 440},
        {"intervals, 0.25, 220.5..881", TimeDistrib, 0.25f, 0.005f, 0.02f, 402, 881},
        // Intervals drawn below 10 samples become 10.
        {"intervals, even, 0..440", TimeDistrib, 1.0f, 0.0f, 0.01f, 10, 440},
        {"intervals, even, fixed at 176", TimeDistrib, 1.0f, 0.004f, 0.004f, 176, 176},
    };
    constexpr std::size_t kDraws = 1 << 17;
    const double tolerance = std::sqrt(std::log(2.0 / 1e-9) / (2.0 * kDraws)) + 2.0 / 32768.0;
    for (const LawCase& c : cases) {
        SCOPED_TRACE(c.name);
        const bool velocities = c.knob == AmpDistrib;
        const std::vector<Note> notes = drawNotes(
            [&](Session& s) {
                // Max before Min: from the defaults (0 and 1) neither stops at its partner.
                s.set(velocities ? MaxAmplitude : MaxTime, c.high);
                s.set(velocities ? MinAmplitude : MinTime, c.low);
                if (velocities) {
                    s.set(MaxTime, 0.0005f); // notes 10 to 22 samples apart
                }
                s.set(c.knob, c.v);
            },
            kDraws);
        ASSERT_EQ(notes.size(), kDraws);

        std::vector<std::int64_t> values;
        values.reserve(notes.size());
        for (const Note& note : notes) {
            values.push_back(velocities ? note.velocity : note.interval);
        }
        std::sort(values.begin(), values.end());
        EXPECT_EQ(values.front(), c.lowest);
        EXPECT_LE(values.back(), c.highest);
        EXPECT_GE(values.back(), c.highest - 1);

        // value <= k exactly when the unrounded draw low + r (high - low) is below k + 1.
        const double scale = velocities ? 127.0 : 44100.0;
        const double low = static_cast<double>(c.low) * scale;
        const double high = velocities ? static_cast<double>(c.high) * 127.0 : c.highest;
        double worst = 0.0;
        std::int64_t worstAt = c.lowest;
        for (std::int64_t k = c.lowest; k < c.highest; ++k) {
            const auto atOrBelow =
                std::upper_bound(values.begin(), values.end(), k) - values.begin();
            const double share = static_cast<double>(atOrBelow) / kDraws;
            const double x = (static_cast<double>(k) + 1.0 - low) / (high - low);
            const double miss = std::abs(share - shareBelow(static_cast<double>(c.v), x));
            if (miss > worst) {
                worst = miss;
                worstAt = k;
            }
        }
        EXPECT_LE(worst, tolerance) << "share of the values at or below " << worstAt;
    }
}

// Values below 0 and NaN act as 0, values above 1 as 1: the streams are byte for byte those of
// the ends. 0 itself, set or left at its default, gives the stream of the exponential factor.
TEST(DistribLaw, ValuesOutsideZeroToOneActAsTheNearestEnd) {
    auto streamWith = [](bool set, float distrib) {
        return onFreshSession([=](Session& s) {
            s.set(MaxTime, 0.01f);
            if (set) {
                s.set(TimeDistrib, distrib);
                s.set(AmpDistrib, distrib);
            }
            s.runBlocks(4096, 30);
        });
    };
    const Stream untouched = streamWith(false, 0.0f);
    const Stream even = streamWith(true, 1.0f);
    ASSERT_GT(untouched.events.size(), 100u);
    ASSERT_GT(even.events.size(), 100u);
    // The two ends differ, or the comparisons below would prove nothing.
    ASSERT_NE(untouched.events.size(), even.events.size());

    struct EndCase {
        float value;
        const Stream* expected;
    };
    const EndCase cases[] = {
        {0.0f, &untouched},  {-0.0f, &untouched}, {-1.0f, &untouched}, {-1e-30f, &untouched},
        {-kInf, &untouched}, {kNaN, &untouched},  {1.0000001f, &even}, {2.0f, &even},
        {1e30f, &even},      {kInf, &even},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.value);
        const Stream other = streamWith(true, c.value);
        ASSERT_EQ(other.events.size(), c.expected->events.size());
        for (std::size_t i = 0; i < other.events.size(); ++i) {
            EXPECT_EQ(std::memcmp(other.events[i].raw, c.expected->events[i].raw, 32), 0);
            EXPECT_EQ(other.events[i].block, c.expected->events[i].block);
        }
    }
}

} // namespace
} // namespace quill::test
