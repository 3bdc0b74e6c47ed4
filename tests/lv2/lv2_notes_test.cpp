// The LV2 bundle, loaded with lilv as Linux hosts load it, against the VST 2 module run through
// quill's host library: the same rate, the same blocks and the same parameter changes at block
// starts must give the same notes, bit for bit. Every run creates and runs its plug-in on a fresh
// thread, whose random sequence starts from the beginning.
#include "tests/lv2/lv2_host.h"
#include "tool/host/plugin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace {

using lv2test::Bundle;
using lv2test::Instance;

constexpr const char* kModule = QUILLMONT_PATH;
constexpr const char* kBundle = QUILLMONT_LV2_BUNDLE;

// The ports in the musician's units, in parameter order: Max time and Min time in ms, Time
// distrib 0..1, Max and Min amplitude 0..127, Amp distrib 0..1, Note 0..127.
enum Port { MaxTime, MinTime, TimeDistrib, MaxAmp, MinAmp, AmpDistrib, Note };
constexpr std::array<float, 7> kPortDefaults = {1000, 0, 0, 127, 0, 0, 60};

// The plug-in value a port value stands for, as docs/lv2.md states it: the value is held in the
// port's range and whole numbers are truncated toward zero; a whole number n becomes the smallest
// float whose product with the scale (1000 ms or 127 steps per 1.0) is not below n, so that the
// plug-in's truncation gives n back. The distribution knobs pass as they are.
float smallestValueNotBelow(double whole, double scale) {
    float value = static_cast<float>(whole / scale);
    while (value > 0.0f && static_cast<double>(std::nextafter(value, 0.0f)) * scale >= whole) {
        value = std::nextafter(value, 0.0f);
    }
    while (static_cast<double>(value) * scale < whole) {
        value = std::nextafter(value, 2.0f);
    }
    return value;
}

float pluginValue(int port, float portValue) {
    switch (port) {
    case MaxTime:
    case MinTime: {
        const float ms = std::clamp(portValue, 0.0f, 1000.0f);
        if (ms != std::trunc(ms)) {
            ADD_FAILURE() << "the table uses whole milliseconds only";
        }
        return smallestValueNotBelow(ms, 1000.0);
    }
    case TimeDistrib:
    case AmpDistrib:
        return std::clamp(portValue, 0.0f, 1.0f);
    default:
        return smallestValueNotBelow(std::trunc(std::clamp(portValue, 0.0f, 127.0f)), 127.0);
    }
}

// One note event as both hosts report it.
struct NoteEvent {
    std::int64_t block;
    std::int64_t frame;
    int status, key, velocity;
    bool operator==(const NoteEvent&) const = default;
};
std::ostream& operator<<(std::ostream& out, const NoteEvent& e) {
    return out << "{block " << e.block << " frame " << e.frame << " status " << e.status << " key "
               << e.key << " velocity " << e.velocity << "}";
}

using PortChanges = std::vector<std::pair<int, float>>;

// A run: the rate, the blocks, the port changes made before given blocks (index 0: before the
// first), and the blocks before which the host switches the plug-in off and on again.
struct Scenario {
    std::string name;
    float rate = 44100.0f;
    std::vector<std::int32_t> blocks;
    std::map<std::size_t, PortChanges> changes;
    std::vector<std::size_t> switchOffAndOnBefore;
    // The VST 2 run sets no parameter at all: the module's own defaults stand.
    bool vstUntouched = false;
};

// Block lengths from 1 to 4096 in turn, until `samples` are covered.
std::vector<std::int32_t> mixedBlocks(std::int64_t samples) {
    static constexpr std::int32_t kLengths[] = {1, 7, 64, 333, 1024, 4096, 10, 512};
    std::vector<std::int32_t> blocks;
    for (std::size_t i = 0; samples > 0; ++i) {
        blocks.push_back(kLengths[i % std::size(kLengths)]);
        samples -= blocks.back();
    }
    return blocks;
}

