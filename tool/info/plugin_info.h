// What a host learns about a plug-in, gathered and printed for `quill info`.
#pragma once

#include "tool/host/lv2_plugin.h"
#include "tool/host/plugin.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quill {

struct ParameterInfo {
    std::int32_t index = 0;
    std::string name;
    float value = 0.0f;
    std::string display; // the value text
    std::string label;   // the unit
};

struct PluginInfo {
    std::string path;
    std::string entrySymbol;
    std::int32_t magic = 0;
    std::int32_t uniqueID = 0;
    std::int32_t version = 0;
    std::int32_t numInputs = 0;
    std::int32_t numOutputs = 0;
    std::int32_t numParams = 0;
    std::int32_t numPrograms = 0;
    std::int32_t flags = 0;
    std::int32_t initialDelay = 0;
    std::string effectName;
    std::string vendor;
    std::string product;
    std::intptr_t vendorVersion = 0;
    std::intptr_t category = 0;
    std::intptr_t vstVersion = 0; // effGetVstVersion: the interface version the plug-in speaks
    std::vector<std::pair<std::string, std::intptr_t>> canDo;
    std::vector<ParameterInfo> parameters;
    std::intptr_t currentProgram = 0;
    std::string programName;
    std::vector<std::string> programNames; // of every program (see programNames())
};

// The capability texts about MIDI that info asks every plug-in.
const std::vector<std::string>& midiCapabilityTexts();

// Opens the plug-in (effOpen, sample rate, block size) and asks what a host asks; does not
// switch it on.
PluginInfo gatherInfo(Plugin& plugin, float sampleRate, std::int32_t blockSize);

// Flag bits by name ("CanMono|CanReplacing|IsSynth"); unnamed bits as numbers; "none" for 0.
std::string flagNames(std::int32_t flags);
// The name of each category the interface numbers (0 "Unknown" to 11 "Generator"), or
// "category N" for any other number.
std::string categoryName(std::intptr_t category);
// The four characters of a code, first character from the most significant byte;
// characters outside printable ASCII as '?'.
std::string fourCharText(std::int32_t code);

std::string formatInfoText(const PluginInfo& info);
std::string formatInfoJson(const PluginInfo& info);

// What an LV2 plug-in's data says about it (lilv reads it; nothing is instantiated).
std::string formatLv2InfoText(const Lv2Description& info);
std::string formatLv2InfoJson(const Lv2Description& info);

} // namespace quill
