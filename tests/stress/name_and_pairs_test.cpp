// Host threads that cross on the program name and on the two parameter pairs while a third thread
// processes. Two threads renaming and reading the name at once could read a text without a NUL
// inside the field and copy past it; two threads setting Max time at once could leave the
// interval limit at the other's value. Built under ThreadSanitizer this also proves the name and
// the pairs race-free.
#include "host/entry.h"
#include "plug/random_note_plug.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using quill::AEffect;
using quill::VstIntPtr;

VstIntPtr hostCallback(AEffect*, std::int32_t opcode, std::int32_t, VstIntPtr, void*, float) {
    return opcode == quill::audioMasterVersion ? 2400 : 0;
}

// One instance, made by the factory and reached through its record as a host reaches it.
struct Instance {
    Instance()
        : plug(static_cast<quill::RandomNotePlug*>(quill::createEffectInstance(hostCallback))),
          effect(plug != nullptr ? plug->getRecord() : nullptr) {}
    ~Instance() {
        if (effect != nullptr) {
            effect->dispatcher(effect, quill::effClose, 0, 0, nullptr, 0.0f);
        }
    }
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    void set(std::int32_t index, float value) { effect->setParameter(effect, index, value); }
    float get(std::int32_t index) { return effect->getParameter(effect, index); }

    quill::RandomNotePlug* plug;
    AEffect* effect;
};

// Processes blocks of 512 samples until `stop` is raised, as the host's audio thread does.
void processUntil(AEffect* effect, const std::atomic<bool>& stop) {
    while (!stop.load(std::memory_order_relaxed)) {
        effect->processReplacing(effect, nullptr, nullptr, 512);
    }
}

// All threads of a round meet here. It spins instead of using std::barrier, whose MinGW-w64
// runtime can miss a wake-up, so that this test runs on every platform.
class SpinBarrier {
public:
    explicit SpinBarrier(int count) : count(count) {}

    void arriveAndWait() {
        const int current = phase.load(std::memory_order_acquire);
        if (arrived.fetch_add(1, std::memory_order_acq_rel) + 1 == count) {
            arrived.store(0, std::memory_order_relaxed);
            phase.fetch_add(1, std::memory_order_release);
            return;
        }
        while (phase.load(std::memory_order_acquire) == current) {
            std::this_thread::yield();
        }
    }

private:
    const int count;
    std::atomic<int> arrived{0};
    std::atomic<int> phase{0};
};

// Names of one repeated letter each, of different lengths: a read that mixes two of them is none
// of the texts a whole name reads back as.
const std::string kNames[] = {std::string(23, 'A'), "BBBBBB", "",
                              std::string(30, 'C'), "Init",   "DD"};
const std::string kReadBack[] = {std::string(23, 'A'), "BBBBBB", "",
                                 std::string(23, 'C'), "Init 1", "DD"};

bool isWholeName(const std::string& text) {
    for (const std::string& name : kReadBack) {
        if (text == name) {
            return true;
        }
    }
    return false;
}

struct NameReads {
    std::int64_t overruns = 0; // no NUL inside the field, or a byte written after the NUL
    std::int64_t whole = 0;
    std::int64_t mixed = 0;
    std::size_t lastSet = 0; // index in kNames of the last name this thread set
};

// Reads the name into a buffer filled with a marker; answers the text, or counts an overrun.
std::string readName(AEffect* effect, NameReads& reads) {
    constexpr char kMark = 0x5A;
    char buffer[64];
    std::memset(buffer, kMark, sizeof buffer);
    effect->dispatcher(effect, quill::effGetProgramName, 0, 0, buffer, 0.0f);
    const void* end = std::memchr(buffer, '\0', quill::kProgramNameSize);
    if (end == nullptr) {
        ++reads.overruns;
        return {};
    }
    const auto length = static_cast<std::size_t>(static_cast<const char*>(end) - buffer);
    for (std::size_t i = length + 1; i < sizeof buffer; ++i) {
        if (buffer[i] != kMark) {
            ++reads.overruns;
            break;
        }
    }
    return std::string(buffer, length);
}

