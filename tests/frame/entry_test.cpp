// The entry point's steps and the five entry functions the record's function fields hold.
#include "tests/frame/recording.h"

#include "host/entry.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quill::test {
namespace {

// Counts how often a factory ran. SetUp puts this and the next two globals back to zero or null,
// and the version loop below calls SetUp itself on each pass so every host version starts from a
// clean count.
int factoryCalls = 0;
audioMasterCallback factoryHost = nullptr;
// The last object makeRecording built, so tests can reach the RecordingEffect behind a record.
// Nothing here deletes it directly; sending effClose through the record runs close() and then the
// destructor, as CloseRunsCloseThenTheDestructorAndAnswers1 shows.
RecordingEffect* created = nullptr;

// Factory handed to pluginMain. It keeps the callback it was given so tests can check that
// pluginMain passes on the host's own callback.
EffectBase* makeRecording(audioMasterCallback host) noexcept {
    ++factoryCalls;
    factoryHost = host;
    // NOLINTNEXTLINE(bugprone-unhandled-exception-at-new): out of memory ends the test run
    created = new RecordingEffect(host);
    return created;
}

// Factory that fails on purpose, for checking that pluginMain then answers null.
EffectBase* makeNothing(audioMasterCallback host) noexcept {
    ++factoryCalls;
    factoryHost = host;
    return nullptr;
}

class FrameEntry : public ::testing::Test {
protected:
    // Clears the shared journal and the factory globals so no test sees calls or objects from an
    // earlier one.
    void SetUp() override {
        journal.reset();
        factoryCalls = 0;
        factoryHost = nullptr;
        created = nullptr;
    }

    // The version query pluginMain sends goes out before any record exists, so its effect is null
    // and every other argument is zero.
    static void expectVersionQuery(const HostCall& sent) {
        EXPECT_EQ(sent.effect, nullptr);
        EXPECT_EQ(sent.opcode, audioMasterVersion);
        EXPECT_EQ(sent.index, 0);
        EXPECT_EQ(sent.value, 0);
        EXPECT_EQ(sent.ptr, nullptr);
        EXPECT_EQ(sent.opt, 0.0f);
    }

