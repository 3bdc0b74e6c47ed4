// A VST 2 module behind the hosted-plug-in interface: loaded with the platform's loader, its entry
// point called with quill's host callback, the record's functions called as a host calls them.
// Events the plug-in sends during processing go to the event sink without a lock; those it sends
// outside processing (from any thread) are kept apart under a lock.
//
// Threads: as HostedPlugin; the record's functions may be called from the thread a VST 2 host
// would use for them.
#pragma once

#include "tool/host/host_answers.h"
#include "tool/host/hosted_plugin.h"
#include "tool/host/module.h"
#include "vst2/vst2.h"

#include <mutex>

namespace quill {

class Vst2Plugin final : public HostedPlugin {
public:
    // Loads and opens the module (effOpen, sample rate, block size). Throws LoadError.
    Vst2Plugin(const PluginRef& ref, const HostSetup& setup);
    ~Vst2Plugin() override;

    PluginFormat format() const override { return PluginFormat::Vst2; }
    std::string name() override;
    std::string libraryPath() const override { return where.path; }
    std::int32_t audioInputs() const override;
    std::int32_t audioOutputs() const override;
    bool takesMidi() override;

    double parameterValue(std::size_t index) override;
    void setParameterValue(std::size_t index, double value) override;
    std::string parameterText(std::size_t index) override;

    std::vector<Program> programs() override;
    void selectProgram(std::size_t index) override;

    bool canChangeSetup() const override { return true; }
    void changeSetup(const HostSetup& setup) override;
    void activate() override;
    void deactivate() override;

    bool hasAccumulatingEntry() const override;
    void process(const ProcessBlock& block) override;

    std::optional<std::string> saveState() override;
    void restoreState(const std::string& state) override;

    Vst2Plugin* vst2() override { return this; }

    // The VST 2 view.
    vst::AEffect& effect() const { return *record; }
    const std::string& entrySymbol() const { return module.entrySymbol(); }
    std::intptr_t dispatch(std::int32_t opcode, std::int32_t index = 0, std::intptr_t value = 0,
                           void* ptr = nullptr, float opt = 0.0f);
    // A text asked with a zeroed 512-byte buffer, up to its first NUL.
    std::string text(std::int32_t opcode, std::int32_t index = 0);
    std::intptr_t canDo(const std::string& what);
    float getParameter(std::int32_t index);
    void setParameter(std::int32_t index, float value);
    // effClose now (the destructor does it otherwise).
    void close();
    // Events the plug-in sends outside any processing call go to the event sink (blockLength -1)
    // on the caller's thread; kept apart (under a lock, for takeOutsideEvents) they may come
    // from any thread.
    void keepOutsideEventsApart(bool apart) { outsideApart = apart; }
    std::vector<PluginEvent> takeOutsideEvents();

    // The host callback's view of this instance.
    std::intptr_t answer(std::int32_t opcode, void* ptr);

protected:
    std::vector<Parameter> describeParameters() override;

private:
    void receive(const vst::VstEvents& list);
    void sendMidi(std::span<const PluginEvent> midi);
    void processWithExtras(const ProcessBlock& block); // MIDI in, process, or the hooks
    void processAdding(const ProcessBlock& block);
    void run(vst::ProcessProc proc, const ProcessBlock& block);

    Module module;
    vst::AEffect* record = nullptr;
    bool replacing = false; // processReplacing is offered
    HostAnswerState answers;
    bool closed = false;
    std::int32_t blockFrames = 0; // of the processing call running; 0 outside
    std::vector<vst::VstMidiEvent> midiIn;
    std::vector<std::intptr_t> eventList;
    bool outsideApart = false;
    std::mutex outsideMutex;
    std::vector<PluginEvent> outside;
};

} // namespace quill
