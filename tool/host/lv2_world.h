// What the files of the LV2 host share besides the public lv2_plugin.h: the worlds lilv reads,
// kept for the process, and the one URID map. The worlds, the plug-ins' descriptions and finding
// a plug-in are in lv2_world.cpp, the host's features an instance is given (URID map, worker, log)
// in lv2_features.cpp, the instance in lv2_plugin.cpp (its class in lv2_instance.h). Only these
// files include lilv's and LV2's headers.
#pragma once

#include "tool/host/lv2_plugin.h"

#include <lilv/lilv.h>
#include <lv2/urid/urid.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quill::lv2 {

// ---- URIDs: one map for the whole process, so that a state saved by one instance restores into
// another ----

class Urids {
public:
    Urids();
    LV2_URID map(const char* uri);
    const char* unmap(LV2_URID id);
    LV2_URID_Map mapper{};
    LV2_URID_Unmap unmapper{};

private:
    std::mutex mutex;
    std::unordered_map<std::string, LV2_URID> ids;
    std::deque<std::string> uris; // by id - 1; a deque keeps each text where it is
};

Urids& urids();

// ---- the worlds: what lilv read, kept for the process ----

struct Nodes; // the URIs a description asks lilv about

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
const LilvState* stateOf(World& w, const std::string& uri);

// The world `ref` is found in: its bundle's (with the vocabularies), or that of every folder lilv
// searches.
World& worldOf(const PluginRef& ref);

// The description of a plug-in of the world, read once and kept by the world.
const Lv2Description& describeOnce(World& w, const LilvPlugin* plugin);

// The plug-in `ref` names. Throws LoadError when its world holds none with its URI.
const LilvPlugin* pluginOf(const PluginRef& ref);

} // namespace quill::lv2
