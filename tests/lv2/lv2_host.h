// A small LV2 host made with lilv, as Linux hosts load plug-ins: it loads the built bundle,
// instantiates the plug-in with a URID map, connects the ports by symbol, runs blocks and reads
// the MIDI events from the atom output. It knows the plug-in only through its bundle.
#pragma once

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/midi/midi.h>
#include <lv2/urid/urid.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace lv2test {

inline constexpr const char* kPluginUri = "urn:kova:quillmont";

// The control ports, in the plug-in's parameter order.
inline constexpr std::array<const char*, 7> kControlSymbols = {
    "max_time",      "min_time",    "time_distrib", "max_amplitude",
    "min_amplitude", "amp_distrib", "note"};

// One MIDI event as read from the output sequence.
struct MidiEvent {
    std::int64_t block = 0;      // 0-based index of the run it came in
    std::int64_t blockStart = 0; // sample position where that run starts
    std::int64_t frame = 0;      // the event's time in frames inside the run
    std::vector<std::uint8_t> bytes;

    std::int64_t samplePosition() const { return blockStart + frame; }
};

// URIDs from 1 on, in the order asked for.
class UridMap {
public:
    UridMap() {
        mapFeature.URI = LV2_URID__map;
        mapFeature.data = &mapper;
        mapper.handle = this;
        mapper.map = [](LV2_URID_Map_Handle handle, const char* uri) -> LV2_URID {
            auto& ids = static_cast<UridMap*>(handle)->ids;
            const auto [it, added] = ids.emplace(uri, static_cast<LV2_URID>(ids.size() + 1));
            return it->second;
        };
    }
    UridMap(const UridMap&) = delete;
    UridMap& operator=(const UridMap&) = delete;

    LV2_URID map(const char* uri) { return mapper.map(mapper.handle, uri); }
    const LV2_Feature* feature() const { return &mapFeature; }

private:
    std::map<std::string, LV2_URID> ids;
    LV2_URID_Map mapper{};
    LV2_Feature mapFeature{};
};

// The world with the one bundle loaded, and the plug-in found in it.
class Bundle {
public:
    explicit Bundle(const std::string& directory) : lilvWorld(lilv_world_new()) {
        std::string path = directory;
        if (path.empty() || path.back() != '/') {
            path += '/';
        }
        LilvNode* uri = lilv_new_file_uri(lilvWorld, nullptr, path.c_str());
        lilv_world_load_bundle(lilvWorld, uri);
        lilv_node_free(uri);
        LilvNode* pluginUri = lilv_new_uri(lilvWorld, kPluginUri);
        found = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(lilvWorld), pluginUri);
        lilv_node_free(pluginUri);
        if (found == nullptr) {
            lilv_world_free(lilvWorld);
            throw std::runtime_error(directory + ": no plug-in " + kPluginUri);
        }
    }
    Bundle(const Bundle&) = delete;
    Bundle& operator=(const Bundle&) = delete;
    ~Bundle() { lilv_world_free(lilvWorld); }

    LilvWorld* world() const { return lilvWorld; }
    const LilvPlugin* plugin() const { return found; }

    // The port's index, found by its symbol; throws when there is none.
    std::uint32_t portIndex(const char* symbol) const {
        LilvNode* node = lilv_new_string(lilvWorld, symbol);
        const LilvPort* port = lilv_plugin_get_port_by_symbol(found, node);
        lilv_node_free(node);
        if (port == nullptr) {
            throw std::runtime_error(std::string("no port ") + symbol);
        }
        return lilv_port_get_index(found, port);
    }

    // Default, minimum and maximum of each control port, in parameter order.
    struct Range {
        float defaultValue, minimum, maximum;
    };
    std::array<Range, 7> controlRanges() const {
        const std::uint32_t count = lilv_plugin_get_num_ports(found);
        std::vector<float> mins(count), maxs(count), defs(count);
        lilv_plugin_get_port_ranges_float(found, mins.data(), maxs.data(), defs.data());
        std::array<Range, 7> ranges{};
        for (std::size_t i = 0; i < kControlSymbols.size(); ++i) {
            const std::uint32_t port = portIndex(kControlSymbols[i]);
            ranges[i] = {defs[port], mins[port], maxs[port]};
        }
        return ranges;
    }

