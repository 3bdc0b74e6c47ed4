// One hosted plug-in instance, whatever its format: what quill render and quill check talk to.
// A VST 2 module (vst2_plugin.cpp) and an LV2 plug-in (lv2_plugin.cpp, through lilv) each
// implement it; the commands branch on the format only where the formats differ in kind (a VST 2
// text buffer, the LV2 port description).
//
// Threads: an instance is made, set up and switched on and off on one thread; process() runs on
// one thread at a time (the audio thread); setParameter() and the texts may come from another
// thread only where the format allows it (VST 2).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quill {

class Vst2Plugin;
struct Lv2Description;

enum class PluginFormat { Vst2, Lv2 };

// "VST 2" or "LV2", for messages; "vst2" or "lv2", for JSON.
const char* formatName(PluginFormat format);
const char* formatKey(PluginFormat format);

// Where a plug-in is, as the lookup found it.
struct PluginRef {
    PluginFormat format = PluginFormat::Vst2;
    // VST 2: the module file. LV2: the bundle folder when only that bundle is loaded (the plug-in
    // was named by its folder); empty when the plug-in was found over LV2_PATH and lilv's folders.
    std::string path;
    std::string uri; // LV2: the plug-in's URI
    // What messages call it, which the lookup also takes back: the path, BUNDLE#URI or the URI.
    std::string text() const;
};

// A value a parameter takes with its own name (an LV2 scale point).
struct ScalePoint {
    double value = 0.0;
    std::string label;
};

// A parameter as a host shows it: a VST 2 parameter (values 0 to 1, texts from the plug-in) or
// an LV2 control input port (values in the port's own unit).
struct Parameter {
    std::int32_t id = 0; // VST 2: the parameter index; LV2: the port index
    std::string name;
    std::string symbol; // LV2 only
    std::string unit;   // VST 2: the label; LV2: the unit's symbol ("ms")
    double minimum = 0.0;
    double maximum = 1.0;
    double defaultValue = 0.0;
    bool integer = false;
    bool toggled = false;
    bool enumeration = false;
    // The value is the number a host shows (LV2); otherwise only the plug-in's texts say which
    // number a value stands for (VST 2).
    bool valueIsShown = false;
    std::vector<ScalePoint> scalePoints;
};

// A program (VST 2) or a preset (LV2).
struct Program {
    std::string name;
    std::string uri; // LV2: the preset's URI
};

// One event a plug-in sent, or one handed to it.
struct PluginEvent {
    std::int32_t offset = 0;      // frames from the start of the block
    std::int32_t blockLength = 0; // frames of the processing call it came in; -1 outside any
    bool midi = true;             // false: an event of another kind (its bytes are not read)
    std::uint8_t size = 0;        // MIDI bytes (only the first 4 are kept)
    std::array<std::uint8_t, 4> bytes{};
};

// What an instance is made for: LV2 takes both at instantiation; a VST 2 plug-in is told them
// after it opens.
struct HostSetup {
    double sampleRate = 44100.0;
    std::int32_t maxBlock = 1024;
};

// One processing call. Buffers hold audioInputs() and audioOutputs() channels of `frames`.
struct ProcessBlock {
    const float* const* inputs = nullptr;
    float* const* outputs = nullptr;
    std::int32_t frames = 0;
    std::span<const PluginEvent> midiIn; // offsets inside the block, in time order
    bool accumulating = false;           // VST 2's process (adds to the outputs) in place of
                                         // processReplacing; only where hasAccumulatingEntry()
};

// Around the plug-in's own work: enter() just before a call into its processing, leave() just
// after; and the other way round while a host function it calls from there runs, so that only
// the plug-in's own work is inside. The real-time check sets them; null by default.
struct PluginCallHooks {
    void (*enter)() = nullptr;
    void (*leave)() = nullptr;
};
void setPluginCallHooks(const PluginCallHooks& hooks);
const PluginCallHooks& pluginCallHooks();

class HostedPlugin {
public:
    virtual ~HostedPlugin() = default;
    HostedPlugin(const HostedPlugin&) = delete;
    HostedPlugin& operator=(const HostedPlugin&) = delete;

