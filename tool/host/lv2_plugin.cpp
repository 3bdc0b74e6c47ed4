#include "tool/host/lv2_plugin.h"

#include "tool/host/plugin.h"
#include "tool/host/plugin_call.h"

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/midi/midi.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/port-props/port-props.h>
#include <lv2/presets/presets.h>
#include <lv2/resize-port/resize-port.h>
#include <lv2/state/state.h>
#include <lv2/units/units.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace quill {

namespace {

// ---- URIDs: one map for the whole process, so that a state saved by one instance restores into
// another ----

class Urids {
public:
    Urids() {
        mapper.handle = this;
        mapper.map = [](LV2_URID_Map_Handle handle, const char* uri) {
            return static_cast<Urids*>(handle)->map(uri);
        };
        unmapper.handle = this;
        unmapper.unmap = [](LV2_URID_Unmap_Handle handle, LV2_URID id) {
            return static_cast<Urids*>(handle)->unmap(id);
        };
    }
    LV2_URID map(const char* uri) {
        if (uri == nullptr) {
            return 0;
        }
        const detail::HostWork host;
        std::lock_guard lock(mutex);
        const auto [it, added] = ids.try_emplace(uri, static_cast<LV2_URID>(uris.size() + 1));
        if (added) {
            uris.push_back(it->first);
        }
        return it->second;
    }
    const char* unmap(LV2_URID id) {
        const detail::HostWork host;
        std::lock_guard lock(mutex);
        return id >= 1 && id <= uris.size() ? uris[id - 1].c_str() : nullptr;
    }
    LV2_URID_Map mapper{};
    LV2_URID_Unmap unmapper{};

private:
    std::mutex mutex;
    std::unordered_map<std::string, LV2_URID> ids;
    std::deque<std::string> uris; // by id - 1; a deque keeps each text where it is
};

Urids& urids() {
    static Urids* all = new Urids(); // lives as long as the process: instances may outlive main
    return *all;
}

// ---- the worlds: what lilv read, kept for the process ----

// The vocabularies LV2 ships as bundles (lv2-dev): loaded beside a bundle given by its folder, so
// that classes and units read as they do in hosts.
constexpr const char* kSpecBundles[] = {
    "atom",    "buf-size",        "core",  "data-access", "dynmanifest",
    "event",   "instance-access", "log",   "midi",        "morph",
    "options", "parameters",      "patch", "port-groups", "port-props",
    "presets", "resize-port",     "state", "time",        "ui",
    "units",   "uri-map",         "urid",  "worker"};

struct Nodes {
    explicit Nodes(LilvWorld* w)
        : input(lilv_new_uri(w, LV2_CORE__InputPort)),
          output(lilv_new_uri(w, LV2_CORE__OutputPort)),
          control(lilv_new_uri(w, LV2_CORE__ControlPort)),
          audio(lilv_new_uri(w, LV2_CORE__AudioPort)), cv(lilv_new_uri(w, LV2_CORE__CVPort)),
          atom(lilv_new_uri(w, LV2_ATOM__AtomPort)),
          optional(lilv_new_uri(w, LV2_CORE__connectionOptional)),
          integer(lilv_new_uri(w, LV2_CORE__integer)), toggled(lilv_new_uri(w, LV2_CORE__toggled)),
          enumeration(lilv_new_uri(w, LV2_CORE__enumeration)),
          logarithmic(lilv_new_uri(w, LV2_PORT_PROPS__logarithmic)),
          unit(lilv_new_uri(w, LV2_UNITS__unit)), unitSymbol(lilv_new_uri(w, LV2_UNITS__symbol)),
          minimumSize(lilv_new_uri(w, LV2_RESIZE_PORT__minimumSize)),
          midiEvent(lilv_new_uri(w, LV2_MIDI__MidiEvent)),
          preset(lilv_new_uri(w, LV2_PRESETS__Preset)),
          label(lilv_new_uri(w, "http://www.w3.org/2000/01/rdf-schema#label")),
          license(lilv_new_uri(w, "http://usefulinc.com/ns/doap#license")) {}
    LilvNode *input, *output, *control, *audio, *cv, *atom, *optional, *integer, *toggled,
        *enumeration, *logarithmic, *unit, *unitSymbol, *minimumSize, *midiEvent, *preset, *label,
        *license;
};

struct World {
    LilvWorld* world = nullptr;
    std::unique_ptr<Nodes> nodes;
    // States read from the data (a plug-in's default state, presets) by URI, read once: lilv
    // keeps a little of each reading, which would otherwise grow with every instance.
    std::map<std::string, LilvState*> states;
    // Descriptions by plug-in URI, read once for the same reason.
    std::map<std::string, Lv2Description> descriptions;
    std::mutex statesMutex;
};

// The state the world's data holds for `uri`, or null; owned by the world.
const LilvState* stateOf(World& w, const std::string& uri) {
    std::lock_guard lock(w.statesMutex);
    const auto it = w.states.find(uri);
    if (it != w.states.end()) {
        return it->second;
    }
    LilvNode* node = lilv_new_uri(w.world, uri.c_str());
    LilvState* state = lilv_state_new_from_world(w.world, &urids().mapper, node);
    lilv_node_free(node);
    w.states.emplace(uri, state);
    return state;
}

std::string withSlash(std::string path) {
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    return path;
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string canonical(const std::string& path) {
    char resolved[4096];
    return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

void loadBundle(LilvWorld* world, const std::string& dir) {
    LilvNode* uri = lilv_new_file_uri(world, nullptr, withSlash(dir).c_str());
    lilv_world_load_bundle(world, uri);
    lilv_node_free(uri);
}

// The world of one bundle (and the vocabularies), or of every folder lilv searches ("").
World& worldFor(const std::string& bundle) {
    static std::mutex mutex;
    static auto* worlds = new std::map<std::string, World>();
    std::lock_guard lock(mutex);
    World& w = (*worlds)[bundle];
    if (w.world != nullptr) {
        return w;
    }
    w.world = lilv_world_new();
    if (bundle.empty()) {
        lilv_world_load_all(w.world);
    } else {
        for (const char* spec : kSpecBundles) {
            for (const std::string& dir : lv2SearchDirs()) {
                const std::string candidate = dir + "/" + spec + ".lv2";
                if (isDirectory(candidate)) {
                    loadBundle(w.world, candidate);
                    break;
                }
            }
        }
        loadBundle(w.world, bundle);
        lilv_world_load_specifications(w.world);
        lilv_world_load_plugin_classes(w.world);
    }
    w.nodes = std::make_unique<Nodes>(w.world);
    return w;
}

const LilvPlugin* pluginIn(World& w, const std::string& uri) {
    LilvNode* node = lilv_new_uri(w.world, uri.c_str());
    const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(w.world), node);
    lilv_node_free(node);
    return plugin;
}

std::string nodeText(const LilvNode* node) {
    if (node == nullptr) {
        return {};
    }
    if (lilv_node_is_uri(node)) {
        return lilv_node_as_uri(node);
    }
    const char* s = lilv_node_as_string(node);
    return s != nullptr ? s : "";
}

// Takes a node that the caller must free.
std::string takeText(LilvNode* node) {
    std::string text = nodeText(node);
    lilv_node_free(node);
    return text;
}

double nodeNumber(const LilvNode* node) {
    if (node != nullptr && (lilv_node_is_float(node) || lilv_node_is_int(node))) {
        return lilv_node_as_float(node);
    }
    if (node != nullptr && lilv_node_is_bool(node)) {
        return lilv_node_as_bool(node) ? 1.0 : 0.0;
    }
    return std::numeric_limits<double>::quiet_NaN();
}

std::vector<std::string> uriList(LilvNodes* nodes) {
    std::vector<std::string> out;
    LILV_FOREACH(nodes, it, nodes) { out.push_back(nodeText(lilv_nodes_get(nodes, it))); }
    lilv_nodes_free(nodes);
    return out;
}

std::string filePath(const LilvNode* uri) {
    if (uri == nullptr) {
        return {};
    }
    char* path = lilv_file_uri_parse(lilv_node_as_uri(uri), nullptr);
    std::string out = path != nullptr ? path : "";
    lilv_free(path);
    while (out.size() > 1 && out.back() == '/') {
        out.pop_back();
    }
    return out;
}

// The part of a URI after its last '/', '#' or ':'.
std::string lastPart(const std::string& uri) {
    const std::size_t at = uri.find_last_of("/#:");
    return at == std::string::npos ? uri : uri.substr(at + 1);
}

std::string lower(std::string s) {
    for (char& c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

Lv2Description describe(World& w, const LilvPlugin* plugin) {
    const Nodes& n = *w.nodes;
    Lv2Description d;
    d.uri = nodeText(lilv_plugin_get_uri(plugin));
    d.name = takeText(lilv_plugin_get_name(plugin));
    const LilvPluginClass* cls = lilv_plugin_get_class(plugin);
    if (cls != nullptr) {
        d.className = nodeText(lilv_plugin_class_get_label(cls));
        d.classUri = nodeText(lilv_plugin_class_get_uri(cls));
    }
    d.author = takeText(lilv_plugin_get_author_name(plugin));
    if (LilvNodes* licenses = lilv_plugin_get_value(plugin, n.license)) {
        d.license = nodeText(lilv_nodes_get_first(licenses));
        lilv_nodes_free(licenses);
    }
    d.bundle = filePath(lilv_plugin_get_bundle_uri(plugin));
    d.library = filePath(lilv_plugin_get_library_uri(plugin));
    d.dataFiles.push_back(d.bundle + "/manifest.ttl");
    const LilvNodes* data = lilv_plugin_get_data_uris(plugin);
    LILV_FOREACH(nodes, it, data) {
        if (std::string file = filePath(lilv_nodes_get(data, it)); file != d.dataFiles[0]) {
            d.dataFiles.push_back(file);
        }
    }
    d.requiredFeatures = uriList(lilv_plugin_get_required_features(plugin));
    d.optionalFeatures = uriList(lilv_plugin_get_optional_features(plugin));
    d.extensionData = uriList(lilv_plugin_get_extension_data(plugin));
    const std::uint32_t count = lilv_plugin_get_num_ports(plugin);
    for (std::uint32_t i = 0; i < count; ++i) {
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, i);
        Lv2Port& p = d.ports.emplace_back();
        p.index = i;
        p.symbol = nodeText(lilv_port_get_symbol(plugin, port));
        p.name = takeText(lilv_port_get_name(plugin, port));
        p.input = !lilv_port_is_a(plugin, port, n.output);
        p.type = lilv_port_is_a(plugin, port, n.control) ? Lv2Port::Type::Control
                 : lilv_port_is_a(plugin, port, n.audio) ? Lv2Port::Type::Audio
                 : lilv_port_is_a(plugin, port, n.cv)    ? Lv2Port::Type::Cv
                 : lilv_port_is_a(plugin, port, n.atom)  ? Lv2Port::Type::Atom
                                                         : Lv2Port::Type::Other;
        LilvNode *def = nullptr, *min = nullptr, *max = nullptr;
        lilv_port_get_range(plugin, port, &def, &min, &max);
        p.defaultValue = nodeNumber(def);
        p.minimum = nodeNumber(min);
        p.maximum = nodeNumber(max);
        lilv_node_free(def);
        lilv_node_free(min);
        lilv_node_free(max);
        if (LilvNodes* units = lilv_port_get_value(plugin, port, n.unit)) {
            const LilvNode* unit = lilv_nodes_get_first(units);
            LilvNode* symbol = lilv_world_get(w.world, unit, n.unitSymbol, nullptr);
            p.unit = symbol != nullptr ? nodeText(symbol) : lastPart(nodeText(unit));
            lilv_node_free(symbol);
            lilv_nodes_free(units);
        }
        p.integer = lilv_port_has_property(plugin, port, n.integer);
        p.toggled = lilv_port_has_property(plugin, port, n.toggled);
        p.enumeration = lilv_port_has_property(plugin, port, n.enumeration);
        p.logarithmic = lilv_port_has_property(plugin, port, n.logarithmic);
        p.optional = lilv_port_has_property(plugin, port, n.optional);
        if (LilvScalePoints* points = lilv_port_get_scale_points(plugin, port)) {
            LILV_FOREACH(scale_points, it, points) {
                const LilvScalePoint* sp = lilv_scale_points_get(points, it);
                p.scalePoints.push_back({nodeNumber(lilv_scale_point_get_value(sp)),
                                         nodeText(lilv_scale_point_get_label(sp))});
            }
            lilv_scale_points_free(points);
            std::stable_sort(
                p.scalePoints.begin(), p.scalePoints.end(),
                [](const ScalePoint& a, const ScalePoint& b) { return a.value < b.value; });
        }
        p.midi =
            p.type == Lv2Port::Type::Atom && lilv_port_supports_event(plugin, port, n.midiEvent);
        if (LilvNodes* sizes = lilv_port_get_value(plugin, port, n.minimumSize)) {
            const double size = nodeNumber(lilv_nodes_get_first(sizes));
            p.minimumSize = size > 0 && size < 1e9 ? static_cast<std::uint32_t>(size) : 0;
            lilv_nodes_free(sizes);
        }
    }
    if (LilvNodes* presets = lilv_plugin_get_related(plugin, n.preset)) {
        LILV_FOREACH(nodes, it, presets) {
            const LilvNode* preset = lilv_nodes_get(presets, it);
            lilv_world_load_resource(w.world, preset);
            Program& p = d.presets.emplace_back();
            p.uri = nodeText(preset);
            LilvNode* label = lilv_world_get(w.world, preset, n.label, nullptr);
            p.name = label != nullptr ? nodeText(label) : lastPart(p.uri);
            lilv_node_free(label);
        }
        lilv_nodes_free(presets);
        std::stable_sort(d.presets.begin(), d.presets.end(),
                         [](const Program& a, const Program& b) { return a.name < b.name; });
    }
    return d;
}

World& worldOf(const PluginRef& ref) { return worldFor(ref.path); }

const Lv2Description& describeOnce(World& w, const LilvPlugin* plugin) {
    const std::string uri = nodeText(lilv_plugin_get_uri(plugin));
    {
        std::lock_guard lock(w.statesMutex);
        const auto it = w.descriptions.find(uri);
        if (it != w.descriptions.end()) {
            return it->second;
        }
    }
    Lv2Description d = describe(w, plugin);
    std::lock_guard lock(w.statesMutex);
    return w.descriptions.try_emplace(uri, std::move(d)).first->second;
}

const LilvPlugin* pluginOf(const PluginRef& ref) {
    World& w = worldOf(ref);
    const LilvPlugin* plugin = pluginIn(w, ref.uri);
    if (plugin == nullptr) {
        throw LoadError(LoadError::Kind::FileMissing,
                        ref.text() + ": no LV2 plug-in with this URI" +
                            (ref.path.empty() ? std::string() : " in " + ref.path));
    }
    return plugin;
}

bool looksLikeUri(const std::string& text) {
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':') {
            return i > 1; // one letter and a colon is no scheme worth taking
        }
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    return false;
}

// The plug-ins of a world, with their names.
std::vector<std::pair<std::string, std::string>> pluginsOf(World& w) {
    std::vector<std::pair<std::string, std::string>> out;
    const LilvPlugins* all = lilv_world_get_all_plugins(w.world);
    LILV_FOREACH(plugins, it, all) {
        const LilvPlugin* p = lilv_plugins_get(all, it);
        out.emplace_back(nodeText(lilv_plugin_get_uri(p)), takeText(lilv_plugin_get_name(p)));
    }
    return out;
}

// A plug-in of the world by its URI, or by its name (exactly, then ignoring case, then the last
// part of its URI ignoring case).
std::optional<std::string> matchName(const std::vector<std::pair<std::string, std::string>>& all,
                                     const std::string& wanted) {
    for (const auto& [uri, name] : all) {
        if (uri == wanted || name == wanted) {
            return uri;
        }
    }
    for (const auto& [uri, name] : all) {
        if (lower(name) == lower(wanted)) {
            return uri;
        }
    }
    for (const auto& [uri, name] : all) {
        if (lower(lastPart(uri)) == lower(wanted)) {
            return uri;
        }
    }
    return std::nullopt;
}

// ---- the host's features ----

constexpr std::uint32_t kWorkRing = 1u << 16;
constexpr std::size_t kLogRing = 8192;

struct Ring {
    // Records of [size, bytes], written and read by one thread between resets.
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kWorkRing);
    std::size_t used = 0;
    bool put(std::uint32_t size, const void* data) {
        if (used + sizeof size + size > bytes.size()) {
            return false;
        }
        std::memcpy(bytes.data() + used, &size, sizeof size);
        std::memcpy(bytes.data() + used + sizeof size, data, size);
        used += sizeof size + size;
        return true;
    }
};

} // namespace