bool switchesBefore(const Scenario& s, std::size_t block) {
    return std::find(s.switchOffAndOnBefore.begin(), s.switchOffAndOnBefore.end(), block) !=
           s.switchOffAndOnBefore.end();
}

std::vector<NoteEvent> runLv2(const Scenario& s, std::uint32_t outputCapacity = 1 << 16) {
    return quill::runOnFreshThread([&] {
        const Bundle bundle(kBundle);
        Instance plug(bundle, s.rate, outputCapacity);
        plug.activate();
        for (std::size_t b = 0; b < s.blocks.size(); ++b) {
            if (auto it = s.changes.find(b); it != s.changes.end()) {
                for (const auto& [port, value] : it->second) {
                    plug.control(port) = value;
                }
            }
            if (switchesBefore(s, b)) {
                plug.deactivate();
                plug.activate();
            }
            plug.run(static_cast<std::uint32_t>(s.blocks[b]));
        }
        std::vector<NoteEvent> notes;
        for (const lv2test::MidiEvent& e : plug.events()) {
            EXPECT_EQ(e.bytes.size(), 3u);
            std::vector<std::uint8_t> bytes = e.bytes;
            bytes.resize(3);
            notes.push_back({e.block, e.frame, bytes[0], bytes[1], bytes[2]});
        }
        return notes;
    });
}

std::vector<NoteEvent> runVst(const Scenario& s) {
    return quill::runOnFreshThread([&] {
        quill::Plugin plug = quill::Plugin::load(kModule);
        if (s.rate != 44100.0f) {
            plug.setSampleRate(s.rate);
        }
        plug.resume();
        std::array<float, 7> ports = kPortDefaults;
        std::array<float, 7> set{};
        bool first = true;
        for (std::size_t b = 0; b < s.blocks.size(); ++b) {
            if (auto it = s.changes.find(b); it != s.changes.end()) {
                for (const auto& [port, value] : it->second) {
                    ports[port] = value;
                }
            }
            if (switchesBefore(s, b)) {
                plug.suspend();
                plug.resume();
            }
            // Before the first block every parameter, later those whose port changed, in
            // index order.
            for (int i = 0; i < 7 && !s.vstUntouched; ++i) {
                const float value = pluginValue(i, ports[i]);
                if (first || value != set[i]) {
                    plug.setParameter(i, value);
                    set[i] = value;
                }
            }
            first = false;
            plug.processReplacing(nullptr, nullptr, s.blocks[b]);
        }
        std::vector<NoteEvent> notes;
        for (const quill::ReceivedEvent& e : plug.events()) {
            notes.push_back({e.block, e.deltaFrames, e.midi[0], e.midi[1], e.midi[2]});
        }
        return notes;
    });
}

void expectSameNotes(const std::vector<NoteEvent>& lv2, const std::vector<NoteEvent>& vst) {
    ASSERT_FALSE(vst.empty()) << "the scenario makes no note: it compares nothing";
    const auto [l, v] = std::mismatch(lv2.begin(), lv2.end(), vst.begin(), vst.end());
    if (l != lv2.end() || v != vst.end()) {
        ADD_FAILURE() << "LV2 sent " << lv2.size() << " events, VST 2 " << vst.size()
                      << "; first difference at event " << (l - lv2.begin()) << ": LV2 "
                      << (l != lv2.end() ? ::testing::PrintToString(*l) : "(none)") << ", VST 2 "
                      << (v != vst.end() ? ::testing::PrintToString(*v) : "(none)");
    }
}

// The first interval is drawn when the plug-in is created, before any setting applies: at
// 44100 Hz it ends within 44100 samples. `samples` run after that.
Scenario withSettings(std::string name, PortChanges settings, std::int64_t samples) {
    Scenario s;
    s.name = std::move(name);
    s.blocks = mixedBlocks(44100 + samples);
    s.changes[0] = std::move(settings);
    return s;
}