TEST(NameStress, RenamedAndReadWhileAThirdProcesses) {
    constexpr int kRenames = 200000;
    Instance instance;
    ASSERT_NE(instance.effect, nullptr);
    AEffect* effect = instance.effect;
    effect->dispatcher(effect, quill::effMainsChanged, 0, 1, nullptr, 0.0f);

    std::atomic<bool> stop{false};
    std::thread audio(processUntil, effect, std::cref(stop));
    NameReads reads[2];
    auto renameAndRead = [effect](int offset, NameReads& own) {
        for (int i = 0; i < kRenames; ++i) {
            own.lastSet = static_cast<std::size_t>(i + offset) % std::size(kNames);
            std::string name = kNames[own.lastSet];
            effect->dispatcher(effect, quill::effSetProgramName, 0, 0, name.data(), 0.0f);
            const std::string text = readName(effect, own);
            ++(isWholeName(text) ? own.whole : own.mixed);
        }
    };
    std::thread first(renameAndRead, 0, std::ref(reads[0]));
    std::thread second(renameAndRead, 3, std::ref(reads[1]));
    first.join();
    second.join();
    stop.store(true, std::memory_order_relaxed);
    audio.join();

    std::printf("name: %lld whole reads, %lld mixed while a rename was half done\n",
                static_cast<long long>(reads[0].whole) + reads[1].whole,
                static_cast<long long>(reads[0].mixed) + reads[1].mixed);
    EXPECT_EQ(reads[0].overruns + reads[1].overruns, 0);
    EXPECT_GT(reads[0].whole + reads[1].whole, 0);
    // Once the renames stop the field holds one whole name: the last one of either thread.
    NameReads last;
    const std::string text = readName(effect, last);
    EXPECT_EQ(last.overruns, 0);
    const std::string& expected0 = kReadBack[reads[0].lastSet];
    const std::string& expected1 = kReadBack[reads[1].lastSet];
    EXPECT_TRUE(text == expected0 || text == expected1)
        << "\"" << text << "\" is neither \"" << expected0 << "\" nor \"" << expected1 << "\"";
}

std::int32_t limitAt44100(float maxTime) {
    const auto samples = static_cast<std::int32_t>(44100.0 * static_cast<double>(maxTime));
    return samples < 10 ? 10 : samples;
}

bool sameBits(float a, float b) {
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// Three threads set Max time and Min time (and the amplitudes) at the same moment, round after
// round, with values that often cross the partner; between rounds the pairs must be ordered, the
// interval limit must follow the Max time in force, and the program must hold the values in force.
TEST(PairStress, ThreeSettersLeaveThePairsOrdered) {
    constexpr int kRounds = 4000;
    constexpr int kSetters = 3;
    static constexpr float kValues[] = {0.05f, 0.1f, 0.2f, 0.3f, 0.5f, 0.7f, 0.9f};
    static constexpr std::int32_t kPaired[] = {quill::MaxTime,      quill::MinTime,
                                               quill::MaxTime,      quill::MinTime,
                                               quill::MaxAmplitude, quill::MinAmplitude};
    Instance instance;
    ASSERT_NE(instance.effect, nullptr);
    instance.effect->dispatcher(instance.effect, quill::effMainsChanged, 0, 1, nullptr, 0.0f);

    std::atomic<bool> stop{false};
    std::thread audio(processUntil, instance.effect, std::cref(stop));
    SpinBarrier start(kSetters + 1);
    SpinBarrier done(kSetters + 1);
    std::vector<std::thread> setters;
    setters.reserve(kSetters);
    for (int s = 0; s < kSetters; ++s) {
        setters.emplace_back([&instance, &start, &done, s] {
            std::mt19937 random(20261212u + static_cast<std::uint32_t>(s));
            std::uniform_int_distribution<std::size_t> which(0, std::size(kPaired) - 1);
            std::uniform_int_distribution<std::size_t> value(0, std::size(kValues) - 1);
            for (int round = 0; round < kRounds; ++round) {
                start.arriveAndWait();
                // Every setter starts with Max time, so that the three cross on it each round.
                instance.set(quill::MaxTime, kValues[value(random)]);
                instance.set(kPaired[which(random)], kValues[value(random)]);
                done.arriveAndWait();
            }
        });
    }
    std::int64_t outOfOrder = 0;
    std::int64_t staleLimits = 0;
    std::int64_t staleCopies = 0;
    for (int round = 0; round < kRounds; ++round) {
        start.arriveAndWait();
        done.arriveAndWait();
        const float maxTime = instance.get(quill::MaxTime);
        const float minTime = instance.get(quill::MinTime);
        const float maxAmplitude = instance.get(quill::MaxAmplitude);
        const float minAmplitude = instance.get(quill::MinAmplitude);
        outOfOrder += (maxTime < minTime ? 1 : 0) + (maxAmplitude < minAmplitude ? 1 : 0);
        staleLimits += instance.plug->getMaxIntervalSamples() == limitAt44100(maxTime) ? 0 : 1;
        // Selecting the program passes its copy through the setter: it must be the same values.
        instance.effect->dispatcher(instance.effect, quill::effSetProgram, 0, 0, nullptr, 0.0f);
        const bool same = sameBits(instance.get(quill::MaxTime), maxTime) &&
                          sameBits(instance.get(quill::MinTime), minTime) &&
                          sameBits(instance.get(quill::MaxAmplitude), maxAmplitude) &&
                          sameBits(instance.get(quill::MinAmplitude), minAmplitude);
        staleCopies += same ? 0 : 1;
    }
    for (std::thread& setter : setters) {
        setter.join();
    }
    stop.store(true, std::memory_order_relaxed);
    audio.join();
    EXPECT_EQ(outOfOrder, 0) << "of " << kRounds << " rounds";
    EXPECT_EQ(staleLimits, 0) << "of " << kRounds << " rounds";
    EXPECT_EQ(staleCopies, 0) << "of " << kRounds << " rounds";
}

} // namespace
