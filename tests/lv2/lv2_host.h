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
        feature_.URI = LV2_URID__map;
        feature_.data = &map_;
        map_.handle = this;
        map_.map = [](LV2_URID_Map_Handle handle, const char* uri) -> LV2_URID {
            auto& ids = static_cast<UridMap*>(handle)->ids_;
            const auto [it, added] = ids.emplace(uri, static_cast<LV2_URID>(ids.size() + 1));
            return it->second;
        };
    }
    UridMap(const UridMap&) = delete;
    UridMap& operator=(const UridMap&) = delete;

    LV2_URID map(const char* uri) { return map_.map(map_.handle, uri); }
    const LV2_Feature* feature() const { return &feature_; }

private:
    std::map<std::string, LV2_URID> ids_;
    LV2_URID_Map map_{};
    LV2_Feature feature_{};
};

// The world with the one bundle loaded, and the plug-in found in it.
class Bundle {
public:
    explicit Bundle(const std::string& directory) : world_(lilv_world_new()) {
        std::string path = directory;
        if (path.empty() || path.back() != '/') {
            path += '/';
        }
        LilvNode* uri = lilv_new_file_uri(world_, nullptr, path.c_str());
        lilv_world_load_bundle(world_, uri);
        lilv_node_free(uri);
        LilvNode* pluginUri = lilv_new_uri(world_, kPluginUri);
        plugin_ = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world_), pluginUri);
        lilv_node_free(pluginUri);
        if (plugin_ == nullptr) {
            lilv_world_free(world_);
            throw std::runtime_error(directory + ": no plug-in " + kPluginUri);
        }
    }
    Bundle(const Bundle&) = delete;
    Bundle& operator=(const Bundle&) = delete;
    ~Bundle() { lilv_world_free(world_); }

    LilvWorld* world() const { return world_; }
    const LilvPlugin* plugin() const { return plugin_; }

    // The port's index, found by its symbol; throws when there is none.
    std::uint32_t portIndex(const char* symbol) const {
        LilvNode* node = lilv_new_string(world_, symbol);
        const LilvPort* port = lilv_plugin_get_port_by_symbol(plugin_, node);
        lilv_node_free(node);
        if (port == nullptr) {
            throw std::runtime_error(std::string("no port ") + symbol);
        }
        return lilv_port_get_index(plugin_, port);
    }

    // Default, minimum and maximum of each control port, in parameter order.
    struct Range {
        float defaultValue, minimum, maximum;
    };
    std::array<Range, 7> controlRanges() const {
        const std::uint32_t count = lilv_plugin_get_num_ports(plugin_);
        std::vector<float> mins(count), maxs(count), defs(count);
        lilv_plugin_get_port_ranges_float(plugin_, mins.data(), maxs.data(), defs.data());
        std::array<Range, 7> ranges{};
        for (std::size_t i = 0; i < kControlSymbols.size(); ++i) {
            const std::uint32_t port = portIndex(kControlSymbols[i]);
            ranges[i] = {defs[port], mins[port], maxs[port]};
        }
        return ranges;
    }

private:
    LilvWorld* world_;
    const LilvPlugin* plugin_ = nullptr;
};

// One running instance: control values start at the ports' defaults.
class Instance {
public:
    // `outputCapacity`: bytes the host offers for the output sequence's body at each run.
    Instance(const Bundle& bundle, double rate, std::uint32_t outputCapacity = 1 << 16)
        : bundle_(bundle), output_((outputCapacity + sizeof(LV2_Atom) + 7) / 8),
          capacity_(outputCapacity) {
        const LV2_Feature* features[] = {map_.feature(), nullptr};
        instance_ = lilv_plugin_instantiate(bundle.plugin(), rate, features);
        if (instance_ == nullptr) {
            throw std::runtime_error("the plug-in did not instantiate");
        }
        const auto ranges = bundle.controlRanges();
        for (std::size_t i = 0; i < controls_.size(); ++i) {
            controls_[i] = ranges[i].defaultValue;
            lilv_instance_connect_port(instance_, bundle.portIndex(kControlSymbols[i]),
                                       &controls_[i]);
        }
        lilv_instance_connect_port(instance_, bundle.portIndex("midi_out"), output_.data());
        sequenceType_ = map_.map(LV2_ATOM__Sequence);
        midiType_ = map_.map(LV2_MIDI__MidiEvent);
        chunkType_ = map_.map(LV2_ATOM__Chunk);
    }
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    ~Instance() {
        if (active_) {
            lilv_instance_deactivate(instance_);
        }
        lilv_instance_free(instance_);
    }

    void activate() {
        lilv_instance_activate(instance_);
        active_ = true;
    }
    void deactivate() {
        lilv_instance_deactivate(instance_);
        active_ = false;
    }

    // The value of control port `parameter` (0..6, in parameter order), in the port's units.
    float& control(std::size_t parameter) { return controls_.at(parameter); }

    // Runs one block as the audio thread does, without reading the output: the host offers the
    // output buffer again and calls the plug-in, nothing else. Answers the output's atom.
    const LV2_Atom& runOnly(std::uint32_t frames) {
        auto* sequence = reinterpret_cast<LV2_Atom_Sequence*>(output_.data());
        sequence->atom.size = capacity_;
        sequence->atom.type = chunkType_;
        lilv_instance_run(instance_, frames);
        return sequence->atom;
    }

    // Runs one block and collects its MIDI events; answers how many it read.
    std::size_t run(std::uint32_t frames) {
        runOnly(frames);
        auto* sequence = reinterpret_cast<LV2_Atom_Sequence*>(output_.data());
        if (sequence->atom.type != sequenceType_) {
            throw std::runtime_error("the output is not an atom:Sequence");
        }
        if (sequence->atom.size > capacity_ || sequence->body.unit != 0) {
            throw std::runtime_error("the output sequence overruns its buffer or is not in frames");
        }
        std::size_t read = 0;
        LV2_ATOM_SEQUENCE_FOREACH(sequence, event) {
            if (event->body.type != midiType_) {
                throw std::runtime_error("an output event is not a MIDI event");
            }
            const auto* data = reinterpret_cast<const std::uint8_t*>(event + 1);
            events_.push_back({blocks_, position_, event->time.frames,
                               std::vector<std::uint8_t>(data, data + event->body.size)});
            ++read;
        }
        ++blocks_;
        position_ += frames;
        return read;
    }

    const std::vector<MidiEvent>& events() const { return events_; }
    LV2_URID sequenceType() const { return sequenceType_; }

private:
    const Bundle& bundle_;
    UridMap map_;
    LilvInstance* instance_ = nullptr;
    std::array<float, 7> controls_{};
    std::vector<std::uint64_t> output_; // 8-byte aligned, as atoms are
    std::uint32_t capacity_;
    LV2_URID sequenceType_ = 0, midiType_ = 0, chunkType_ = 0;
    bool active_ = false;
    std::int64_t blocks_ = 0;
    std::int64_t position_ = 0;
    std::vector<MidiEvent> events_;
};

} // namespace lv2test
