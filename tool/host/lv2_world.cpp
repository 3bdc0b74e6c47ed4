// The worlds lilv reads and the plug-ins' descriptions (see lv2_world.h), and finding a plug-in
// by its bundle, URI or name.
#include "tool/host/lv2_world.h"

#include "tool/host/plugin.h"
#include "tool/host/plugin_path.h"

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/port-props/port-props.h>
#include <lv2/presets/presets.h>
#include <lv2/resize-port/resize-port.h>
#include <lv2/units/units.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>

namespace quill::lv2 {

// The URI nodes that describe() compares ports and plug-ins against. worldFor builds them once per
// world, from that world, so describe can test every port against them without building them
// again.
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

namespace {

// The vocabularies LV2 ships as bundles (lv2-dev): loaded beside a bundle given by its folder, so
// that classes and units read as they do in hosts.
constexpr const char* kVocabularyBundles[] = {
    "atom",    "buf-size",        "core",  "data-access", "dynmanifest",
    "event",   "instance-access", "log",   "midi",        "morph",
    "options", "parameters",      "patch", "port-groups", "port-props",
    "presets", "resize-port",     "state", "time",        "ui",
    "units",   "uri-map",         "urid",  "worker"};

// lilv takes a bundle as a folder URI ending in '/'. An empty path becomes "/", and "/a/b.lv2"
// becomes "/a/b.lv2/".
std::string withSlash(std::string path) {
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    return path;
}

bool isDirectory(const std::string& path) {
    // stat follows symbolic links, so a link to a folder counts as a folder. Any stat failure,
    // such as a missing path, answers false.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string canonical(const std::string& path) {
    // realpath resolves links, "." and "..", so two spellings of one folder give one map key. When
    // realpath fails, for example on a path that does not exist, the text comes back unchanged.
    char resolved[4096];
    return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

void loadBundle(LilvWorld* world, const std::string& dir) {
    // lilv_new_file_uri turns the local path into a file: URI, and the node is freed once the
    // bundle has been read.
    LilvNode* uri = lilv_new_file_uri(world, nullptr, withSlash(dir).c_str());
    lilv_world_load_bundle(world, uri);
    lilv_node_free(uri);
}

// The world of one bundle (and the vocabularies), or of every folder lilv searches ("").
World& worldFor(const std::string& bundle) {
    // Worlds are cached by bundle path under one lock, so each path gets one LilvWorld however
    // many threads ask. The map is allocated and never deleted, so the World references handed out
    // stay valid until the process ends. std::map also keeps them valid as more bundles are added.
    // A World whose world is still null has just been default-made by operator[] and is built
    // here.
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
        // For a bundle world, each vocabulary is taken from the first search folder that holds
        // NAME.lv2, and is skipped when none does. The bundle itself is read after the
        // vocabularies, and specifications and plug-in classes are read last.
        for (const char* vocabulary : kVocabularyBundles) {
            for (const std::string& dir : lv2SearchDirs()) {
                const std::string candidate = dir + "/" + vocabulary + ".lv2";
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
    // The nodes are made after the world exists. describe dereferences w.nodes, so every World
    // returned here has them.
    w.nodes = std::make_unique<Nodes>(w.world);
    return w;
}

const LilvPlugin* pluginIn(World& w, const std::string& uri) {
    // The URI is looked up among all the plug-ins the world read, and null comes back when none
    // has it. The temporary node is freed before returning.
    LilvNode* node = lilv_new_uri(w.world, uri.c_str());
    const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(w.world), node);
    lilv_node_free(node);
    return plugin;
}

// A URI node comes back as its URI and a literal as its text. Null, or a node without text, gives
// "".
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
    // nodeText copies the text into a std::string before the node is freed, so the result outlives
    // the node.
    std::string text = nodeText(node);
    lilv_node_free(node);
    return text;
}

double nodeNumber(const LilvNode* node) {
    // Integers and floats both go through lilv_node_as_float, so an integer 5 gives 5.0. A boolean
    // gives 1.0 or 0.0. A missing node or any other literal, such as a string or a URI, gives NaN.
    if (node != nullptr && (lilv_node_is_float(node) || lilv_node_is_int(node))) {
        return lilv_node_as_float(node);
    }
    if (node != nullptr && lilv_node_is_bool(node)) {
        return lilv_node_as_bool(node) ? 1.0 : 0.0;
    }
    return std::numeric_limits<double>::quiet_NaN();
}

// The function takes ownership of `nodes`: it copies each node's text in lilv's order, then frees
// the whole list.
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
        // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative
        // values.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

// A bundle folder (or a name given for one) as the lookup compares it: its last part without
// ".lv2", in lower case.
std::string folderKey(const std::string& path) {
    // find_last_of gives npos for a bare name, and npos + 1 wraps to 0, so the whole text is kept.
    // "/usr/lib/lv2/Amp.LV2" gives "amp". ".lv2" alone stays ".lv2", because the suffix is cut
    // only when something precedes it. A path ending in '/' gives "".
    std::string folder = lower(path.substr(path.find_last_of('/') + 1));
    if (folder.size() > 4 && folder.ends_with(".lv2")) {
        folder.resize(folder.size() - 4);
    }
    return folder;
}

Lv2Description describe(World& w, const LilvPlugin* plugin) {
    // Reads everything known about one plug-in into a value, using the world's Nodes that worldFor
    // built. Nodes lilv hands over are freed here: the name, the author, ranges, unit symbols and
    // value lists. Nodes it only lends are not freed: URIs, the class and the bundle.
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
    // When the data names several licenses, only the first node is kept.
    if (LilvNodes* licenses = lilv_plugin_get_value(plugin, n.license)) {
        d.license = nodeText(lilv_nodes_get_first(licenses));
        lilv_nodes_free(licenses);
    }
    d.bundle = filePath(lilv_plugin_get_bundle_uri(plugin));
    d.library = filePath(lilv_plugin_get_library_uri(plugin));
    // The manifest is always first in dataFiles. Any data URI that repeats it is skipped, so it
    // appears once, and the other files keep lilv's order.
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
        // Only the output class is tested, so a port typed neither input nor output counts as an
        // input.
        p.input = !lilv_port_is_a(plugin, port, n.output);
        // The tests run in this order, so a port carrying several of these classes takes the first
        // one that matches: Control, then Audio, then Cv, then Atom.
        p.type = lilv_port_is_a(plugin, port, n.control) ? Lv2Port::Type::Control
                 : lilv_port_is_a(plugin, port, n.audio) ? Lv2Port::Type::Audio
                 : lilv_port_is_a(plugin, port, n.cv)    ? Lv2Port::Type::Cv
                 : lilv_port_is_a(plugin, port, n.atom)  ? Lv2Port::Type::Atom
                                                         : Lv2Port::Type::Other;
        LilvNode *def = nullptr, *min = nullptr, *max = nullptr;
        // lilv sets each of def, min and max to a new node or leaves it null. nodeNumber turns a
        // missing value into NaN, and each node is freed after it is read.
        lilv_port_get_range(plugin, port, &def, &min, &max);
        p.defaultValue = nodeNumber(def);
        p.minimum = nodeNumber(min);
        p.maximum = nodeNumber(max);
        lilv_node_free(def);
        lilv_node_free(min);
        lilv_node_free(max);
        if (LilvNodes* units = lilv_port_get_value(plugin, port, n.unit)) {
            const LilvNode* unit = lilv_nodes_get_first(units);
            // The unit's own symbol is used when the world has one. Otherwise the unit URI's last
            // part is used, so "...units#db" gives "db".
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
            // Scale points are sorted by value. The stable sort keeps lilv's order among points
            // with equal values.
            std::stable_sort(
                p.scalePoints.begin(), p.scalePoints.end(),
                [](const ScalePoint& a, const ScalePoint& b) { return a.value < b.value; });
        }
        // Only atom ports can be marked MIDI. lilv_port_supports_event checks the event types the
        // port declares.
        p.midi =
            p.type == Lv2Port::Type::Atom && lilv_port_supports_event(plugin, port, n.midiEvent);
        if (LilvNodes* sizes = lilv_port_get_value(plugin, port, n.minimumSize)) {
            const double size = nodeNumber(lilv_nodes_get_first(sizes));
            // The size is kept only when 0 < size < 1e9, which also makes the uint32_t cast safe.
            // Any other size, including NaN (which fails both tests), leaves 0. A value of 4096.7
            // becomes 4096.
            p.minimumSize = size > 0 && size < 1e9 ? static_cast<std::uint32_t>(size) : 0;
            lilv_nodes_free(sizes);
        }
    }
    if (LilvNodes* presets = lilv_plugin_get_related(plugin, n.preset)) {
        LILV_FOREACH(nodes, it, presets) {
            const LilvNode* preset = lilv_nodes_get(presets, it);
            // lilv_world_load_resource reads the data describing this preset, so the label lookup
            // below can find it in the world.
            lilv_world_load_resource(w.world, preset);
            Program& p = d.presets.emplace_back();
            p.uri = nodeText(preset);
            LilvNode* label = lilv_world_get(w.world, preset, n.label, nullptr);
            // A preset without a label is named by its URI's last part. Presets are then sorted by
            // name, and equal names keep lilv's order.
            p.name = label != nullptr ? nodeText(label) : lastPart(p.uri);
            lilv_node_free(label);
        }
        lilv_nodes_free(presets);
        std::stable_sort(d.presets.begin(), d.presets.end(),
                         [](const Program& a, const Program& b) { return a.name < b.name; });
    }
    return d;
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
    // Gives (URI, name) pairs in lilv's order. takeText frees each name node, and a missing name
    // gives "".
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
    // Each pass runs over the whole list before the next begins, so an exact URI or name anywhere
    // beats a case-blind match. Within a pass, the first entry in the list wins. For example,
    // wanting "AMP" misses a plug-in named "Amp" in the first loop and is caught by the second.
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

} // namespace

// The state the world's data holds for `uri`, or null; owned by the world.
const LilvState* stateOf(World& w, const std::string& uri) {
    // Misses are cached as well as hits: a URI without state is stored as null, so lilv is not
    // asked about it again. The lock is held across the lilv call, so one URI is read from the
    // world once. States are read through the process-wide URID map.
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

// An empty path selects the world of every folder lilv searches. A bundle path selects that
// bundle's own world.
World& worldOf(const PluginRef& ref) { return worldFor(ref.path); }

const Lv2Description& describeOnce(World& w, const LilvPlugin* plugin) {
    // The cache is checked under the lock, but describe runs without it, so other lookups are not
    // held up meanwhile. If two threads build the same description, try_emplace keeps the one
    // stored first and the other copy is dropped. The returned reference stays valid because
    // std::map never moves its elements.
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
    // The error message names the ref and says no plug-in has its URI. " in PATH" is added only
    // when the ref has a bundle path.
    World& w = worldOf(ref);
    const LilvPlugin* plugin = pluginIn(w, ref.uri);
    if (plugin == nullptr) {
        throw LoadError(LoadError::Kind::FileMissing,
                        ref.text() + ": no LV2 plug-in with this URI" +
                            (ref.path.empty() ? std::string() : " in " + ref.path));
    }
    return plugin;
}

} // namespace quill::lv2

namespace quill {

using namespace lv2;

// ---- finding ----

std::vector<std::string> lv2SearchDirs() {
    // LV2_PATH is used whenever it is set, even when empty, and a fixed default list otherwise.
    // Entries are split on ':'. A leading "~/" becomes HOME's value when HOME is set. Empty
    // entries are dropped. The loop runs while start <= size, so the text after the last ':' is
    // read too. With "~/.lv2::/usr/lib/lv2" and HOME=/h, the result is "/h/.lv2" and
    // "/usr/lib/lv2".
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

namespace {

// quill's own places, read after LV2_PATH or lilv's folders: beside quill (where a build puts its
// bundles) and ../lib/lv2 from it (an install under any prefix).
std::vector<std::string> quillLv2Dirs() {
    // If executableDir() is /opt/q/bin, the places are "/opt/q/bin" and "/opt/q/lib/lv2".
    const std::filesystem::path here = executableDir();
    return {here.string(), (here.parent_path() / "lib/lv2").string()};
}

// The bundles in quill's own places that the folders searched before do not already hold, in
// name order. Each is read into a world of its own, and only when a lookup needs it.
std::vector<std::string> ownBundles() {
    // Own places and search folders are both passed through canonical before comparing, so another
    // spelling of a searched folder is still skipped. A missing place is skipped. A listing error
    // stops that place's scan through the error_code without throwing. Only NAME.lv2 folders
    // holding a manifest.ttl count. sort followed by unique drops a bundle reached through both
    // places.
    std::vector<std::string> searched;
    for (const std::string& dir : lv2SearchDirs()) {
        searched.push_back(canonical(dir));
    }
    std::vector<std::string> bundles;
    for (const std::string& dir : quillLv2Dirs()) {
        const std::string real = canonical(dir);
        if (!isDirectory(real) ||
            std::find(searched.begin(), searched.end(), real) != searched.end()) {
            continue;
        }
        std::error_code error;
        for (auto it = std::filesystem::directory_iterator(real, error);
             !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
            const std::string path = it->path().string();
            struct stat st {};
            if (path.ends_with(".lv2") && isDirectory(path) &&
                ::stat((path + "/manifest.ttl").c_str(), &st) == 0) {
                bundles.push_back(canonical(path));
            }
        }
    }
    std::sort(bundles.begin(), bundles.end());
    bundles.erase(std::unique(bundles.begin(), bundles.end()), bundles.end());
    return bundles;
}

} // namespace

std::vector<std::string> lv2LookupDirs() {
    // Search folders come first, then quill's own places, in lookup order. lv2FindByPath uses this
    // list to report where a URI was looked for.
    std::vector<std::string> dirs = lv2SearchDirs();
    for (std::string& dir : quillLv2Dirs()) {
        dirs.push_back(std::move(dir));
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
        // The all-folders world answers first, so a plug-in in the searched folders wins over one
        // in quill's own places. Worlds for own bundles are built only when this lookup misses.
        if (pluginIn(all, text) != nullptr) {
            return PluginRef{PluginFormat::Lv2, {}, text};
        }
        for (const std::string& own : ownBundles()) {
            if (pluginIn(worldFor(own), text) != nullptr) {
                return PluginRef{PluginFormat::Lv2, own, text};
            }
        }
        std::string dirs;
        for (const std::string& d : lv2LookupDirs()) {
            dirs += "\n  " + d;
        }
        throw std::runtime_error("no LV2 plug-in has the URI " + text + "; looked in:" + dirs);
    }
    // Canonicalizing means any spelling of one folder reuses one cached world, and the returned
    // ref carries that resolved path.
    bundle = canonical(bundle);
    World& w = worldFor(bundle);
    auto found = pluginsOf(w);
    // A bundle's world holds only its own plug-ins (the vocabularies hold none).
    if (found.empty()) {
        throw std::runtime_error(text + ": a folder without an LV2 plug-in (no manifest.ttl that "
                                        "names one)");
    }
    // With a name after '#', matchName decides. Without one, a bundle holding exactly one plug-in
    // gives that plug-in. Every other case reaches the error below, which lists each plug-in's URI
    // and name.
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
    // Every folder lilv searches (the world ""), then each bundle in quill's own places, by the
    // same rules: the plug-in's URI or name, or its bundle's folder name when that bundle holds
    // this one plug-in.
    std::vector<std::string> places{""};
    for (std::string& own : ownBundles()) {
        places.push_back(std::move(own));
    }
    // The key is computed from the wanted text itself, so "Amp.lv2" and "amp" both look for a
    // bundle folder named amp.
    const std::string key = folderKey(name);
    for (const std::string& place : places) {
        World& w = worldFor(place);
        const auto found = pluginsOf(w);
        if (const auto uri = matchName(found, name)) {
            return PluginRef{PluginFormat::Lv2, place, *uri};
        }
        std::map<std::string, std::vector<std::string>> byBundle;
        for (const auto& [uri, plugName] : found) {
            // Each plug-in is looked up again by URI to reach its bundle path, and the plug-ins
            // are grouped by that folder's key. A match by folder name needs the group to hold
            // exactly one plug-in, so a folder with two never matches that way.
            byBundle[folderKey(filePath(lilv_plugin_get_bundle_uri(pluginIn(w, uri))))].push_back(
                uri);
        }
        if (const auto it = byBundle.find(key); it != byBundle.end() && it->second.size() == 1) {
            return PluginRef{PluginFormat::Lv2, place, it->second.front()};
        }
        // After a full miss, `names` holds the plug-in names of every place searched, in search
        // order.
        if (names != nullptr) {
            for (const auto& [uri, plugName] : found) {
                names->push_back(plugName);
            }
        }
    }
    return std::nullopt;
}

Lv2Description describeLv2(const PluginRef& ref) {
    // The first call for a plug-in reads its description, and every call returns a copy of the
    // cached value.
    return describeOnce(worldOf(ref), pluginOf(ref));
}

} // namespace quill
