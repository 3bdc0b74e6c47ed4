/*
 * Gathers a VST 2 plug-in's record fields and dispatcher answers into a PluginInfo, and writes
 * that, or an Lv2Description, as an aligned text report or as JSON. gatherInfo sends effOpen and
 * sets the sample rate and block size before reading the record, texts, canDo answers, parameters
 * and programs. The text writers share appendLine for key lines and pad table columns to their
 * widest entry. The JSON writers build each object with a field lambda that puts a comma after
 * every field except the one marked last. Small helpers turn flags, categories, four-byte codes
 * and numbers into text.
 */
#include "tool/info/plugin_info.h"

#include "tool/host/json.h"
#include "tool/host/programs.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace quill {

// The list is built once on the first call. gatherInfo asks canDo for each of these four texts in
// this order, and both reports list the answers in that order.
const std::vector<std::string>& midiCapabilityTexts() {
    static const std::vector<std::string> texts{"sendVstEvents", "sendVstMidiEvent",
                                                "receiveVstEvents", "receiveVstMidiEvent"};
    return texts;
}

PluginInfo gatherInfo(Plugin& plugin, float sampleRate, std::int32_t blockSize) {
    // gatherInfo sends effOpen itself, then the sample rate and block size, before it asks
    // anything.
    plugin.dispatch(vst::effOpen);
    plugin.setSampleRate(sampleRate);
    plugin.setBlockSize(blockSize);

    const vst::AEffect& e = plugin.effect();
    PluginInfo info;
    info.path = plugin.path();
    info.entrySymbol = plugin.entrySymbol();
    info.magic = e.magic;
    info.uniqueID = e.uniqueID;
    info.version = e.version;
    info.numInputs = e.numInputs;
    info.numOutputs = e.numOutputs;
    info.numParams = e.numParams;
    info.numPrograms = e.numPrograms;
    info.flags = e.flags;
    info.initialDelay = e.initialDelay;
    info.effectName = plugin.text(vst::effGetEffectName);
    info.vendor = plugin.text(vst::effGetVendorString);
    info.product = plugin.text(vst::effGetProductString);
    info.vendorVersion = plugin.dispatch(vst::effGetVendorVersion);
    info.category = plugin.dispatch(vst::effGetPlugCategory);
    info.vstVersion = plugin.dispatch(vst::effGetVstVersion);
    for (const std::string& text : midiCapabilityTexts()) {
        // Each answer is kept raw; canDoWord turns it into yes, no or don't know when the text
        // report is written.
        info.canDo.emplace_back(text, plugin.canDo(text));
    }
    // A numParams of 0 or less asks about no parameters; otherwise each index is asked for its
    // name, value, display text and label.
    for (std::int32_t i = 0; i < e.numParams; ++i) {
        ParameterInfo p;
        p.index = i;
        p.name = plugin.text(vst::effGetParamName, i);
        p.value = plugin.getParameter(i);
        p.display = plugin.text(vst::effGetParamDisplay, i);
        p.label = plugin.text(vst::effGetParamLabel, i);
        info.parameters.push_back(std::move(p));
    }
    // Listed first: a listing that selects each program must leave the current one selected.
    info.programNames = programNames(
        e.numPrograms, [&](std::int32_t opcode, std::int32_t index, std::intptr_t value,
                           void* ptr) { return plugin.dispatch(opcode, index, value, ptr); });
    // This is read after programNames, whose fallback selects each program and then selects the
    // current one again.
    info.currentProgram = plugin.dispatch(vst::effGetProgram);
    info.programName = plugin.text(vst::effGetProgramName);
    return info;
}