    virtual PluginFormat format() const = 0;
    const PluginRef& ref() const { return where; }
    // The plug-in's name as hosts list it.
    virtual std::string name() = 0;
    // The shared library the code came from (to hold it loaded, or to name it).
    virtual std::string libraryPath() const = 0;

    virtual std::int32_t audioInputs() const = 0;
    virtual std::int32_t audioOutputs() const = 0;
    // It says it takes MIDI (VST 2: receiveVstMidiEvent or a synth; LV2: an atom input of MIDI).
    virtual bool takesMidi() = 0;

    // Parameters, described at the first call; values in each one's own unit.
    const std::vector<Parameter>& parameters() {
        if (!describedYet) {
            described = describeParameters();
            describedYet = true;
        }
        return described;
    }
    virtual double parameterValue(std::size_t index) = 0;
    virtual void setParameterValue(std::size_t index, double value) = 0;
    // The text a host shows for the parameter's value now.
    virtual std::string parameterText(std::size_t index) = 0;

    // Programs or presets, and selecting one (loading an LV2 preset's values and state).
    virtual std::vector<Program> programs() = 0;
    virtual void selectProgram(std::size_t index) = 0;

    // Sample rate and block length while switched off, without a new instance (VST 2); LV2 takes
    // them once, at instantiation: canChangeSetup() is false, and a new instance is the way.
    virtual bool canChangeSetup() const = 0;
    virtual void changeSetup(const HostSetup& setup) = 0;
    const HostSetup& setup() const { return made; }

    virtual void activate() = 0;
    virtual void deactivate() = 0;

    virtual bool hasAccumulatingEntry() const { return false; }
    // audio thread. The events the plug-in sends go to the sink (appended), offsets as sent.
    virtual void process(const ProcessBlock& block) = 0;
    void setEventSink(std::vector<PluginEvent>* sink) { events = sink; }
    // What was wrong with the last block's output beyond its events (an LV2 output sequence that
    // is not one, or overruns its buffer); empty when nothing.
    virtual std::string outputProblem() const { return {}; }

    // The state a host saves beyond the parameters' values (a VST 2 chunk, the LV2 state
    // extension with the port values), as bytes for restoreState() of this or another instance in
    // this process; nothing when the plug-in keeps no such state.
    virtual std::optional<std::string> saveState() = 0;
    virtual void restoreState(const std::string& state) = 0;

    // True when the plug-in answers this extension (LV2's extension_data); VST 2 has none.
    virtual bool answersExtension(const std::string& uri) { return uri.empty(); }

    // The format's own view, where a step differs in kind; null for the other format.
    virtual Vst2Plugin* vst2() { return nullptr; }
    virtual const Lv2Description* lv2() const { return nullptr; }

protected:
    HostedPlugin(PluginRef ref, const HostSetup& setup) : where(std::move(ref)), made(setup) {}

    virtual std::vector<Parameter> describeParameters() = 0;

    PluginRef where;
    HostSetup made;
    std::vector<PluginEvent>* events = nullptr;

private:
    std::vector<Parameter> described;
    bool describedYet = false;
};

// Makes an instance of the plug-in: VST 2: loaded, opened, told the rate and block length; LV2:
// instantiated with the host's features (a plug-in that requires another is refused, naming it).
// Not switched on. Throws LoadError (a file or plug-in that cannot be loaded) or
// std::runtime_error.
std::unique_ptr<HostedPlugin> openPlugin(const PluginRef& ref, const HostSetup& setup = {});

// Finds a plug-in by what the user wrote: a file or folder path, an LV2 URI, BUNDLE#URI (or
// BUNDLE#NAME), or a name (see plugin_path.h). Throws std::runtime_error naming what was looked
// at.
PluginRef findPlugin(const std::string& name);

// The files a host reads the plug-in from: VST 2: the module; LV2: the shared library and the
// bundle's Turtle files that describe it.
std::vector<std::string> pluginFiles(const PluginRef& ref);

} // namespace quill