std::vector<Scenario> comparisonTable() {
    std::vector<Scenario> table;
    Scenario defaults;
    defaults.name = "defaults, the VST 2 module untouched";
    defaults.blocks = mixedBlocks(441000);
    defaults.vstUntouched = true;
    table.push_back(defaults);

    // A host that sets the rate and switches the module on without setting any parameter.
    defaults.name = "defaults at 48000 Hz, the VST 2 module untouched";
    defaults.rate = 48000.0f;
    table.push_back(defaults);
    defaults.name = "defaults at 96000 Hz, the VST 2 module untouched";
    defaults.rate = 96000.0f;
    defaults.blocks = mixedBlocks(960000);
    table.push_back(defaults);

    defaults.name = "defaults at 48000 Hz";
    defaults.rate = 48000.0f;
    defaults.blocks = mixedBlocks(441000);
    defaults.vstUntouched = false;
    table.push_back(defaults);

    for (float knob : {0.0f, 0.5f, 1.0f}) {
        table.push_back(withSettings("both distribution knobs at " + std::to_string(knob),
                                     {{TimeDistrib, knob}, {AmpDistrib, knob}, {MaxTime, 50}},
                                     100000));
    }
    table.push_back(withSettings("dense: every 10 samples", {{MaxTime, 0}, {MinTime, 0}}, 20000));
    table.push_back(withSettings("dense: 0 to 5 ms", {{MaxTime, 5}}, 50000));
    table.push_back(
        withSettings("sparse: 700 to 1000 ms", {{MinTime, 700}, {MaxTime, 1000}}, 882000));
    table.push_back(withSettings("fixed 500 ms", {{MinTime, 500}, {MaxTime, 500}}, 441000));
    table.push_back(withSettings("velocities 30 to 90, 0 to 100 ms",
                                 {{MaxTime, 100}, {MinAmp, 30}, {MaxAmp, 90}}, 200000));
    table.push_back(withSettings("outside the ranges and between whole numbers",
                                 {{MaxTime, 5000},
                                  {MinTime, -3},
                                  {Note, 200.5f},
                                  {MaxAmp, 90.9f},
                                  {MinAmp, -7},
                                  {TimeDistrib, 2}},
                                 100000));

    Scenario keys = withSettings("key changes at block starts", {{MaxTime, 20}}, 100000);
    const float keySequence[] = {61, 0, 127, 7, 64, 60, 100};
    for (std::size_t b = 5, k = 0; b < keys.blocks.size(); b += 9, ++k) {
        keys.changes[b] = {{Note, keySequence[k % std::size(keySequence)]}};
    }
    table.push_back(keys);

    // Min time above Max time within one block: Max time goes first and Min time is held to it.
    Scenario times = withSettings("time changes at block starts, clamped in index order",
                                  {{MaxTime, 30}}, 300000);
    times.changes[40] = {{MaxTime, 10}, {MinTime, 25}};
    times.changes[80] = {{MaxTime, 60}, {MinTime, 40}};
    times.changes[120] = {{MinTime, 70}};
    times.changes[160] = {{MaxAmp, 20}, {MinAmp, 50}};
    table.push_back(times);

    Scenario switching =
        withSettings("switched off and on between blocks", {{MaxTime, 15}}, 100000);
    switching.switchOffAndOnBefore = {10, 11, 60};
    table.push_back(switching);
    return table;
}

TEST(Lv2Notes, SameNotesAsTheVstModuleForEveryScenario) {
    for (const Scenario& s : comparisonTable()) {
        SCOPED_TRACE(s.name);
        expectSameNotes(runLv2(s), runVst(s));
    }
}

TEST(Lv2Notes, DefaultsStartWithTheKnownFirstNote) {
    // At 44100 Hz the first interval is 44044 samples, the first velocity 72, on key 60.
    Scenario s;
    s.blocks.assign(44, 1024);
    const auto notes = runLv2(s);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0], (NoteEvent{43, 12, 0x90, 60, 0}));
    EXPECT_EQ(notes[1], (NoteEvent{43, 12, 0x90, 60, 72}));
}

