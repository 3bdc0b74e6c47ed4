// The host library against real modules: Quillmont, small fixture modules, and third-party
// plug-ins from Debian where installed.
#include "tool/host/plugin.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace quill;

namespace {

// The third-party cases below run only for the files that exist at these paths; a machine with
// neither skips that test.
const char* const kKars = "/usr/lib/vst/Kars-vst.so";
const char* const kLspCompressor = "/usr/lib/vst/lsp-plugins/compressor-mono.so";

// Gives the module path the build defines, or an empty string when QUILLMONT_PATH is not defined,
// which the skip macro below reads as "not built".
std::string quillmontPath() {
#ifdef QUILLMONT_PATH
    return QUILLMONT_PATH;
#else
    return {};
#endif
}

// A bare if with no braces: GTEST_SKIP returns from the test only when the path is empty. It must
// therefore be the first statement of a test body.
#define REQUIRE_QUILLMONT()                                                                        \
    if (quillmontPath().empty())                                                                   \
    GTEST_SKIP() << "the plug-in module is not part of this build"

// Copies the recorded requests with this opcode, in the order they were recorded. Gives an empty
// vector when none match, which some tests check for on purpose.
std::vector<HostRequest> withOpcode(const std::vector<HostRequest>& all, std::int32_t opcode) {
    std::vector<HostRequest> out;
    for (const HostRequest& r : all) {
        if (r.opcode == opcode) {
            out.push_back(r);
        }
    }
    return out;
}

// The note events of the default stream: (0-based block, offset, velocity) of each event.
struct Seen {
    // A block index of -1 would mean an event received outside processing (see
    // EventsOutsideProcessingAndOtherTypesKept). The defaulted == compares all three fields, so
    // vectors of Seen compare element by element.
    std::int64_t block;
    std::int32_t offset;
    int velocity;
    bool operator==(const Seen&) const = default;
};

// The offset is the event's deltaFrames and the velocity is the third MIDI byte. Order and count
// follow the record, so a missing or extra event makes the comparison fail.
std::vector<Seen> seen(const std::vector<ReceivedEvent>& events) {
    std::vector<Seen> out;
    out.reserve(events.size());
    for (const ReceivedEvent& e : events) {
        out.push_back({e.block, e.deltaFrames, e.midi[2]});
    }
    return out;
}

} // namespace

TEST(HostLibrary, LoadsQuillmontAndReadsItsRecord) {
    REQUIRE_QUILLMONT();
    // A failed load throws LoadError, as LoadErrorsNameTheFileAndTheReason shows. Reaching the
    // checks below therefore means the entry ran and returned an effect.
    Plugin plug = Plugin::load(quillmontPath());
    EXPECT_EQ(plug.entrySymbol(), "VSTPluginMain");
    EXPECT_EQ(plug.path(), quillmontPath());
    const vst::AEffect& e = plug.effect();
    EXPECT_EQ(e.magic, vst::kEffectMagic);
    EXPECT_EQ(e.uniqueID, vst::fourCharCode('q', 'u', 'i', 'l'));
    EXPECT_EQ(e.numParams, 7);
    EXPECT_EQ(e.numPrograms, 1);
    EXPECT_EQ(e.flags, 280);
    EXPECT_EQ(plug.text(vst::effGetEffectName), "Quillmont");
    EXPECT_EQ(plug.text(vst::effGetParamName, 3), "Max amplitude");
    EXPECT_EQ(plug.canDo("sendVstEvents"), 1);
    EXPECT_EQ(plug.canDo("receiveVstMidiEvent"), -1); // a 64-bit -1, not 4294967295
}

TEST(HostLibrary, RecordsTheVersionQueryOfMainWithANullEffect) {
    REQUIRE_QUILLMONT();
    Plugin plug = Plugin::load(quillmontPath());
    // The first record is the version query the entry makes before any effect exists, hence the
    // null effect and the default answer 2400.
    const auto requests = plug.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].opcode, vst::audioMasterVersion);
    EXPECT_EQ(requests[0].effect, nullptr);
    EXPECT_EQ(requests[0].answer, 2400);
    EXPECT_FALSE(requests[0].duringProcessing);

    // Clearing drops the load-time requests, so exactly one wantMidi request must come from
    // resume, carrying the live effect pointer.
    plug.clearRecords();
    plug.resume();
    const auto wantMidi = withOpcode(plug.requests(), vst::audioMasterWantMidi);
    ASSERT_EQ(wantMidi.size(), 1u);
    EXPECT_EQ(wantMidi[0].effect, plug.effectPointer());
    EXPECT_EQ(wantMidi[0].value, 1);
}