// ---- the instance ----

class Lv2Plugin final : public HostedPlugin {
public:
    Lv2Plugin(const PluginRef& ref, const HostSetup& setup);
    ~Lv2Plugin() override;

    PluginFormat format() const override { return PluginFormat::Lv2; }
    std::string name() override { return description.name; }
    std::string libraryPath() const override { return description.library; }
    std::int32_t audioInputs() const override { return static_cast<std::int32_t>(audioIn.size()); }
    std::int32_t audioOutputs() const override {
        return static_cast<std::int32_t>(audioOut.size());
    }
    bool takesMidi() override { return midiInPort >= 0; }

    double parameterValue(std::size_t index) override { return *control(index); }
    void setParameterValue(std::size_t index, double value) override {
        *control(index) = static_cast<float>(value);
    }
    std::string parameterText(std::size_t index) override;

    std::vector<Program> programs() override { return description.presets; }
    void selectProgram(std::size_t index) override;

    bool canChangeSetup() const override { return false; }
    void changeSetup(const HostSetup&) override {
        throw std::logic_error("an LV2 instance takes its rate and block length when it is made");
    }
    void activate() override;
    void deactivate() override;
    void process(const ProcessBlock& block) override;
    std::string outputProblem() const override { return problem; }

    std::optional<std::string> saveState() override;
    void restoreState(const std::string& state) override;