TEST(Lv2Notes, EveryKeyAndVelocityComesBackWhole) {
    // One block per whole number k: Note, Max amplitude and Min amplitude all k, a note every
    // 10 samples. Each note's second event carries key k and velocity k, the first ends the
    // note before it.
    Scenario s;
    s.name = "every whole number";
    s.blocks.assign(1 + 128, 100);
    s.blocks[0] = 44100; // past the first interval, drawn at creation
    s.changes[0] = {{MaxTime, 0}, {MinTime, 0}};
    for (int k = 0; k < 128; ++k) {
        s.changes[static_cast<std::size_t>(k) + 1] = {{Note, static_cast<float>(k)},
                                                      {MaxAmp, static_cast<float>(k)},
                                                      {MinAmp, static_cast<float>(k)}};
    }
    const auto lv2 = runLv2(s);
    std::vector<int> notesPerNumber(128, 0);
    for (std::size_t i = 1; i < lv2.size(); i += 2) {
        const NoteEvent& started = lv2[i];
        if (started.block == 0) {
            continue;
        }
        const int k = static_cast<int>(started.block - 1);
        EXPECT_EQ(started.key, k) << started;
        EXPECT_EQ(started.velocity, k) << started;
        EXPECT_EQ(lv2[i - 1].velocity, 0) << lv2[i - 1];
        ++notesPerNumber[static_cast<std::size_t>(k)];
    }
    for (int k = 0; k < 128; ++k) {
        EXPECT_GE(notesPerNumber[static_cast<std::size_t>(k)], 9) << "number " << k;
    }
    expectSameNotes(lv2, runVst(s));
}

TEST(Lv2Notes, WholeMillisecondsGiveWholeIntervals) {
    // At 48000 Hz a whole number of milliseconds m is exactly 48 m samples. With Min time and
    // Max time both m, the interval drawn after the first note that follows the change must be
    // 48 m: one sample less would mean the port's m reached the plug-in as a value below
    // m / 1000, which the plug-in's Min time text would show as m - 1.
    const std::vector<std::pair<int, std::int64_t>> wrong = quill::runOnFreshThread([] {
        std::vector<std::pair<int, std::int64_t>> found;
        const Bundle bundle(kBundle);
        Instance plug(bundle, 48000.0);
        plug.activate();
        for (int m = 1; m <= 1000; ++m) {
            plug.control(MaxTime) = static_cast<float>(m);
            plug.control(MinTime) = static_cast<float>(m);
            const std::size_t before = plug.events().size();
            // Two notes after the change (four events), then the gap between them.
            while (plug.events().size() < before + 4) {
                plug.run(4096);
            }
            const auto& events = plug.events();
            const std::int64_t gap =
                events[before + 2].samplePosition() - events[before].samplePosition();
            if (gap != 48 * static_cast<std::int64_t>(m)) {
                found.emplace_back(m, gap);
            }
        }
        return found;
    });
    for (const auto& [m, gap] : wrong) {
        ADD_FAILURE() << m << " ms gave an interval of " << gap << " samples, not " << 48 * m;
    }

    // The VST 2 module shows the documented value of every whole millisecond as that number.
    quill::Plugin vst = quill::Plugin::load(kModule);
    for (int m = 0; m <= 1000; ++m) {
        vst.setParameter(MinTime, pluginValue(MinTime, static_cast<float>(m)));
        std::string text = vst.text(quill::vst::effGetParamDisplay, MinTime);
        text.erase(0, text.find_first_not_of(' '));
        ASSERT_EQ(text, std::to_string(m));
    }
}

TEST(Lv2Notes, AFullOutputBufferKeepsAValidSequence) {
    // Room for two events only: each block's sequence holds its first two events and stays
    // well formed (the host checks its size and types), and the notes after it go on as before.
    Scenario s;
    s.blocks = {44100, 1000};
    s.changes[0] = {{MaxTime, 0}, {MinTime, 0}};
    const auto full = runLv2(s);
    const auto cut = runLv2(s, sizeof(LV2_Atom_Sequence_Body) + std::size_t{2} * 24);
    const auto firstOf = [](const std::vector<NoteEvent>& events, std::int64_t block) {
        std::vector<NoteEvent> first;
        for (const NoteEvent& e : events) {
            if (e.block == block && first.size() < 2) {
                first.push_back(e);
            }
        }
        return first;
    };
    ASSERT_GE(full.size(), 100u);
    ASSERT_EQ(cut.size(), 4u);
    EXPECT_EQ(firstOf(cut, 0), firstOf(full, 0));
    EXPECT_EQ(firstOf(cut, 1), firstOf(full, 1));
}