TEST(HostLibrary, VersionAnswerDecidesWhetherMainMakesOne) {
    REQUIRE_QUILLMONT();
    // Every nonzero answer tried here, including -1 and 1, still yields an instance, and the
    // record keeps the answer as given. Only 0 is refused, below.
    for (std::intptr_t answer : {1, 2200, -1, 2400}) {
        HostConfig config;
        config.versionAnswer = answer;
        Plugin plug = Plugin::load(quillmontPath(), config);
        EXPECT_EQ(plug.effect().magic, vst::kEffectMagic) << answer;
        EXPECT_EQ(plug.requests().at(0).answer, answer);
    }

    HostConfig zero;
    zero.versionAnswer = 0;
    try {
        // FAIL() runs only if load returned instead of throwing; the catch then checks that the
        // failed load kept its request record.
        Plugin::load(quillmontPath(), zero);
        FAIL() << "an instance despite version 0";
    } catch (const LoadError& e) {
        EXPECT_EQ(e.kind(), LoadError::Kind::NullEffect);
        EXPECT_NE(std::string(e.what()).find("VSTPluginMain answered null"), std::string::npos)
            << e.what();
        ASSERT_EQ(e.requests().size(), 1u) << "main must make no call after version 0";
        EXPECT_EQ(e.requests()[0].opcode, vst::audioMasterVersion);
        EXPECT_EQ(e.requests()[0].answer, 0);
    }
}

TEST(HostLibrary, EventsCarryTheirBlockAndOffset) {
    REQUIRE_QUILLMONT();
    // The default stream at 44100 Hz in blocks of 1024, created and run on a fresh thread.
    const std::vector<ReceivedEvent> events = runOnFreshThread([] {
        Plugin plug = Plugin::load(quillmontPath());
        plug.dispatch(vst::effOpen);
        plug.setSampleRate(44100.0f);
        plug.setBlockSize(1024);
        plug.resume();
        for (int b = 0; b < 80; ++b) {
            plug.processReplacing(nullptr, nullptr, 1024);
        }
        EXPECT_EQ(plug.blocksProcessed(), 80);
        EXPECT_EQ(plug.samplesProcessed(), 80 * 1024);
        return plug.events();
    });
    // Each pair is a velocity-0 note-on followed by a velocity-nonzero one at the same offset. The
    // first event sits at 43 × 1024 + 12 = 44044 and the third at 78 × 1024 + 520 = 80392, which
    // are the sample positions checked below.
    const std::vector<Seen> expected = {{43, 12, 0}, {43, 12, 72}, {78, 520, 0}, {78, 520, 56}};
    EXPECT_EQ(seen(events), expected);
    for (const ReceivedEvent& e : events) {
        EXPECT_EQ(e.type, vst::kVstMidiType);
        EXPECT_EQ(e.midi[0], 0x90);
        EXPECT_EQ(e.midi[1], 60);
        EXPECT_EQ(e.blockLength, 1024);
        // All blocks here are 1024 frames, so a block's start is its index times 1024.
        EXPECT_EQ(e.blockStart, e.block * 1024);
    }
    EXPECT_EQ(events[0].samplePosition(), 44044);
    EXPECT_EQ(events[2].samplePosition(), 80392);
}

TEST(HostLibrary, FreshThreadsGiveTheSameStreamEveryTime) {
    REQUIRE_QUILLMONT();
    // Each run loads a new instance on its own new thread and feeds 300 blocks of 512 frames, so
    // equal lists mean the stream does not depend on the thread or on an earlier run.
    auto run = [] {
        return runOnFreshThread([] {
            Plugin plug = Plugin::load(quillmontPath());
            plug.resume();
            for (int b = 0; b < 300; ++b) {
                plug.process(nullptr, nullptr, 512);
            }
            return seen(plug.events());
        });
    };
    const auto first = run();
    EXPECT_GE(first.size(), 6u);
    EXPECT_EQ(run(), first);
}