    const Lv2Description* lv2() const override { return &description; }
    bool answersExtension(const std::string& uri) override {
        return lilv_instance_get_extension_data(instance, uri.c_str()) != nullptr;
    }

protected:
    std::vector<Parameter> describeParameters() override;

private:
    struct AtomBuffer {
        std::uint32_t port = 0;
        std::vector<std::uint64_t> memory; // 8-byte aligned, as atoms are
        std::uint32_t capacity = 0;        // bytes of the sequence's body
        LV2_Atom_Sequence* sequence() {
            return reinterpret_cast<LV2_Atom_Sequence*>(memory.data());
        }
    };

    // How each atom port's buffer starts a block. Inputs: an empty sequence; outputs: a chunk of
    // the buffer's capacity, for the plug-in to write its sequence into.
    struct SequenceStart {
        LV2_Atom* atom = nullptr;
        std::uint32_t type = 0;
        std::uint32_t size = 0;
    };

    void processWithExtras(const ProcessBlock& block); // audio, MIDI in, or the hooks
    void afterRun(std::int32_t frames);                // output events, the worker, the log
    void connectAudio(const ProcessBlock& block);
    void writeMidiIn(std::span<const PluginEvent> midi);
    void readOutput(AtomBuffer& b, std::int32_t frames);
    float* control(std::size_t parameterIndex) {
        return &controls[static_cast<std::size_t>(parameters()[parameterIndex].id)];
    }
    void applyState(const LilvState* state);
    void runWorker();
    void flushLog();
    static LV2_Worker_Status schedule(LV2_Worker_Schedule_Handle handle, std::uint32_t size,
                                      const void* data);
    static int logPrintf(LV2_Log_Handle handle, LV2_URID type, const char* fmt, ...);
    static int logVPrintf(LV2_Log_Handle handle, LV2_URID type, const char* fmt, va_list ap);
    static void setPort(const char* symbol, void* self, const void* value, std::uint32_t size,
                        std::uint32_t type);
    static const void* getPort(const char* symbol, void* self, std::uint32_t* size,
                               std::uint32_t* type);