private:
    LilvWorld* lilvWorld;
    const LilvPlugin* found = nullptr;
};

// One running instance: control values start at the ports' defaults.
class Instance {
public:
    // `outputCapacity`: bytes the host offers for the output sequence's body at each run.
    Instance(const Bundle& bundle, double rate, std::uint32_t outputCapacity = 1 << 16)
        : loadedFrom(bundle), outputBuffer((outputCapacity + sizeof(LV2_Atom) + 7) / 8),
          offeredBytes(outputCapacity) {
        const LV2_Feature* features[] = {urids.feature(), nullptr};
        handle = lilv_plugin_instantiate(bundle.plugin(), rate, features);
        if (handle == nullptr) {
            throw std::runtime_error("the plug-in did not instantiate");
        }
        const auto ranges = bundle.controlRanges();
        for (std::size_t i = 0; i < controlValues.size(); ++i) {
            controlValues[i] = ranges[i].defaultValue;
            lilv_instance_connect_port(handle, bundle.portIndex(kControlSymbols[i]),
                                       &controlValues[i]);
        }
        lilv_instance_connect_port(handle, bundle.portIndex("midi_out"), outputBuffer.data());
        sequenceUrid = urids.map(LV2_ATOM__Sequence);
        midiUrid = urids.map(LV2_MIDI__MidiEvent);
        chunkUrid = urids.map(LV2_ATOM__Chunk);
    }
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    ~Instance() {
        if (active) {
            lilv_instance_deactivate(handle);
        }
        lilv_instance_free(handle);
    }

    void activate() {
        lilv_instance_activate(handle);
        active = true;
    }
    void deactivate() {
        lilv_instance_deactivate(handle);
        active = false;
    }

    // The value of control port `parameter` (0..6, in parameter order), in the port's units.
    float& control(std::size_t parameter) { return controlValues.at(parameter); }

    // Runs one block as the audio thread does, without reading the output: the host offers the
    // output buffer again and calls the plug-in, nothing else. Answers the output's atom.
    const LV2_Atom& runOnly(std::uint32_t frames) {
        auto* sequence = reinterpret_cast<LV2_Atom_Sequence*>(outputBuffer.data());
        sequence->atom.size = offeredBytes;
        sequence->atom.type = chunkUrid;
        lilv_instance_run(handle, frames);
        return sequence->atom;
    }

    // Runs one block and collects its MIDI events; answers how many it read.
    std::size_t run(std::uint32_t frames) {
        runOnly(frames);
        auto* sequence = reinterpret_cast<LV2_Atom_Sequence*>(outputBuffer.data());
        if (sequence->atom.type != sequenceUrid) {
            throw std::runtime_error("the output is not an atom:Sequence");
        }
        if (sequence->atom.size > offeredBytes || sequence->body.unit != 0) {
            throw std::runtime_error("the output sequence overruns its buffer or is not in frames");
        }
        std::size_t read = 0;
        LV2_ATOM_SEQUENCE_FOREACH(sequence, event) {
            if (event->body.type != midiUrid) {
                throw std::runtime_error("an output event is not a MIDI event");
            }
            const auto* data = reinterpret_cast<const std::uint8_t*>(event + 1);
            collected.push_back({blocksRun, position, event->time.frames,
                                 std::vector<std::uint8_t>(data, data + event->body.size)});
            ++read;
        }
        ++blocksRun;
        position += frames;
        return read;
    }

    const std::vector<MidiEvent>& events() const { return collected; }
    LV2_URID sequenceType() const { return sequenceUrid; }

private:
    const Bundle& loadedFrom;
    UridMap urids;
    LilvInstance* handle = nullptr;
    std::array<float, 7> controlValues{};
    std::vector<std::uint64_t> outputBuffer; // 8-byte aligned, as atoms are
    std::uint32_t offeredBytes;
    LV2_URID sequenceUrid = 0, midiUrid = 0, chunkUrid = 0;
    bool active = false;
    std::int64_t blocksRun = 0;
    std::int64_t position = 0;
    std::vector<MidiEvent> collected;
};

} // namespace lv2test