// Known bits are named in the table's order and cleared from the rest. Any bit left over is
// written as its number, for example an unnamed top bit gives 2147483648, and flags of 0 give
// none.
std::string flagNames(std::int32_t flags) {
    static const std::pair<std::int32_t, const char*> kNames[] = {
        {vst::effFlagsHasEditor, "HasEditor"},
        {vst::effFlagsHasClip, "HasClip"},
        {vst::effFlagsHasVu, "HasVu"},
        {vst::effFlagsCanMono, "CanMono"},
        {vst::effFlagsCanReplacing, "CanReplacing"},
        {vst::effFlagsProgramChunks, "ProgramChunks"},
        {vst::effFlagsIsSynth, "IsSynth"},
        {vst::effFlagsNoSoundInStop, "NoSoundInStop"},
        {vst::effFlagsExtIsAsync, "ExtIsAsync"},
        {vst::effFlagsExtHasBuffer, "ExtHasBuffer"},
    };
    std::string out;
    auto add = [&out](const std::string& name) {
        if (!out.empty()) {
            out += '|';
        }
        out += name;
    };
    // Working on an unsigned copy keeps the masks and shifts on bit 31 well defined.
    std::uint32_t rest = static_cast<std::uint32_t>(flags);
    for (const auto& [bit, name] : kNames) {
        if (rest & static_cast<std::uint32_t>(bit)) {
            add(name);
            rest &= ~static_cast<std::uint32_t>(bit);
        }
    }
    for (int b = 0; b < 32; ++b) {
        if (rest & (1u << b)) {
            // Using 1ull keeps the value of bit 31 from overflowing an int when it is turned into
            // text.
            add(std::to_string(1ull << b));
        }
    }
    return out.empty() ? "none" : out;
}

std::string categoryName(std::intptr_t category) {
    switch (category) {
    // Any value without a case, negative ones included, reads as "category" followed by the
    // number.
    case vst::kPlugCategUnknown:
        return "Unknown";
    case vst::kPlugCategEffect:
        return "Effect";
    case vst::kPlugCategSynth:
        return "Synth";
    case vst::kPlugCategAnalysis:
        return "Analysis";
    case vst::kPlugCategMastering:
        return "Mastering";
    case vst::kPlugCategSpacializer:
        return "Spacializer";
    case vst::kPlugCategRoomFx:
        return "Room effect";
    case vst::kPlugCategSurroundFx:
        return "Surround effect";
    case vst::kPlugCategRestoration:
        return "Restoration";
    case vst::kPlugCategOfflineProcess:
        return "Offline process";
    case vst::kPlugCategShell:
        return "Shell";
    case vst::kPlugCategGenerator:
        return "Generator";
    default:
        return "category " + std::to_string(category);
    }
}

std::string fourCharText(std::int32_t code) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto c = static_cast<unsigned char>(static_cast<std::uint32_t>(code) >> shift);
        out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    }
    return out;
}