    World& world;
    const LilvPlugin* plugin;
    Lv2Description description;
    LilvInstance* instance = nullptr;
    // The plug-in's run() and handle, taken once.
    void (*run)(LV2_Handle, std::uint32_t) = nullptr;
    LV2_Handle handle = nullptr;
    std::vector<float> controls;                  // by port index (control ports only used)
    std::vector<std::vector<float>> cvBuffers;    // by CV port, maxBlock each
    std::vector<std::uint32_t> audioIn, audioOut; // port indices in order
    std::vector<const float*> connectedIn;
    std::vector<float*> connectedOut;
    std::vector<AtomBuffer> atomIn, atomOut;
    std::vector<SequenceStart> sequenceStarts; // inputs first
    const SequenceStart* firstOutput = nullptr;
    const SequenceStart* sequenceEnd = nullptr;
    bool connectsAudio = false;   // it has audio ports
    std::int32_t midiInPort = -1; // index into atomIn of the first MIDI input
    LV2_URID sequenceType = 0, chunkType = 0, midiType = 0, floatType = 0, doubleType = 0,
             intType = 0, longType = 0, boolType = 0, logError = 0, logWarning = 0, logTrace = 0;
    bool active = false;
    // Where run() is: not running, running, or running and having scheduled work or written to
    // the log, which wait until it returns.
    enum class RunState : std::uint8_t { Outside, Inside, InsideWithWork };
    RunState runState = RunState::Outside;
    std::int32_t runFrames = 0; // of the last call of run()
    std::string problem;

    // Features.
    std::int32_t minBlock = 0, maxBlock = 0, nominalBlock = 0, sequenceSize = 0;
    float sampleRate = 0.0f;
    std::vector<LV2_Options_Option> options;
    LV2_Worker_Schedule scheduler{};
    LV2_Log_Log logger{};
    std::vector<LV2_Feature> featureStore;
    std::vector<const LV2_Feature*> features;
    const LV2_Worker_Interface* worker = nullptr;
    Ring work, responses;
    std::vector<char> logText = std::vector<char>(kLogRing);
    std::size_t logUsed = 0;
};

namespace {

const LV2_Feature kBounded{LV2_BUF_SIZE__boundedBlockLength, nullptr};
const LV2_Feature kDefaultState{LV2_STATE__loadDefaultState, nullptr};
const LV2_Feature kInPlaceBroken{LV2_CORE__inPlaceBroken, nullptr};
const LV2_Feature kHardRt{LV2_CORE__hardRTCapable, nullptr};

} // namespace

const std::vector<std::string>& lv2HostFeatures() {
    static const std::vector<std::string> features{
        LV2_URID__map,          LV2_URID__unmap,
        LV2_OPTIONS__options,   LV2_BUF_SIZE__boundedBlockLength,
        LV2_WORKER__schedule,   LV2_STATE__loadDefaultState,
        LV2_LOG__log,           LV2_CORE__inPlaceBroken,
        LV2_CORE__hardRTCapable};
    return features;
}