TEST(HostLibrary, TwoInstancesKeepTheirOwnRecords) {
    REQUIRE_QUILLMONT();
    // Both instances come from the same module on one thread. Only b is resumed after both records
    // are cleared, so a wantMidi request in a's record would mean requests are routed to the wrong
    // instance.
    runOnFreshThread([] {
        Plugin a = Plugin::load(quillmontPath());
        Plugin b = Plugin::load(quillmontPath());
        ASSERT_NE(a.effectPointer(), b.effectPointer());
        a.clearRecords();
        b.clearRecords();
        b.resume();
        EXPECT_TRUE(withOpcode(a.requests(), vst::audioMasterWantMidi).empty());
        EXPECT_EQ(withOpcode(b.requests(), vst::audioMasterWantMidi).size(), 1u);

        EXPECT_EQ(a.close(), 1);
        EXPECT_TRUE(a.closed());
        // The other instance still works and its events reach only its own record.
        for (int i = 0; i < 100; ++i) {
            b.processReplacing(nullptr, nullptr, 1024);
        }
        EXPECT_FALSE(b.events().empty());
        EXPECT_TRUE(a.events().empty());
        for (const HostRequest& r : b.requests()) {
            EXPECT_EQ(r.effect, b.effectPointer());
        }
    });
}

TEST(HostLibrary, MovedPluginKeepsReceivingItsRequests) {
    REQUIRE_QUILLMONT();
    Plugin original = Plugin::load(quillmontPath());
    // The module goes on calling the host after the move. The one wantMidi request reaching the
    // moved-to object shows that the record follows the object.
    Plugin moved = std::move(original);
    moved.clearRecords();
    moved.resume();
    EXPECT_EQ(withOpcode(moved.requests(), vst::audioMasterWantMidi).size(), 1u);
}

TEST(HostLibrary, LoadErrorsNameTheFileAndTheReason) {
    // A per-process folder under the test framework's temporary directory, holding the one file
    // the cases need. It is removed after the loop.
    const std::string dir = ::testing::TempDir() + "quill-host-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    const std::string text = dir + "/notes.so";
    // The file exists and ends in .so but holds text, so it must fail as NotALibrary rather than
    // FileMissing. The directory case expects FileMissing with the reason "is a directory".
    std::ofstream(text) << "not a library\n";

    struct Case {
        std::string path;
        LoadError::Kind kind;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {dir + "/missing.so", LoadError::Kind::FileMissing, "No such file or directory"},
        {dir, LoadError::Kind::FileMissing, "is a directory"},
        {text, LoadError::Kind::NotALibrary, "cannot load as a shared library"},
        {NO_ENTRY_FIXTURE, LoadError::Kind::NoEntry, "exports neither VSTPluginMain nor main"},
        {NULL_FIXTURE, LoadError::Kind::NullEffect, "VSTPluginMain answered null"},
        {BAD_MAGIC_FIXTURE, LoadError::Kind::BadMagic, "magic 0x4E6F7065 (expected 0x56737450)"},
    };
    for (const Case& c : cases) {
        try {
            Plugin::load(c.path);
            ADD_FAILURE() << "loaded " << c.path;
        } catch (const LoadError& e) {
            const std::string message = e.what();
            EXPECT_EQ(e.kind(), c.kind) << message;
            // rfind at position 0 returns 0 only when the message starts with the path followed by
            // ": ", so each error must lead with the file it is about.
            EXPECT_EQ(message.rfind(c.path + ": ", 0), 0u) << message;
            EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        }
    }
    std::filesystem::remove_all(dir);
}

TEST(HostLibrary, FallsBackToMainAndAnswersWhatAHostIsAsked) {
    Plugin probe = Plugin::load(PROBE_FIXTURE);
    EXPECT_EQ(probe.entrySymbol(), "main");
    probe.setSampleRate(48000.0f);
    probe.setBlockSize(256);

    // The probe sends the host the request numbered by the index of effVendorSpecific.
    auto ask = [&](std::int32_t opcode, const char* text = nullptr) {
        // The text is copied into a mutable buffer because dispatch takes a non-const pointer;
        // without text the pointer is null.
        std::string buffer = text ? text : "";
        return probe.dispatch(vst::effVendorSpecific, opcode, 0, text ? buffer.data() : nullptr);
    };
    EXPECT_EQ(ask(vst::audioMasterVersion), 2400);
    EXPECT_EQ(ask(vst::audioMasterGetSampleRate), 48000);
    EXPECT_EQ(ask(vst::audioMasterGetBlockSize), 256);
    EXPECT_EQ(ask(vst::audioMasterGetCurrentProcessLevel), vst::kProcessLevelUser);
    EXPECT_EQ(ask(vst::audioMasterCanDo, "sendVstEvents"), 1);
    EXPECT_EQ(ask(vst::audioMasterCanDo, "receiveVstMidiEvent"), 1);
    EXPECT_EQ(ask(vst::audioMasterCanDo, "sizeWindow"), 0);
    EXPECT_EQ(ask(vst::audioMasterGetTime), 0);
    // An opcode the host does not know is answered 0, the same as the canDo it does not support.
    EXPECT_EQ(ask(999), 0);

    // config() gives mutable access, and the version answer is read at each request, so the next
    // query already returns 2200.
    probe.config().versionAnswer = 2200;
    EXPECT_EQ(ask(vst::audioMasterVersion), 2200);

    // Only the three canDo queries above are recorded with this opcode, in the order asked, each
    // with the text it carried.
    const auto canDo = withOpcode(probe.requests(), vst::audioMasterCanDo);
    ASSERT_EQ(canDo.size(), 3u);
    EXPECT_EQ(canDo[0].text, "sendVstEvents");
    EXPECT_EQ(canDo[2].text, "sizeWindow");

    // Inside processing the probe asks for its process level again.
    float out[64];
    float* outputs[] = {out};
    // Clearing first means the one level request counted is the one made inside processReplacing.
    // Only that one is marked duringProcessing and answered with the realtime level.
    probe.clearRecords();
    probe.processReplacing(nullptr, outputs, 64);
    const auto level = withOpcode(probe.requests(), vst::audioMasterGetCurrentProcessLevel);
    ASSERT_EQ(level.size(), 1u);
    EXPECT_TRUE(level[0].duringProcessing);
    EXPECT_EQ(level[0].answer, vst::kProcessLevelRealtime);
}