    // Creates an instance the way a host does and hands back its record.
    static AEffect* openInstance() {
        // A non-zero version answer lets pluginMain go on to the factory. The answer is set back
        // to 0 afterwards, so later requests in the test get 0 unless the test sets another value.
        journal.hostAnswer = 2400;
        AEffect* record = pluginMain(recordingHost, makeRecording);
        journal.hostAnswer = 0;
        return record;
    }
};

// A null callback is refused before the factory runs and before any request could be sent.
TEST_F(FrameEntry, NullCallbackAnswersNullAndCreatesNothing) {
    EXPECT_EQ(pluginMain(nullptr, makeRecording), nullptr);
    EXPECT_EQ(factoryCalls, 0);
}

// A version answer of 0 is a refusal: only the query goes out and the factory never runs.
TEST_F(FrameEntry, VersionAnswerZeroGetsNullAndNoOtherCall) {
    journal.hostAnswer = 0;
    EXPECT_EQ(pluginMain(recordingHost, makeRecording), nullptr);
    EXPECT_EQ(factoryCalls, 0);
    ASSERT_EQ(journal.hostCalls.size(), 1u);
    expectVersionQuery(journal.hostCalls[0]);
}

TEST_F(FrameEntry, OtherVersionAnswersGetTheNewRecord) {
    // Any non-zero answer is accepted, including 1 and the negative -1. Each pass closes its
    // instance at the end, and effClose answers 1.
    for (const VstIntPtr version : {VstIntPtr{1}, VstIntPtr{2200}, VstIntPtr{-1}}) {
        SCOPED_TRACE("host version " + std::to_string(version));
        SetUp();
        journal.hostAnswer = version;
        AEffect* record = pluginMain(recordingHost, makeRecording);
        ASSERT_NE(created, nullptr);
        EXPECT_EQ(record, created->getRecord());
        EXPECT_EQ(factoryCalls, 1);
        EXPECT_EQ(factoryHost, &recordingHost);
        ASSERT_EQ(journal.hostCalls.size(), 1u) << "only the version query is sent";
        expectVersionQuery(journal.hostCalls[0]);
        EXPECT_EQ(record->magic, kEffectMagic);
        EXPECT_EQ(record->dispatcher(record, effClose, 0, 0, nullptr, 0.0f), 1);
    }
}

TEST_F(FrameEntry, FactoryAnsweringNullGivesNull) {
    journal.hostAnswer = 1;
    EXPECT_EQ(pluginMain(recordingHost, makeNothing), nullptr);
    EXPECT_EQ(factoryCalls, 1);
    EXPECT_EQ(factoryHost, &recordingHost);
    EXPECT_EQ(journal.hostCalls.size(), 1u);
}

TEST_F(FrameEntry, CloseRunsCloseThenTheDestructorAndAnswers1) {
    AEffect* record = openInstance();
    ASSERT_NE(record, nullptr);
    journal.operations.clear();
    // The extra arguments 3, 5 and 0.25 do not change the answer. close() is recorded before the
    // destructor.
    EXPECT_EQ(record->dispatcher(record, effClose, 3, 5, nullptr, 0.25f), 1);
    EXPECT_EQ(journal.operations, (std::vector<std::string>{"close()", "~RecordingEffect()"}));
}

TEST_F(FrameEntry, DispatchPassesOtherOpcodesThrough) {
    AEffect* record = openInstance();
    ASSERT_NE(record, nullptr);
    char text[8];
    // On 64-bit builds wide is 2^32 + 5, so a dispatcher that cut values to 32 bits would show 5
    // instead. The mask keeps the branch that is not taken within range on 32-bit builds.
    const VstIntPtr wide = sizeof(VstIntPtr) == 8
                               ? static_cast<VstIntPtr>((std::uint64_t{1} << 32 & UINTPTR_MAX) + 5)
                               : 5;
    // forced is the answer the RecordingEffect is made to give, and nullopt leaves its default (-1
    // for getCurrentMidiProgram, 0 for getParamName). expectedCall is the single recorded override
    // call, or empty when nothing should reach the object. effIdentify is answered with a fixed
    // value and reaches no override. The unknown opcode -1 answers 0 even though forced is 1.
    const struct {
        std::int32_t opcode;
        std::int32_t index;
        VstIntPtr value;
        float opt;
        std::optional<std::int64_t> forced;
        std::string expectedCall;
        VstIntPtr answer;
    } rows[] = {
        {effVendorSpecific, 3, wide, 0.25f, 77, call("vendorSpecific", 3, wide, text, 0.25f), 77},
        {effVendorSpecific, INT_MIN, -1, -2.5f, -1,
         call("vendorSpecific", INT_MIN, -1, text, -2.5f), -1},
        {effGetCurrentPosition, 0, 0, 0.0f, wide, call("getCurrentPosition"), wide},
        {effGetCurrentMidiProgram, 9, 0, 0.0f, std::nullopt, call("getCurrentMidiProgram", 9, text),
         -1},
        {effGetParamName, 4, 0, 0.0f, std::nullopt, call("getParamName", 4, text), 0},
        {effIdentify, 0, 0, 0.0f, std::nullopt, "", 0x4E764566},
        {-1, 1, 1, 1.0f, 1, "", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE("opcode " + std::to_string(row.opcode));
        journal.operations.clear();
        // created is the object behind record because openInstance was the last thing to build
        // one.
        created->forced = row.forced;
        EXPECT_EQ(record->dispatcher(record, row.opcode, row.index, row.value, text, row.opt),
                  row.answer);
        EXPECT_EQ(journal.operations, row.expectedCall.empty()
                                          ? std::vector<std::string>{}
                                          : std::vector<std::string>{row.expectedCall});
    }
    // Ends the instance so its object is destroyed before the test ends.
    record->dispatcher(record, effClose, 0, 0, nullptr, 0.0f);
}

TEST_F(FrameEntry, OtherFourEntriesPassTheirArgumentsOn) {
    AEffect* record = openInstance();
    ASSERT_NE(record, nullptr);
    float left[4] = {};
    float right[4] = {};
    float* inputs[] = {left};
    float* outputs[] = {left, right};

    // Frame counts of 0, negative and INT_MAX are passed on unchanged. processReplacing gets the
    // arrays swapped, which shows each pointer lands in the matching argument.
    for (const std::int32_t frames : {64, 0, -1, INT_MAX}) {
        SCOPED_TRACE("frames " + std::to_string(frames));
        journal.operations.clear();
        record->process(record, inputs, outputs, frames);
        record->processReplacing(record, outputs, inputs, frames);
        EXPECT_EQ(journal.operations,
                  (std::vector<std::string>{call("process", inputs, outputs, frames),
                                            call("processReplacing", outputs, inputs, frames)}));
    }

    const struct {
        std::int32_t index;
        float value;
    } parameters[] = {{3, 0.25f}, {0, -1.5f}, {7, 1e30f}};
    // getParameter answers whatever setParameter stored, including a negative value and 1e30.
    for (const auto& row : parameters) {
        SCOPED_TRACE("parameter " + std::to_string(row.index));
        journal.operations.clear();
        record->setParameter(record, row.index, row.value);
        EXPECT_EQ(record->getParameter(record, row.index), row.value);
        EXPECT_EQ(journal.operations,
                  (std::vector<std::string>{call("setParameter", row.index, row.value),
                                            call("getParameter", row.index)}));
    }
    journal.operations.clear();
    EXPECT_EQ(record->getParameter(record, -1), -1.0f); // the override's answer, unchanged
    EXPECT_EQ(journal.operations, std::vector<std::string>{call("getParameter", -1)});

    record->dispatcher(record, effClose, 0, 0, nullptr, 0.0f);
}

// After the second openInstance, created points to the second instance's object, which the later
// checks on created rely on.
TEST_F(FrameEntry, ClosingOneInstanceLeavesAnotherWorking) {
    AEffect* first = openInstance();
    RecordingEffect* firstObject = created;
    AEffect* second = openInstance();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(first, second);
    ASSERT_NE(static_cast<void*>(firstObject), static_cast<void*>(created));

    second->setParameter(second, 2, 0.5f);
    second->dispatcher(second, effSetSampleRate, 0, 0, nullptr, 48000.0f);
    // Closing the first instance must not touch the second's parameter, sample rate or version
    // answer.
    EXPECT_EQ(first->dispatcher(first, effClose, 0, 0, nullptr, 0.0f), 1);

    EXPECT_EQ(second->getParameter(second, 2), 0.5f);
    EXPECT_EQ(second->dispatcher(second, effGetVstVersion, 0, 0, nullptr, 0.0f), 2200);
    EXPECT_EQ(created->getSampleRate(), 48000.0f);
    journal.operations.clear();
    EXPECT_EQ(second->dispatcher(second, effClose, 0, 0, nullptr, 0.0f), 1);
    EXPECT_EQ(journal.operations, (std::vector<std::string>{"close()", "~RecordingEffect()"}));
}

} // namespace
} // namespace quill::test