Lv2Plugin::Lv2Plugin(const PluginRef& ref, const HostSetup& setup)
    : HostedPlugin(ref, setup), world(worldOf(ref)), plugin(pluginOf(ref)),
      description(describeOnce(world, plugin)) {
    const std::string who = ref.text();
    std::vector<std::string> missing;
    for (const std::string& f : description.requiredFeatures) {
        if (std::find(lv2HostFeatures().begin(), lv2HostFeatures().end(), f) ==
            lv2HostFeatures().end()) {
            missing.push_back(f);
        }
    }
    if (!missing.empty()) {
        std::string list;
        for (const std::string& f : missing) {
            list += (list.empty() ? "" : ", ") + f;
        }
        throw LoadError(LoadError::Kind::NullEffect,
                        who + ": requires LV2 features quill does not offer: " + list);
    }
    Urids& u = urids();
    sequenceType = u.map(LV2_ATOM__Sequence);
    chunkType = u.map(LV2_ATOM__Chunk);
    midiType = u.map(LV2_MIDI__MidiEvent);
    floatType = u.map(LV2_ATOM__Float);
    doubleType = u.map(LV2_ATOM__Double);
    intType = u.map(LV2_ATOM__Int);
    longType = u.map(LV2_ATOM__Long);
    boolType = u.map(LV2_ATOM__Bool);
    logError = u.map(LV2_LOG__Error);
    logWarning = u.map(LV2_LOG__Warning);
    logTrace = u.map(LV2_LOG__Trace);

    // Ports: controls at their defaults (else their minimum, else 0), every other kind given a
    // buffer; a port of a kind quill cannot feed must be optional.
    controls.assign(description.ports.size(), 0.0f);
    const std::uint32_t maxFrames = static_cast<std::uint32_t>(std::max(setup.maxBlock, 1));
    // Room for an event every frame or so, and at least what each port asks for.
    const std::uint32_t baseCapacity =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(8192 + 48ull * maxFrames, 64u << 20));
    for (const Lv2Port& p : description.ports) {
        switch (p.type) {
        case Lv2Port::Type::Control:
            controls[p.index] =
                static_cast<float>(!std::isnan(p.defaultValue) ? p.defaultValue
                                   : !std::isnan(p.minimum)    ? std::max(p.minimum, 0.0)
                                                               : 0.0);
            break;
        case Lv2Port::Type::Audio:
            (p.input ? audioIn : audioOut).push_back(p.index);
            break;
        case Lv2Port::Type::Cv:
            cvBuffers.emplace_back(maxFrames, p.input && !std::isnan(p.defaultValue)
                                                  ? static_cast<float>(p.defaultValue)
                                                  : 0.0f);
            break;
        case Lv2Port::Type::Atom: {
            AtomBuffer& b = (p.input ? atomIn : atomOut).emplace_back();
            b.port = p.index;
            b.capacity = std::max(baseCapacity, p.minimumSize);
            b.memory.assign((b.capacity + sizeof(LV2_Atom) + 7) / 8, 0);
            sequenceSize = std::max(sequenceSize, static_cast<std::int32_t>(b.capacity));
            if (p.input && p.midi && midiInPort < 0) {
                midiInPort = static_cast<std::int32_t>(atomIn.size() - 1);
            }
            break;
        }
        case Lv2Port::Type::Other:
            if (!p.optional) {
                throw LoadError(LoadError::Kind::NullEffect,
                                who + ": port " + std::to_string(p.index) + " (" + p.symbol +
                                    ") is of a kind quill cannot connect");
            }
            break;
        }
    }
    connectedIn.assign(audioIn.size(), nullptr);
    connectedOut.assign(audioOut.size(), nullptr);
    connectsAudio = !audioIn.empty() || !audioOut.empty();

    // Features.
    minBlock = 0;
    maxBlock = static_cast<std::int32_t>(maxFrames);
    nominalBlock = maxBlock;
    if (sequenceSize == 0) {
        sequenceSize = static_cast<std::int32_t>(baseCapacity);
    }
    sampleRate = static_cast<float>(setup.sampleRate);
    const auto option = [&](const char* key, LV2_URID type, const void* value, std::uint32_t size) {
        options.push_back({LV2_OPTIONS_INSTANCE, 0, u.map(key), size, type, value});
    };
    option(LV2_BUF_SIZE__minBlockLength, intType, &minBlock, sizeof minBlock);
    option(LV2_BUF_SIZE__maxBlockLength, intType, &maxBlock, sizeof maxBlock);
    option(LV2_BUF_SIZE__nominalBlockLength, intType, &nominalBlock, sizeof nominalBlock);
    option(LV2_BUF_SIZE__sequenceSize, intType, &sequenceSize, sizeof sequenceSize);
    option(LV2_PARAMETERS__sampleRate, floatType, &sampleRate, sizeof sampleRate);
    options.push_back({LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr});
    scheduler.handle = this;
    scheduler.schedule_work = &Lv2Plugin::schedule;
    logger.handle = this;
    logger.printf = &Lv2Plugin::logPrintf;
    logger.vprintf = &Lv2Plugin::logVPrintf;
    featureStore = {{LV2_URID__map, &u.mapper},
                    {LV2_URID__unmap, &u.unmapper},
                    {LV2_OPTIONS__options, options.data()},
                    kBounded,
                    {LV2_WORKER__schedule, &scheduler},
                    kDefaultState,
                    {LV2_LOG__log, &logger},
                    kInPlaceBroken,
                    kHardRt};
    for (const LV2_Feature& f : featureStore) {
        features.push_back(&f);
    }
    features.push_back(nullptr);

    instance = lilv_plugin_instantiate(plugin, setup.sampleRate, features.data());
    flushLog();
    if (instance == nullptr) {
        throw LoadError(LoadError::Kind::NullEffect,
                        who + ": instantiate answered null: the plug-in made no instance");
    }
    run = lilv_instance_get_descriptor(instance)->run;
    handle = lilv_instance_get_handle(instance);
    worker = static_cast<const LV2_Worker_Interface*>(
        lilv_instance_get_extension_data(instance, LV2_WORKER__interface));
    for (std::size_t i = 0; i < description.ports.size(); ++i) {
        const Lv2Port& p = description.ports[i];
        if (p.type == Lv2Port::Type::Control) {
            lilv_instance_connect_port(instance, p.index, &controls[p.index]);
        }
    }
    std::size_t cv = 0;
    for (const Lv2Port& p : description.ports) {
        if (p.type == Lv2Port::Type::Cv) {
            lilv_instance_connect_port(instance, p.index, cvBuffers[cv++].data());
        } else if (p.type == Lv2Port::Type::Audio) {
            lilv_instance_connect_port(instance, p.index, nullptr);
        }
    }
    for (std::vector<AtomBuffer>* list : {&atomIn, &atomOut}) {
        for (AtomBuffer& b : *list) {
            LV2_Atom_Sequence* s = b.sequence();
            s->atom.type = sequenceType;
            s->atom.size = sizeof(LV2_Atom_Sequence_Body);
            lilv_instance_connect_port(instance, b.port, s);
            sequenceStarts.push_back(
                list == &atomIn
                    ? SequenceStart{&s->atom, sequenceType, sizeof(LV2_Atom_Sequence_Body)}
                    : SequenceStart{&s->atom, chunkType, b.capacity});
        }
    }
    firstOutput = sequenceStarts.data() + atomIn.size();
    sequenceEnd = sequenceStarts.data() + sequenceStarts.size();
    // The default state the plug-in's data gives, as loadDefaultState promises.
    if (const LilvState* defaults = stateOf(world, description.uri)) {
        applyState(defaults);
    }
}