TEST(HostLibrary, EventsOutsideProcessingAndOtherTypesKept) {
    Plugin probe = Plugin::load(PROBE_FIXTURE);
    float out[100];
    float* outputs[] = {out};
    // The two blocks cover 100 + 50 = 150 frames, so events received afterwards report block -1,
    // length 0 and start 150. The MIDI event then lies at 150 + 7 = 157.
    probe.processReplacing(nullptr, outputs, 100);
    probe.processReplacing(nullptr, outputs, 50);

    vst::VstMidiEvent midi{};
    midi.type = vst::kVstMidiType;
    midi.byteSize = vst::kVstMidiEventByteSize;
    midi.deltaFrames = 7;
    midi.midiData[0] = 0xB0;
    midi.midiData[1] = 64;
    midi.midiData[2] = 127;
    midi.midiData[3] = 9;
    vst::VstEvent other{};
    other.type = 6; // not MIDI: only its head is read
    other.byteSize = 16;
    other.deltaFrames = 3;
    other.data[0] = 0x55;
    vst::VstEvents list{};
    list.numEvents = 2;
    // The list holds VstEvent pointers, so the MIDI event is passed through a cast; its header
    // fields come first, as in the other event.
    list.events[0] = reinterpret_cast<vst::VstEvent*>(&midi);
    list.events[1] = &other;
    // The probe passes the list to the host, outside any processing call.
    EXPECT_EQ(probe.dispatch(vst::effVendorSpecific, vst::audioMasterProcessEvents, 0, &list), 1);

    const std::vector<ReceivedEvent> events = probe.events();
    ASSERT_EQ(events.size(), 2u);
    for (const ReceivedEvent& e : events) {
        EXPECT_EQ(e.block, -1);
        EXPECT_EQ(e.blockStart, 150); // where the next block would start
        EXPECT_EQ(e.blockLength, 0);
    }
    EXPECT_EQ(events[0].type, vst::kVstMidiType);
    EXPECT_EQ(events[0].samplePosition(), 157);
    EXPECT_EQ(events[0].midi, (std::array<std::uint8_t, 4>{0xB0, 64, 127, 9}));
    EXPECT_EQ(events[1].type, 6);
    EXPECT_EQ(events[1].deltaFrames, 3);
    // A non-MIDI event keeps its type and deltaFrames, but its four MIDI bytes stay zero.
    EXPECT_EQ(events[1].midi, (std::array<std::uint8_t, 4>{}));
    // takeEvents returns the record and empties it, unlike events(), which leaves the record as it
    // was.
    EXPECT_EQ(probe.takeEvents().size(), 2u);
    EXPECT_TRUE(probe.events().empty());
}