namespace {

std::string hex32(std::int32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08" PRIX32, static_cast<std::uint32_t>(v));
    return buf;
}

// Shortest text that reads back as the same float.
std::string floatText(float v) {
    // NaN and infinities are written as words; NaN never compares equal to itself, so the
    // round-trip test below could not accept it.
    if (!std::isfinite(v)) {
        return std::isnan(v) ? "nan" : (v > 0 ? "inf" : "-inf");
    }
    char buf[32];
    // Tries 6 to 9 significant digits and stops at the first text that strtof reads back as equal.
    // For example, 0.1f stops at 6 with 0.1; 9 digits are enough for any float.
    for (int precision = 6; precision <= 9; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*g", precision, static_cast<double>(v));
        if (std::strtof(buf, nullptr) == v) {
            break;
        }
    }
    return buf;
}

std::string canDoWord(std::intptr_t answer) {
    // This follows the VST 2 canDo answers: positive is yes, negative is no, zero is unknown.
    if (answer > 0) {
        return "yes";
    }
    if (answer < 0) {
        return "no";
    }
    return "don't know";
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// One line of the report: the key and its colon in 15 columns, a blank, the value.
void appendLine(std::string& out, const std::string& key, const std::string& value) {
    char head[32];
    // The key and colon are padded to 15 columns; for example, "vendor version:" fills them
    // exactly, and a longer key is written whole and pushes the value right.
    std::snprintf(head, sizeof head, "%-15s ", (key + ":").c_str());
    out += head + value + "\n";
}

} // namespace

std::string formatInfoText(const PluginInfo& info) {
    std::string out;
    auto line = [&out](const std::string& key, const std::string& value) {
        appendLine(out, key, value);
    };
    line("format", formatName(PluginFormat::Vst2));
    line("file", info.path);
    line("entry", info.entrySymbol);
    // Magic and unique ID are shown as hex and as four characters; the unique ID is also shown in
    // decimal first.
    line("magic", hex32(info.magic) + " '" + fourCharText(info.magic) + "'");
    line("unique ID", std::to_string(info.uniqueID) + " " + hex32(info.uniqueID) + " '" +
                          fourCharText(info.uniqueID) + "'");
    line("version", std::to_string(info.version));
    line("inputs", std::to_string(info.numInputs));
    line("outputs", std::to_string(info.numOutputs));
    line("flags", std::to_string(info.flags) + " " + flagNames(info.flags));
    line("initial delay", std::to_string(info.initialDelay));
    line("effect name", quoted(info.effectName));
    line("vendor", quoted(info.vendor));
    line("product", quoted(info.product));
    line("vendor version", std::to_string(info.vendorVersion));
    line("category", std::to_string(info.category) + " " + categoryName(info.category));
    line("VST version", std::to_string(info.vstVersion));
    out += "can do:\n";
    for (const auto& [text, answer] : info.canDo) {
        char row[96];
        // Each row has the text left-aligned in 20 columns, the raw answer right-aligned in 3,
        // then its word.
        std::snprintf(row, sizeof row, "  %-20s %3" PRIdPTR " %s\n", text.c_str(), answer,
                      canDoWord(answer).c_str());
        out += row;
    }
    line("parameters", std::to_string(info.numParams));
    if (!info.parameters.empty()) {
        // Each column as wide as its widest entry, so that any value keeps the table aligned.
        std::size_t nameWidth = 4, valueWidth = 11, textWidth = 4;
        for (const ParameterInfo& p : info.parameters) {
            nameWidth = std::max(nameWidth, quoted(p.name).size());
            valueWidth = std::max(valueWidth, floatText(p.value).size());
            textWidth = std::max(textWidth, quoted(p.display).size());
        }
        auto row = [&](const std::string& index, const std::string& name, const std::string& value,
                       const std::string& text, const std::string& label) {
            const auto padded = [](const std::string& s, std::size_t width) {
                // Shorter text is padded with blanks to the width; text already at or past the
                // width is left as it is.
                return s + std::string(width - std::min(width, s.size()), ' ');
            };
            // The index is right-aligned in 5 columns, which the header word index fills exactly.
            out += "  " + std::string(5 - std::min<std::size_t>(5, index.size()), ' ') + index +
                   "  " + padded(name, nameWidth) + "  " + padded(value, valueWidth) + "  " +
                   padded(text, textWidth) + "  " + label + "\n";
        };
        // The header row goes through the same padding as the rows below it, so its words line up
        // with the columns.
        row("index", "name", "value", "text", "label");
        for (const ParameterInfo& p : info.parameters) {
            row(std::to_string(p.index), quoted(p.name), floatText(p.value), quoted(p.display),
                quoted(p.label));
        }
    }
    line("programs", std::to_string(info.numPrograms));
    for (std::size_t i = 0; i < info.programNames.size(); ++i) {
        char buf[1024];
        // The index is right-aligned in 5 columns, then the quoted name; the list holds the names
        // programNames gathered, not numPrograms entries as printed above.
        std::snprintf(buf, sizeof buf, "  %5zu  %s\n", i, quoted(info.programNames[i]).c_str());
        out += buf;
    }
    line("program", std::to_string(info.currentProgram) + " " + quoted(info.programName));
    return out;
}

std::string formatInfoJson(const PluginInfo& info) {
    // num uses std::to_string, so int and intptr_t values come out as plain decimal.
    auto num = [](auto v) { return std::to_string(v); };
    std::string out = "{\n";
    // Every field ends with a comma and newline except the one passed with last set to true, which
    // must be the final field for the object to be valid JSON.
    auto field = [&out](const std::string& key, const std::string& value, bool last = false) {
        out += "  " + jsonString(key) + ": " + value + (last ? "\n" : ",\n");
    };
    field("format", jsonString(formatKey(PluginFormat::Vst2)));
    field("file", jsonString(info.path));
    field("entry", jsonString(info.entrySymbol));
    field("magic", num(info.magic));
    field("magicText", jsonString(fourCharText(info.magic)));
    field("uniqueID", num(info.uniqueID));
    field("uniqueIDText", jsonString(fourCharText(info.uniqueID)));
    field("version", num(info.version));
    field("inputs", num(info.numInputs));
    field("outputs", num(info.numOutputs));
    field("flags", num(info.flags));
    std::string names = "[";
    // With flags of 0, flagNames would return none, so the list stays empty. With any bit set, its
    // result has no none and splits on the bars.
    if (info.flags != 0) {
        std::string all = flagNames(info.flags);
        std::size_t start = 0;
        while (true) {
            std::size_t bar = all.find('|', start);
            // When no bar is left, bar - start with npos takes the rest of the text, and the loop
            // ends after adding it.
            names += jsonString(all.substr(start, bar - start));
            if (bar == std::string::npos) {
                break;
            }
            names += ", ";
            start = bar + 1;
        }
    }
    field("flagNames", names + "]");
    field("initialDelay", num(info.initialDelay));
    field("effectName", jsonString(info.effectName));
    field("vendor", jsonString(info.vendor));
    field("product", jsonString(info.product));
    field("vendorVersion", num(info.vendorVersion));
    field("category", num(info.category));
    field("categoryName", jsonString(categoryName(info.category)));
    field("vstVersion", num(info.vstVersion));
    std::string can = "{";
    for (std::size_t i = 0; i < info.canDo.size(); ++i) {
        // Builds an object keyed by each canDo text, with its raw number as the value.
        can += (i ? ", " : "") + jsonString(info.canDo[i].first) + ": " + num(info.canDo[i].second);
    }
    field("canDo", can + "}");
    field("numParams", num(info.numParams));
    std::string params = "[";
    for (std::size_t i = 0; i < info.parameters.size(); ++i) {
        const ParameterInfo& p = info.parameters[i];
        // JSON has no NaN or infinity, so such values are written as null.
        const std::string value = std::isfinite(p.value) ? floatText(p.value) : "null";
        params += std::string(i ? "," : "") + "\n    {\"index\": " + num(p.index) +
                  ", \"name\": " + jsonString(p.name) + ", \"value\": " + value +
                  ", \"text\": " + jsonString(p.display) + ", \"label\": " + jsonString(p.label) +
                  "}";
    }
    // A non-empty array closes on its own indented line after the last object; an empty one is
    // just [].
    field("parameters", params + (info.parameters.empty() ? "]" : "\n  ]"));
    field("numPrograms", num(info.numPrograms));
    field("program", num(info.currentProgram));
    field("programName", jsonString(info.programName));
    std::string programs = "[";
    for (std::size_t i = 0; i < info.programNames.size(); ++i) {
        programs += (i ? ", " : "") + jsonString(info.programNames[i]);
    }
    field("programNames", programs + "]", true);
    return out + "}";
}

namespace {

// Type::Other, and any value that matches no case, falls through to "other".
const char* portType(const Lv2Port& p) {
    switch (p.type) {
    case Lv2Port::Type::Control:
        return "control";
    case Lv2Port::Type::Audio:
        return "audio";
    case Lv2Port::Type::Cv:
        return "CV";
    case Lv2Port::Type::Atom:
        return "atom";
    case Lv2Port::Type::Other:
        break;
    }
    return "other";
}

std::string numberText(double v) {
    // NaN marks an unset number and shows as -; infinities print as inf or -inf through %g.
    if (std::isnan(v)) {
        return "-";
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

// Non-finite values, NaN included, are written as null in JSON.
std::string numberJson(double v) { return std::isfinite(v) ? numberText(v) : "null"; }

std::vector<std::string> portProperties(const Lv2Port& p) {
    std::vector<std::string> out;
    // The names come out in this fixed order, so a port with both integer and MIDI set gives
    // integer first, then MIDI.
    for (const auto& [set, name] :
         {std::pair{p.integer, "integer"}, std::pair{p.toggled, "toggled"},
          std::pair{p.enumeration, "enumeration"}, std::pair{p.logarithmic, "logarithmic"},
          std::pair{p.optional, "optional"}, std::pair{p.midi, "MIDI"}}) {
        if (set) {
            out.emplace_back(name);
        }
    }
    return out;
}

std::string jsonList(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        out += (i ? ", " : "") + jsonString(items[i]);
    }
    return out + "]";
}

} // namespace

std::string formatLv2InfoText(const Lv2Description& info) {
    std::string out;
    auto line = [&out](const std::string& key, const std::string& value) {
        appendLine(out, key, value);
    };
    auto list = [&](const std::string& key, const std::vector<std::string>& items) {
        // An empty list prints none and no rows; otherwise it prints the count and one indented
        // row per item.
        line(key, items.empty() ? "none" : std::to_string(items.size()));
        for (const std::string& item : items) {
            out += "  " + item + "\n";
        }
    };
    line("format", formatName(PluginFormat::Lv2));
    line("URI", info.uri);
    line("name", quoted(info.name));
    line("class",
         info.className.empty() ? info.classUri : info.className + " (" + info.classUri + ")");
    line("author", quoted(info.author));
    line("license", info.license.empty() ? "-" : info.license);
    line("bundle", info.bundle);
    line("library", info.library);
    list("required features", info.requiredFeatures);
    list("optional features", info.optionalFeatures);
    list("extension data", info.extensionData);
    line("ports", std::to_string(info.ports.size()));
    // Widths start at the lengths of the header words symbol and name, and each grows to the
    // widest symbol or quoted name.
    std::size_t symbolWidth = 6, nameWidth = 4;
    for (const Lv2Port& p : info.ports) {
        symbolWidth = std::max(symbolWidth, p.symbol.size());
        nameWidth = std::max(nameWidth, quoted(p.name).size());
    }
    auto row = [&](const std::string& index, const std::string& symbol, const std::string& name,
                   const std::string& kind, const std::string& range, const std::string& def,
                   const std::string& unit, const std::string& properties) {
        char buf[1024];
        // The columns after name have fixed widths, so a longer value widens only its own row.
        std::snprintf(buf, sizeof buf, "  %5s  %-*s  %-*s  %-11s  %-17s  %-9s  %-5s  %s",
                      index.c_str(), static_cast<int>(symbolWidth), symbol.c_str(),
                      static_cast<int>(nameWidth), name.c_str(), kind.c_str(), range.c_str(),
                      def.c_str(), unit.c_str(), properties.c_str());
        std::string text = buf;
        // Trailing blanks left by padding empty last columns are trimmed.
        while (!text.empty() && text.back() == ' ') {
            text.pop_back();
        }
        out += text + "\n";
    };
    row("index", "symbol", "name", "type", "range", "default", "unit", "properties");
    for (const Lv2Port& p : info.ports) {
        std::string properties;
        for (const std::string& prop : portProperties(p)) {
            properties += (properties.empty() ? "" : ",") + prop;
        }
        // A range is shown when either bound is set, and the missing bound prints as -; for
        // example, a port with only a minimum of 0 gives 0..-.
        const bool ranged = !std::isnan(p.minimum) || !std::isnan(p.maximum);
        row(std::to_string(p.index), p.symbol, quoted(p.name),
            std::string(portType(p)) + (p.input ? " in" : " out"),
            ranged ? numberText(p.minimum) + ".." + numberText(p.maximum) : "",
            std::isnan(p.defaultValue) ? "" : numberText(p.defaultValue), p.unit, properties);
        if (!p.scalePoints.empty()) {
            std::string points;
            for (const ScalePoint& sp : p.scalePoints) {
                points +=
                    (points.empty() ? "" : ", ") + numberText(sp.value) + " " + quoted(sp.label);
            }
            // Scale points go on their own indented line under the port's row.
            out += "         scale points: " + points + "\n";
        }
    }
    line("presets", std::to_string(info.presets.size()));
    for (const Program& preset : info.presets) {
        // Each preset line has its quoted name, then its URI.
        out += "  " + quoted(preset.name) + "  " + preset.uri + "\n";
    }
    return out;
}

std::string formatLv2InfoJson(const Lv2Description& info) {
    std::string out = "{\n";
    auto field = [&out](const std::string& key, const std::string& value, bool last = false) {
        out += "  " + jsonString(key) + ": " + value + (last ? "\n" : ",\n");
    };
    field("format", jsonString(formatKey(PluginFormat::Lv2)));
    field("uri", jsonString(info.uri));
    field("name", jsonString(info.name));
    // Unlike the text report, the class name and URI are separate fields even when the name is
    // empty.
    field("class", jsonString(info.className));
    field("classUri", jsonString(info.classUri));
    field("author", jsonString(info.author));
    field("license", jsonString(info.license));
    field("bundle", jsonString(info.bundle));
    field("library", jsonString(info.library));
    field("requiredFeatures", jsonList(info.requiredFeatures));
    field("optionalFeatures", jsonList(info.optionalFeatures));
    field("extensionData", jsonList(info.extensionData));
    std::string ports = "[";
    for (std::size_t i = 0; i < info.ports.size(); ++i) {
        const Lv2Port& p = info.ports[i];
        std::string points = "[";
        for (std::size_t k = 0; k < p.scalePoints.size(); ++k) {
            points += std::string(k ? ", " : "") +
                      "{\"value\": " + numberJson(p.scalePoints[k].value) +
                      ", \"label\": " + jsonString(p.scalePoints[k].label) + "}";
        }
        // Gives the JSON booleans as bare words.
        auto flag = [](bool b) { return b ? "true" : "false"; };
        ports +=
            std::string(i ? "," : "") + "\n    {\"index\": " + std::to_string(p.index) +
            ", \"symbol\": " + jsonString(p.symbol) + ", \"name\": " + jsonString(p.name) +
            ", \"direction\": " + jsonString(p.input ? "input" : "output") +
            ", \"type\": " + jsonString(portType(p)) + ", \"minimum\": " + numberJson(p.minimum) +
            ", \"maximum\": " + numberJson(p.maximum) +
            ", \"default\": " + numberJson(p.defaultValue) + ", \"unit\": " + jsonString(p.unit) +
            ", \"integer\": " + flag(p.integer) + ", \"toggled\": " + flag(p.toggled) +
            ", \"enumeration\": " + flag(p.enumeration) +
            ", \"logarithmic\": " + flag(p.logarithmic) + ", \"optional\": " + flag(p.optional) +
            ", \"midi\": " + flag(p.midi) + ", \"minimumSize\": " + std::to_string(p.minimumSize) +
            ", \"scalePoints\": " + points + "]}";
    }
    field("ports", ports + (info.ports.empty() ? "]" : "\n  ]"));
    std::string presets = "[";
    for (std::size_t i = 0; i < info.presets.size(); ++i) {
        // The preset's name goes under the key label.
        presets += std::string(i ? ", " : "") + "{\"label\": " + jsonString(info.presets[i].name) +
                   ", \"uri\": " + jsonString(info.presets[i].uri) + "}";
    }
    // Presets is the field passed as last, so it ends without a comma and the object closes
    // validly.
    field("presets", presets + "]", true);
    return out + "}";
}

} // namespace quill