Lv2Plugin::~Lv2Plugin() {
    if (instance != nullptr) {
        if (active) {
            lilv_instance_deactivate(instance);
        }
        lilv_instance_free(instance);
        flushLog();
    }
}

std::vector<Parameter> Lv2Plugin::describeParameters() {
    std::vector<Parameter> out;
    for (const Lv2Port& p : description.ports) {
        if (p.type != Lv2Port::Type::Control || !p.input) {
            continue;
        }
        Parameter& q = out.emplace_back();
        q.id = static_cast<std::int32_t>(p.index);
        q.name = p.name;
        q.symbol = p.symbol;
        q.unit = p.unit;
        q.minimum = std::isnan(p.minimum) ? -std::numeric_limits<double>::infinity() : p.minimum;
        q.maximum = std::isnan(p.maximum) ? std::numeric_limits<double>::infinity() : p.maximum;
        q.defaultValue = controls[p.index];
        q.integer = p.integer;
        q.toggled = p.toggled;
        q.enumeration = p.enumeration;
        q.valueIsShown = true;
        q.scalePoints = p.scalePoints;
    }
    return out;
}

std::string Lv2Plugin::parameterText(std::size_t index) {
    const Parameter& p = parameters()[index];
    const double v = *control(index);
    for (const ScalePoint& s : p.scalePoints) {
        if (static_cast<float>(s.value) == static_cast<float>(v)) {
            return s.label;
        }
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return p.unit.empty() ? std::string(buf) : std::string(buf) + " " + p.unit;
}

void Lv2Plugin::setPort(const char* symbol, void* self, const void* value, std::uint32_t size,
                        std::uint32_t type) {
    auto* me = static_cast<Lv2Plugin*>(self);
    for (const Lv2Port& p : me->description.ports) {
        if (p.type != Lv2Port::Type::Control || !p.input || p.symbol != symbol) {
            continue;
        }
        float v = 0.0f;
        if (type == me->floatType && size == sizeof(float)) {
            std::memcpy(&v, value, sizeof v);
        } else if (type == me->doubleType && size == sizeof(double)) {
            double d = 0.0;
            std::memcpy(&d, value, sizeof d);
            v = static_cast<float>(d);
        } else if ((type == me->intType || type == me->boolType) && size == sizeof(std::int32_t)) {
            std::int32_t i = 0;
            std::memcpy(&i, value, sizeof i);
            v = static_cast<float>(i);
        } else if (type == me->longType && size == sizeof(std::int64_t)) {
            std::int64_t i = 0;
            std::memcpy(&i, value, sizeof i);
            v = static_cast<float>(i);
        } else {
            return;
        }
        me->controls[p.index] = v;
    }
}

const void* Lv2Plugin::getPort(const char* symbol, void* self, std::uint32_t* size,
                               std::uint32_t* type) {
    auto* me = static_cast<Lv2Plugin*>(self);
    for (const Lv2Port& p : me->description.ports) {
        if (p.type == Lv2Port::Type::Control && p.input && p.symbol == symbol) {
            *size = sizeof(float);
            *type = me->floatType;
            return &me->controls[p.index];
        }
    }
    *size = 0;
    *type = 0;
    return nullptr;
}

void Lv2Plugin::applyState(const LilvState* state) {
    lilv_state_restore(state, instance, &Lv2Plugin::setPort, this, 0, features.data());
    runWorker();
    flushLog();
}

void Lv2Plugin::selectProgram(std::size_t index) {
    if (index >= description.presets.size()) {
        throw std::out_of_range("no such preset");
    }
    const LilvState* state = stateOf(world, description.presets[index].uri);
    if (state == nullptr) {
        throw std::runtime_error(where.text() + ": preset " + description.presets[index].uri +
                                 " cannot be read");
    }
    applyState(state);
}

void Lv2Plugin::activate() {
    if (active) {
        return; // LV2 forbids a second activate() before deactivate()
    }
    lilv_instance_activate(instance);
    active = true;
    runWorker();
    flushLog();
}

void Lv2Plugin::deactivate() {
    if (!active) {
        return;
    }
    lilv_instance_deactivate(instance);
    active = false;
    flushLog();
}

void Lv2Plugin::connectAudio(const ProcessBlock& block) {
    for (std::size_t i = 0; i < audioIn.size(); ++i) {
        if (connectedIn[i] != block.inputs[i]) {
            connectedIn[i] = block.inputs[i];
            lilv_instance_connect_port(instance, audioIn[i], const_cast<float*>(block.inputs[i]));
        }
    }
    for (std::size_t i = 0; i < audioOut.size(); ++i) {
        if (connectedOut[i] != block.outputs[i]) {
            connectedOut[i] = block.outputs[i];
            lilv_instance_connect_port(instance, audioOut[i], block.outputs[i]);
        }
    }
}

void Lv2Plugin::writeMidiIn(std::span<const PluginEvent> midi) {
    AtomBuffer& b = atomIn[static_cast<std::size_t>(midiInPort)];
    LV2_Atom_Sequence* s = b.sequence();
    for (const PluginEvent& e : midi) {
        struct {
            LV2_Atom_Event head;
            std::uint8_t bytes[8];
        } ev{};
        if (s->atom.size + sizeof ev > b.capacity) {
            break;
        }
        ev.head.time.frames = e.offset;
        ev.head.body.type = midiType;
        ev.head.body.size = std::min<std::uint32_t>(e.size, 3);
        std::memcpy(ev.bytes, e.bytes.data(), 4);
        std::memcpy(reinterpret_cast<std::uint8_t*>(&s->body) + s->atom.size, &ev, sizeof ev);
        s->atom.size += sizeof ev;
    }
}

void Lv2Plugin::readOutput(AtomBuffer& b, std::int32_t frames) {
    LV2_Atom_Sequence* s = b.sequence();
    if (s->atom.type != sequenceType || s->atom.size > b.capacity) {
        if (problem.empty()) {
            problem = "output port " + std::to_string(b.port) +
                      (s->atom.type != sequenceType
                           ? " holds no atom sequence"
                           : " holds a sequence of " + std::to_string(s->atom.size) +
                                 " bytes in a buffer of " + std::to_string(b.capacity));
        }
        return;
    }
    if (events == nullptr) {
        return;
    }
    LV2_ATOM_SEQUENCE_FOREACH(s, ev) {
        PluginEvent& e = events->emplace_back();
        e.offset = static_cast<std::int32_t>(ev->time.frames);
        e.blockLength = frames;
        e.midi = ev->body.type == midiType;
        e.size = static_cast<std::uint8_t>(std::min<std::uint32_t>(ev->body.size, 255));
        std::memcpy(e.bytes.data(), ev + 1, std::min<std::size_t>(ev->body.size, 4));
    }
}

void Lv2Plugin::process(const ProcessBlock& block) {
    if (!block.midiIn.empty() || detail::g_hooked || connectsAudio) [[unlikely]] {
        processWithExtras(block);
        return;
    }
    // The common block of a generator: the sequences made ready, the call, a look at what came
    // out; anything more out of line.
    for (const SequenceStart& s : sequenceStarts) {
        s.atom->type = s.type;
        s.atom->size = s.size;
    }
    runFrames = block.frames;
    runState = RunState::Inside;
    run(handle, static_cast<std::uint32_t>(block.frames));
    if (runState != RunState::Inside) [[unlikely]] {
        runState = RunState::Outside;
        afterRun(runFrames);
        return;
    }
    runState = RunState::Outside;
    for (const SequenceStart* s = firstOutput; s != sequenceEnd; ++s) {
        // Left as it was given (a chunk), or an empty sequence: nothing to read.
        const bool wrote =
            s->atom->size > sizeof(LV2_Atom_Sequence_Body) && s->atom->type != s->type;
        if (wrote) [[unlikely]] {
            afterRun(runFrames);
            return;
        }
    }
}

void Lv2Plugin::processWithExtras(const ProcessBlock& block) {
    if (connectsAudio) {
        connectAudio(block);
    }
    for (const SequenceStart& s : sequenceStarts) {
        s.atom->type = s.type;
        s.atom->size = s.size;
    }
    if (!block.midiIn.empty() && midiInPort >= 0) {
        writeMidiIn(block.midiIn);
    }
    runState = RunState::Inside;
    detail::pluginCall([&] { run(handle, static_cast<std::uint32_t>(std::max(block.frames, 0))); });
    runState = RunState::Outside;
    afterRun(block.frames);
}

void Lv2Plugin::afterRun(std::int32_t frames) {
    for (AtomBuffer& b : atomOut) {
        const LV2_Atom& atom = b.sequence()->atom;
        // Left as it was given, or an empty sequence: nothing to read.
        if (atom.type != chunkType && atom.size > sizeof(LV2_Atom_Sequence_Body)) {
            readOutput(b, frames);
        }
    }
    if ((work.used | logUsed) != 0) {
        runWorker();
        flushLog();
    }
}

LV2_Worker_Status Lv2Plugin::schedule(LV2_Worker_Schedule_Handle handle, std::uint32_t size,
                                      const void* data) {
    auto* me = static_cast<Lv2Plugin*>(handle);
    if (!me->work.put(size, data)) {
        return LV2_WORKER_ERR_NO_SPACE;
    }
    if (me->runState == RunState::Outside) {
        me->runWorker(); // outside run(): at once
    } else {
        me->runState = RunState::InsideWithWork;
    }
    return LV2_WORKER_SUCCESS;
}

void Lv2Plugin::runWorker() {
    if (worker == nullptr || worker->work == nullptr) {
        work.used = 0;
        return;
    }
    // The work, then its answers, then the end of the run: all before the next run().
    while (work.used != 0) {
        Ring jobs;
        std::swap(jobs.bytes, work.bytes);
        std::swap(jobs.used, work.used);
        work.bytes.assign(kWorkRing, 0);
        for (std::size_t at = 0; at < jobs.used;) {
            std::uint32_t size = 0;
            std::memcpy(&size, jobs.bytes.data() + at, sizeof size);
            worker->work(
                lilv_instance_get_handle(instance),
                [](LV2_Worker_Respond_Handle h, std::uint32_t n, const void* d) {
                    return static_cast<Ring*>(h)->put(n, d) ? LV2_WORKER_SUCCESS
                                                            : LV2_WORKER_ERR_NO_SPACE;
                },
                &responses, size, jobs.bytes.data() + at + sizeof size);
            at += sizeof size + size;
        }
        for (std::size_t at = 0; at < responses.used;) {
            std::uint32_t size = 0;
            std::memcpy(&size, responses.bytes.data() + at, sizeof size);
            if (worker->work_response != nullptr) {
                worker->work_response(lilv_instance_get_handle(instance), size,
                                      responses.bytes.data() + at + sizeof size);
            }
            at += sizeof size + size;
        }
        responses.used = 0;
        if (worker->end_run != nullptr) {
            worker->end_run(lilv_instance_get_handle(instance));
        }
    }
}

int Lv2Plugin::logPrintf(LV2_Log_Handle handle, LV2_URID type, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = logVPrintf(handle, type, fmt, ap);
    va_end(ap);
    return n;
}

int Lv2Plugin::logVPrintf(LV2_Log_Handle handle, LV2_URID type, const char* fmt, va_list ap) {
    const detail::HostWork host;
    auto* me = static_cast<Lv2Plugin*>(handle);
    if (type == me->logTrace) {
        return 0;
    }
    // Into the buffer (from run(): written out after it returns), one message a line.
    const std::size_t room = me->logText.size() - me->logUsed;
    if (room < 2) {
        return 0;
    }
    const int n = std::vsnprintf(me->logText.data() + me->logUsed, room, fmt, ap);
    if (n > 0) {
        me->logUsed += std::min(static_cast<std::size_t>(n), room - 1);
        if (me->logText[me->logUsed - 1] != '\n' && me->logUsed + 1 < me->logText.size()) {
            me->logText[me->logUsed++] = '\n';
        }
    }
    if (me->runState == RunState::Outside) {
        me->flushLog();
    } else {
        me->runState = RunState::InsideWithWork;
    }
    return n;
}

void Lv2Plugin::flushLog() {
    std::size_t start = 0;
    for (std::size_t i = 0; i < logUsed; ++i) {
        if (logText[i] == '\n') {
            std::fprintf(stderr, "quill: %s: %.*s\n", description.name.c_str(),
                         static_cast<int>(i - start), logText.data() + start);
            start = i + 1;
        }
    }
    logUsed = 0;
}

std::optional<std::string> Lv2Plugin::saveState() {
    LilvState* state = lilv_state_new_from_instance(
        plugin, instance, &urids().mapper, nullptr, nullptr, nullptr, nullptr, &Lv2Plugin::getPort,
        this, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, features.data());
    flushLog();
    if (state == nullptr) {
        return std::string();
    }
    char* text = lilv_state_to_string(world.world, &urids().mapper, &urids().unmapper, state,
                                      "urn:quill:state", nullptr);
    lilv_state_free(state);
    std::string out = text != nullptr ? text : "";
    lilv_free(text);
    return out;
}

void Lv2Plugin::restoreState(const std::string& text) {
    LilvState* state = lilv_state_new_from_string(world.world, &urids().mapper, text.c_str());
    if (state == nullptr) {
        throw std::runtime_error(where.text() + ": a saved state cannot be read back");
    }
    applyState(state);
    lilv_state_free(state);
}

// ---- finding ----

std::vector<std::string> lv2SearchDirs() {
    std::vector<std::string> dirs;
    const char* env = std::getenv("LV2_PATH");
    const std::string list = env != nullptr ? env
                                            : "~/.lv2:/usr/lib/x86_64-linux-gnu/lv2:/usr/lib/lv2:"
                                              "/usr/local/lib/lv2";
    const char* home = std::getenv("HOME");
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(':', start);
        if (end == std::string::npos) {
            end = list.size();
        }
        std::string dir = list.substr(start, end - start);
        if (dir.rfind("~/", 0) == 0 && home != nullptr) {
            dir = home + dir.substr(1);
        }
        if (!dir.empty()) {
            dirs.push_back(dir);
        }
        start = end + 1;
    }
    return dirs;
}