TEST(HostLibrary, SendsEventListsOfAnyLength) {
    Plugin probe = Plugin::load(PROBE_FIXTURE);
    float out[16];
    float* outputs[] = {out};
    // The probe writes velocity / 127 at each note-on's offset in the next block.
    for (std::size_t count : {1u, 2u, 5u}) {
        std::vector<vst::VstMidiEvent> events;
        for (std::size_t i = 0; i < count; ++i) {
            vst::VstMidiEvent m{};
            m.type = vst::kVstMidiType;
            m.byteSize = vst::kVstMidiEventByteSize;
            // Event i sits at frame 3i + 1 with velocity 20(i + 1). For five events that means
            // frames 1, 4, 7, 10 and 13 with velocities 20 to 100.
            m.deltaFrames = static_cast<std::int32_t>(3 * i + 1);
            m.midiData[0] = 0x90;
            m.midiData[1] = 60;
            m.midiData[2] = static_cast<unsigned char>(20 * (i + 1));
            events.push_back(m);
        }
        EXPECT_EQ(probe.sendEvents(events), 1);
        probe.processReplacing(nullptr, outputs, 16);
        for (std::int32_t f = 0; f < 16; ++f) {
            const std::int32_t event = f / 3; // the events sit at frames 1, 4, 7, ...
            // Frame 7 gives event 2: with count 5 it expects 60/127, with count 2 it expects 0
            // because that event was not sent. Frames not of the form 3k + 1 always expect 0.
            const bool hit = f % 3 == 1 && static_cast<std::size_t>(event) < count;
            EXPECT_FLOAT_EQ(out[f], hit ? static_cast<float>(20 * (event + 1)) / 127.0f : 0.0f)
                << count << " events, frame " << f;
        }
    }
}

TEST(HostLibrary, LoadsThirdPartyPluginsThroughEitherEntry) {
    struct Case {
        const char* path;
        const char* entry;
        const char* name;
    };
    // Counts the plug-ins actually found, so the test skips only when neither file is present, not
    // when one is.
    int tried = 0;
    std::vector<Case> cases = {{kKars, "main", "Kars"}};
#ifndef __SANITIZE_ADDRESS__
    // LSP's modules leave allocations behind when unloaded, which the leak checker of a
    // sanitizer build would blame on this test; they are the Debian plug-ins that export
    // VSTPluginMain.
    cases.push_back({kLspCompressor, "VSTPluginMain", "Compressor Mono"});
#endif
    for (const Case& c : cases) {
        if (!std::filesystem::exists(c.path)) {
            continue;
        }
        ++tried;
        Plugin plug = Plugin::load(c.path);
        EXPECT_EQ(plug.entrySymbol(), c.entry);
        // effOpen is sent before the name is read; each plug-in must report its known name and the
        // effect magic.
        plug.dispatch(vst::effOpen);
        EXPECT_EQ(plug.text(vst::effGetEffectName), c.name);
        EXPECT_EQ(plug.effect().magic, vst::kEffectMagic);
    }
    if (tried == 0) {
        GTEST_SKIP() << "dpf-plugins-vst and lsp-plugins-vst are not installed";
    }
}

#if !defined(_WIN32)
#include "tool/host/isolate.h"

#include <chrono>
#include <thread>

namespace {

// The runner tells a child that keeps changing its stage buffer but runs out of time (slow)
// from one that leaves it unchanged (stalled), and stops both.
TEST(Isolate, ProgressSeparatesSlowFromStalled) {
    // Taken before both runs, so the final check bounds the total time of the slow and the stalled
    // child.
    const auto started = std::chrono::steady_clock::now();
    const IsolatedResult slow = runIsolated(
        [](std::span<char> stage) {
            // The stage changes every 20 ms, so the 1 s stall limit never fires and the 2 s
            // time-out ends the child. The loop has no exit; the return below only gives the
            // lambda its string return type.
            for (unsigned i = 0;; ++i) {
                std::snprintf(stage.data(), stage.size(), "step %u", i);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            return std::string();
        },
        IsolationOptions{.timeoutSeconds = 2, .stageSize = 64, .stallSeconds = 1});
    EXPECT_FALSE(slow.ok);
    EXPECT_TRUE(slow.timedOut);
    EXPECT_FALSE(slow.stalled);
    EXPECT_EQ(slow.stage.rfind("step ", 0), 0u) << slow.stage;
    // Writes the stage once and then sleeps 30 s. With a 20 s time-out, the 1 s stall limit must
    // stop it first and leave "waiting" as the last stage seen.
    const IsolatedResult stuck = runIsolated(
        [](std::span<char> stage) {
            std::snprintf(stage.data(), stage.size(), "waiting");
            std::this_thread::sleep_for(std::chrono::seconds(30));
            return std::string();
        },
        IsolationOptions{.timeoutSeconds = 20, .stageSize = 64, .stallSeconds = 1});
    EXPECT_FALSE(stuck.ok);
    EXPECT_TRUE(stuck.stalled);
    EXPECT_FALSE(stuck.timedOut);
    EXPECT_EQ(stuck.stage, "waiting");
    // The error names the stall limit in seconds, here 1, taken from stallSeconds.
    EXPECT_NE(stuck.error.find("made no progress for 1 s"), std::string::npos) << stuck.error;
    // Both were stopped, not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

} // namespace
#endif
