// The LV2 instance behind HostedPlugin (openLv2 makes it): its ports, processing and state are in
// lv2_plugin.cpp, the worker and the log it is given in lv2_features.cpp.
#pragma once

#include "tool/host/lv2_world.h"

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace quill::lv2 {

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

} // namespace quill::lv2