std::optional<PluginRef> lv2FindByPath(const std::string& text) {
    std::string bundle = text;
    std::string wanted;
    if (const std::size_t hash = text.find('#');
        hash != std::string::npos && isDirectory(text.substr(0, hash))) {
        bundle = text.substr(0, hash);
        wanted = text.substr(hash + 1);
    } else if (!isDirectory(text)) {
        if (!looksLikeUri(text) || text.find('/') == 0) {
            return std::nullopt;
        }
        // A URI, over every folder lilv searches.
        World& all = worldFor("");
        if (pluginIn(all, text) == nullptr) {
            std::string dirs;
            for (const std::string& d : lv2SearchDirs()) {
                dirs += "\n  " + d;
            }
            throw std::runtime_error("no LV2 plug-in has the URI " + text + "; looked in:" + dirs);
        }
        return PluginRef{PluginFormat::Lv2, {}, text};
    }
    bundle = canonical(bundle);
    World& w = worldFor(bundle);
    auto found = pluginsOf(w);
    // A bundle's world holds only its own plug-ins (the vocabularies hold none).
    if (found.empty()) {
        throw std::runtime_error(text + ": a folder without an LV2 plug-in (no manifest.ttl that "
                                        "names one)");
    }
    if (!wanted.empty()) {
        if (const auto uri = matchName(found, wanted)) {
            return PluginRef{PluginFormat::Lv2, bundle, *uri};
        }
    } else if (found.size() == 1) {
        return PluginRef{PluginFormat::Lv2, bundle, found.front().first};
    }
    std::string list;
    for (const auto& [uri, name] : found) {
        list.append("\n  ").append(uri).append("  \"").append(name).append("\"");
    }
    throw std::runtime_error((wanted.empty()
                                  ? text + " holds " + std::to_string(found.size()) +
                                        " LV2 plug-ins; name one as BUNDLE#URI or BUNDLE#NAME:"
                                  : "no plug-in '" + wanted + "' in " + bundle + "; it holds:") +
                             list);
}

