// An LV2 plug-in behind the hosted-plug-in interface, through lilv: found by its bundle folder
// (only that bundle and LV2's own vocabularies are loaded), its URI or its name; instantiated with
// the features LV2 plug-ins commonly require (URID map and unmap, options, bounded block length,
// the worker, default state, a log); every port connected; MIDI in and out as atom sequences.
// What lilv reads about a plug-in is kept in the plain description below, so that callers need
// no LV2 header.
//
// Threads: as HostedPlugin. The worker's work runs on the processing thread between two calls
// of run(), and its answer reaches the plug-in before the next call; log messages sent from run()
// are written to standard error after it returns.
#pragma once

#include "tool/host/hosted_plugin.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace quill {

struct Lv2Port {
    enum class Type { Control, Audio, Cv, Atom, Other };
    std::uint32_t index = 0;
    std::string symbol;
    std::string name;
    bool input = true;
    Type type = Type::Other;
    double minimum = std::numeric_limits<double>::quiet_NaN(); // NaN when not given
    double maximum = std::numeric_limits<double>::quiet_NaN();
    double defaultValue = std::numeric_limits<double>::quiet_NaN();
    std::string unit; // the unit's symbol ("ms"); empty without one
    bool integer = false;
    bool toggled = false;
    bool enumeration = false;
    bool logarithmic = false;
    bool optional = false; // lv2:connectionOptional
    std::vector<ScalePoint> scalePoints;
    bool midi = false;             // an atom port that supports MIDI events
    std::uint32_t minimumSize = 0; // rsz:minimumSize of an atom port, bytes
};

struct Lv2Description {
    std::string uri;
    std::string name;
    std::string className; // "Instrument Plugin"
    std::string classUri;
    std::string author;
    std::string license;
    std::string bundle;  // folder
    std::string library; // the shared library's path
    std::vector<std::string>
        dataFiles; // the bundle's Turtle files that describe it, manifest first
    std::vector<Lv2Port> ports;
    std::vector<std::string> requiredFeatures;
    std::vector<std::string> optionalFeatures;
    std::vector<std::string> extensionData;
    std::vector<Program> presets;
};

// The LV2 folders in the order lilv searches them: LV2_PATH when set, else lilv's own.
std::vector<std::string> lv2SearchDirs();

// The folders an LV2 plug-in named by URI or name is looked for in: lv2SearchDirs(), then quill's
// own places (beside quill, and ../lib/lv2 from it), whose bundles are read only when the first
// ones hold no such plug-in.
std::vector<std::string> lv2LookupDirs();

// The features quill's host offers, by URI.
const std::vector<std::string>& lv2HostFeatures();

// An LV2 plug-in found by `text` (a bundle folder, BUNDLE#URI, BUNDLE#NAME, a URI), or nothing
// when `text` is none of these (a name: see lv2FindByName). Throws std::runtime_error when it is
// one of them but names no plug-in, or a bundle holding several.
std::optional<PluginRef> lv2FindByPath(const std::string& text);

// An LV2 plug-in over lv2LookupDirs() whose name is `name` (exactly, then ignoring
// letter case; also the last part of its URI, or its bundle's folder name without ".lv2"), or
// nothing. `names` receives every plug-in's name, for the closest-names message.
std::optional<PluginRef> lv2FindByName(const std::string& name, std::vector<std::string>* names);

// The description of a found plug-in without instantiating it.
Lv2Description describeLv2(const PluginRef& ref);

// Instantiates the plug-in (HostedPlugin's openPlugin for LV2).
std::unique_ptr<HostedPlugin> openLv2(const PluginRef& ref, const HostSetup& setup);

} // namespace quill