TEST(Lv2Bundle, PortsShowTheMusiciansUnitsAndRanges) {
    const Bundle bundle(kBundle);
    const auto ranges = bundle.controlRanges();
    const std::array<Bundle::Range, 7> expected = {{{1000, 0, 1000},
                                                    {0, 0, 1000},
                                                    {0, 0, 1},
                                                    {127, 0, 127},
                                                    {0, 0, 127},
                                                    {0, 0, 1},
                                                    {60, 0, 127}}};
    for (std::size_t i = 0; i < 7; ++i) {
        SCOPED_TRACE(lv2test::kControlSymbols[i]);
        EXPECT_EQ(ranges[i].defaultValue, expected[i].defaultValue);
        EXPECT_EQ(ranges[i].defaultValue, kPortDefaults[i]);
        EXPECT_EQ(ranges[i].minimum, expected[i].minimum);
        EXPECT_EQ(ranges[i].maximum, expected[i].maximum);
    }

    LilvWorld* world = bundle.world();
    const LilvPlugin* plugin = bundle.plugin();
    LilvNode* unitProperty = lilv_new_uri(world, "http://lv2plug.in/ns/extensions/units#unit");
    LilvNode* integer = lilv_new_uri(world, LV2_CORE__integer);
    const auto port = [&](const char* symbol) {
        return lilv_plugin_get_port_by_index(plugin, bundle.portIndex(symbol));
    };
    const auto unitOf = [&](const char* symbol) {
        LilvNodes* units = lilv_port_get_value(plugin, port(symbol), unitProperty);
        std::string unit = units != nullptr && lilv_nodes_size(units) == 1
                               ? lilv_node_as_uri(lilv_nodes_get_first(units))
                               : "";
        lilv_nodes_free(units);
        return unit;
    };
    const std::string unitsNs = "http://lv2plug.in/ns/extensions/units#";
    EXPECT_EQ(unitOf("max_time"), unitsNs + "ms");
    EXPECT_EQ(unitOf("min_time"), unitsNs + "ms");
    EXPECT_EQ(unitOf("note"), unitsNs + "midiNote");
    for (const char* symbol : {"max_amplitude", "min_amplitude", "note"}) {
        EXPECT_TRUE(lilv_port_has_property(plugin, port(symbol), integer)) << symbol;
    }
    for (const char* symbol : {"time_distrib", "amp_distrib"}) {
        SCOPED_TRACE(symbol);
        LilvScalePoints* points = lilv_port_get_scale_points(plugin, port(symbol));
        std::map<float, std::string> labels;
        LILV_FOREACH(scale_points, it, points) {
            const LilvScalePoint* point = lilv_scale_points_get(points, it);
            labels[lilv_node_as_float(lilv_scale_point_get_value(point))] =
                lilv_node_as_string(lilv_scale_point_get_label(point));
        }
        lilv_scale_points_free(points);
        EXPECT_EQ(labels, (std::map<float, std::string>{{0.0f, "exponent"}, {1.0f, "uniform"}}));
    }
    lilv_node_free(integer);
    lilv_node_free(unitProperty);
}

TEST(Lv2Bundle, WithoutAUridMapTheInstanceIsRefused) {
    // The plug-in needs the host's URID map for its output's types: without it, no instance.
    const Bundle bundle(kBundle);
    const LV2_Feature* noFeatures[] = {nullptr};
    LilvInstance* instance = lilv_plugin_instantiate(bundle.plugin(), 44100.0, noFeatures);
    EXPECT_EQ(instance, nullptr);
    if (instance != nullptr) {
        lilv_instance_free(instance);
    }
}

} // namespace