std::optional<PluginRef> lv2FindByName(const std::string& name, std::vector<std::string>* names) {
    World& all = worldFor("");
    const auto found = pluginsOf(all);
    if (const auto uri = matchName(found, name)) {
        return PluginRef{PluginFormat::Lv2, {}, *uri};
    }
    // The bundle's folder name, when the bundle holds this one plug-in.
    std::map<std::string, std::vector<std::string>> byBundle;
    for (const auto& [uri, plugName] : found) {
        const LilvPlugin* p = pluginIn(all, uri);
        std::string folder = filePath(lilv_plugin_get_bundle_uri(p));
        folder = folder.substr(folder.find_last_of('/') + 1);
        if (folder.size() > 4 && folder.ends_with(".lv2")) {
            folder.resize(folder.size() - 4);
        }
        byBundle[lower(folder)].push_back(uri);
    }
    const auto it =
        byBundle.find(lower(name.ends_with(".lv2") ? name.substr(0, name.size() - 4) : name));
    if (it != byBundle.end() && it->second.size() == 1) {
        return PluginRef{PluginFormat::Lv2, {}, it->second.front()};
    }
    if (names != nullptr) {
        for (const auto& [uri, plugName] : found) {
            names->push_back(plugName);
        }
    }
    return std::nullopt;
}

Lv2Description describeLv2(const PluginRef& ref) {
    return describeOnce(worldOf(ref), pluginOf(ref));
}

std::unique_ptr<HostedPlugin> openLv2(const PluginRef& ref, const HostSetup& setup) {
    return std::make_unique<Lv2Plugin>(ref, setup);
}

} // namespace quill
