/*
 * Hosts a VST 2 plug-in. The constructor loads the module, calls its entry point with the callback
 * here, checks the returned record and opens it with the setup; after that the record's dispatcher
 * and function pointers are called directly. While the entry point runs, the host callback finds
 * the instance through t_creating, and afterwards through the record's resvd1 field; it answers
 * through the instance's HostAnswerState. Processing either calls processReplacing directly or
 * takes a path that first sends MIDI, zeroes outputs for process, or goes through
 * detail::pluginCall. Events the plug-in sends back are sorted by receive into the event sink or
 * the kept-apart list.
 */
#include "tool/host/vst2_plugin.h"

#include "tool/host/plugin.h"
#include "tool/host/plugin_call.h"
#include "tool/host/programs.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace quill {

namespace {

// The instance whose entry point is running on this thread; afterwards the record's host field
// (resvd1) leads to it.
thread_local Vst2Plugin* t_creating = nullptr;

// Returns the instance's answer when one is found. When neither resvd1 nor t_creating leads to an
// instance, it returns the answer of a default-built HostAnswerState.
std::intptr_t QUILL_CALL callback(vst::AEffect* effect, std::int32_t opcode, std::int32_t,
                                  std::intptr_t, void* ptr, float) {
    const detail::HostWork host;
    Vst2Plugin* plugin = effect != nullptr && effect->resvd1 != 0
                             // The record's host field holds the address quill put there.
                             // NOLINTNEXTLINE(performance-no-int-to-ptr)
                             ? reinterpret_cast<Vst2Plugin*>(effect->resvd1)
                             : t_creating;
    if (plugin == nullptr) {
        return answerHostRequest(HostAnswerState{}, opcode, ptr);
    }
    return plugin->answer(opcode, ptr);
}

} // namespace

Vst2Plugin::Vst2Plugin(const PluginRef& ref, const HostSetup& setup)
    : HostedPlugin(ref, setup), module(loadModule(ref.path)) {
    const std::string& path = ref.path;
    const vst::EntryProc entry = module.entry();
    // The answers are filled before the entry point runs, since a plug-in may ask the host for the
    // sample rate or block size from inside it.
    answers.sampleRate = static_cast<float>(setup.sampleRate);
    answers.blockSize = setup.maxBlock;
    answers.onEvents = [](void* context, const vst::VstEvents& list) {
        static_cast<Vst2Plugin*>(context)->receive(list);
    };
    answers.eventsContext = this;
    // This is set only around the entry call, so the callback can reach this instance before the
    // record and its resvd1 exist.
    t_creating = this;
    vst::AEffect* effect = entry(&callback);
    t_creating = nullptr;
    if (effect == nullptr) {
        throw LoadError(LoadError::Kind::NullEffect,
                        path + ": " + module.entrySymbol() +
                            " answered null: the plug-in made no instance");
    }
    if (effect->magic != vst::kEffectMagic) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "0x%08" PRIX32 " (expected 0x%08" PRIX32 ")",
                      static_cast<std::uint32_t>(effect->magic),
                      static_cast<std::uint32_t>(vst::kEffectMagic));
        // Nothing in a record that is not a VST record can be called; the library stays loaded.
        module.release();
        throw LoadError(LoadError::Kind::BadMagic, path + ": " + module.entrySymbol() +
                                                       " answered a record with magic " + buf);
    }
    // From here on the callback finds this instance through the record, on any thread.
    effect->resvd1 = reinterpret_cast<vst::VstIntPtr>(this);
    record = effect;
    // Replacing needs both the flag and a non-null function; if either is missing, processing goes
    // down the process path.
    replacing =
        (record->flags & vst::effFlagsCanReplacing) != 0 && record->processReplacing != nullptr;
    // A non-empty text from recordCountProblem rejects the record. Since the record is already
    // kept, close sends effClose before the throw.
    if (std::string problem = recordCountProblem(*record); !problem.empty()) {
        close();
        throw LoadError(LoadError::Kind::BadRecord, path + ": " + problem);
    }
    // effOpen comes before changeSetup, so its effSetSampleRate and effSetBlockSize dispatches go
    // to the opened plug-in.
    dispatch(vst::effOpen);
    changeSetup(setup);
}

Vst2Plugin::~Vst2Plugin() {
    try {
        close();
    } catch (...) { // nothing may leave a destructor; the library is unloaded regardless
    }
}

void Vst2Plugin::close() {
    // closed is set before effClose is sent, so a second close does nothing and a later dispatch
    // throws instead of reaching the dispatcher.
    if (record != nullptr && !closed) {
        closed = true;
        record->dispatcher(record, vst::effClose, 0, 0, nullptr, 0.0f);
    }
}

std::intptr_t Vst2Plugin::dispatch(std::int32_t opcode, std::int32_t index, std::intptr_t value,
                                   void* ptr, float opt) {
    if (closed) {
        throw std::logic_error(where.path + ": dispatch after effClose");
    }
    return record->dispatcher(record, opcode, index, value, ptr, opt);
}

std::string Vst2Plugin::text(std::int32_t opcode, std::int32_t index) {
    char buffer[512] = {};
    dispatch(opcode, index, 0, buffer, 0.0f);
    // The last byte is forced to NUL, so a plug-in that fills all 512 bytes still gives a bounded
    // text; strnlen stops at the first NUL.
    buffer[sizeof buffer - 1] = '\0';
    return std::string(buffer, strnlen(buffer, sizeof buffer));
}

std::intptr_t Vst2Plugin::canDo(const std::string& what) {
    std::string copy = what; // the plug-in gets a writable, NUL-terminated text
    // The answer is returned raw: above zero means yes, below zero no, and zero unknown, as
    // takesMidi reads it.
    return dispatch(vst::effCanDo, 0, 0, copy.data(), 0.0f);
}

float Vst2Plugin::getParameter(std::int32_t index) { return record->getParameter(record, index); }

void Vst2Plugin::setParameter(std::int32_t index, float value) {
    record->setParameter(record, index, value);
}

std::intptr_t Vst2Plugin::answer(std::int32_t opcode, void* ptr) {
    return answerHostRequest(answers, opcode, ptr);
}

void Vst2Plugin::receive(const vst::VstEvents& list) {
    // There are three cases. During a processing call, events go to the sink with the block
    // length. Outside one with outsideApart set, they go to the outside list under the lock.
    // Otherwise they go to the sink with blockLength -1, on the caller's thread.
    const bool inside = answers.processing;
    const bool apart = !inside && outsideApart;
    std::unique_lock<std::mutex> lock(outsideMutex, std::defer_lock);
    if (apart) {
        lock.lock();
    }
    std::vector<PluginEvent>* sink = apart ? &outside : events;
    // Only the events sink can be null here, since outside is a member; in that case the whole
    // list is dropped.
    if (sink == nullptr) {
        return;
    }
    for (std::int32_t i = 0; i < list.numEvents; ++i) {
        const vst::VstEvent* ev = list.events[i];
        if (ev == nullptr) {
            continue;
        }
        PluginEvent& e = sink->emplace_back();
        e.offset = ev->deltaFrames;
        e.blockLength = inside ? blockFrames : -1;
        // Non-MIDI events keep only their offset, with midi false and no bytes copied.
        e.midi = ev->type == vst::kVstMidiType;
        if (e.midi) {
            const auto* midi = reinterpret_cast<const vst::VstMidiEvent*>(ev);
            e.size = 4;
            for (std::size_t b = 0; b < e.bytes.size(); ++b) {
                e.bytes[b] = static_cast<std::uint8_t>(midi->midiData[b]);
            }
        }
    }
}

std::vector<PluginEvent> Vst2Plugin::takeOutsideEvents() {
    std::lock_guard lock(outsideMutex);
    std::vector<PluginEvent> out;
    // Swapping leaves the outside list empty for the next events, under the same lock that receive
    // takes.
    out.swap(outside);
    return out;
}

std::string Vst2Plugin::name() { return text(vst::effGetEffectName); }

// A negative count from the record reads as 0 and a count above 1024 as 1024, so loops over
// channels stay bounded.
std::int32_t Vst2Plugin::audioInputs() const { return std::clamp(record->numInputs, 0, 1024); }
std::int32_t Vst2Plugin::audioOutputs() const { return std::clamp(record->numOutputs, 0, 1024); }

bool Vst2Plugin::takesMidi() {
    // Either the synth flag or a positive canDo answer counts; a don't-know answer of 0 does not.
    return (record->flags & vst::effFlagsIsSynth) != 0 || canDo("receiveVstMidiEvent") > 0;
}

std::vector<Parameter> Vst2Plugin::describeParameters() {
    std::vector<Parameter> out;
    out.reserve(static_cast<std::size_t>(record->numParams));
    for (std::int32_t i = 0; i < record->numParams; ++i) {
        Parameter& p = out.emplace_back();
        p.id = i;
        p.name = text(vst::effGetParamName, i);
        p.unit = text(vst::effGetParamLabel, i);
        // The default is the parameter's value at the moment this runs, so after a program change
        // it is that program's value.
        p.defaultValue = getParameter(i);
    }
    return out;
}

double Vst2Plugin::parameterValue(std::size_t index) {
    return getParameter(static_cast<std::int32_t>(index));
}

void Vst2Plugin::setParameterValue(std::size_t index, double value) {
    setParameter(static_cast<std::int32_t>(index), static_cast<float>(value));
}

std::string Vst2Plugin::parameterText(std::size_t index) {
    return text(vst::effGetParamDisplay, static_cast<std::int32_t>(index));
}

std::vector<Program> Vst2Plugin::programs() {
    std::vector<Program> out;
    for (std::string& name : programNames(
             record->numPrograms, [&](std::int32_t opcode, std::int32_t index, std::intptr_t value,
                                      void*ptr) { return dispatch(opcode, index, value, ptr); })) {
        out.push_back({std::move(name), {}});
    }
    return out;
}

void Vst2Plugin::selectProgram(std::size_t index) {
    // This is the same begin/set/end sequence that programNames uses when it selects programs
    // itself.
    dispatch(vst::effBeginSetProgram);
    dispatch(vst::effSetProgram, 0, static_cast<std::intptr_t>(index));
    dispatch(vst::effEndSetProgram);
}

void Vst2Plugin::changeSetup(const HostSetup& setup) {
    // The answers follow the new setup, so later host requests report the new rate and block size.
    made = setup;
    answers.sampleRate = static_cast<float>(setup.sampleRate);
    answers.blockSize = setup.maxBlock;
    dispatch(vst::effSetSampleRate, 0, 0, nullptr, static_cast<float>(setup.sampleRate));
    dispatch(vst::effSetBlockSize, 0, setup.maxBlock);
}

void Vst2Plugin::activate() {
    // Flags a plug-in settles on after it opens count from here.
    replacing =
        (record->flags & vst::effFlagsCanReplacing) != 0 && record->processReplacing != nullptr;
    // A value of 1 turns the plug-in on; deactivate sends 0.
    dispatch(vst::effMainsChanged, 0, 1);
}
void Vst2Plugin::deactivate() { dispatch(vst::effMainsChanged, 0, 0); }

bool Vst2Plugin::hasAccumulatingEntry() const { return record->process != nullptr; }

void Vst2Plugin::sendMidi(std::span<const PluginEvent> midi) {
    // midiIn and eventList are members, so the pointers handed to effProcessEvents point into
    // storage that lasts until the next sendMidi.
    midiIn.clear();
    for (const PluginEvent& e : midi) {
        vst::VstMidiEvent& m = midiIn.emplace_back();
        m = vst::VstMidiEvent{};
        m.type = vst::kVstMidiType;
        m.byteSize = vst::kVstMidiEventByteSize;
        m.deltaFrames = e.offset;
        for (std::size_t i = 0; i < 4; ++i) {
            m.midiData[i] = static_cast<char>(e.bytes[i]);
        }
    }
    // The list: count, reserved, then one pointer per event (at least the two declared).
    eventList.assign(2 + std::max<std::size_t>(midiIn.size(), 2), 0);
    // Three events give 2 + 3 = 5 slots and no events give 2 + 2 = 4. The first two slots hold the
    // header (numEvents and the reserved field), and the pointers follow.
    auto* list = reinterpret_cast<vst::VstEvents*>(eventList.data());
    list->numEvents = static_cast<std::int32_t>(midiIn.size());
    for (std::size_t i = 0; i < midiIn.size(); ++i) {
        list->events[i] = reinterpret_cast<vst::VstEvent*>(&midiIn[i]);
    }
    // The events are sent before the audio call, so they apply to the block that follows.
    dispatch(vst::effProcessEvents, 0, 0, list, 0.0f);
}

void Vst2Plugin::processAdding(const ProcessBlock& block) {
    if (!block.accumulating) {
        // process adds to the outputs: they start silent.
        for (std::int32_t c = 0; c < audioOutputs(); ++c) {
            // A negative frame count clears nothing.
            std::fill_n(block.outputs[c], std::max(block.frames, 0), 0.0f);
        }
    }
    run(record->process, block);
}

void Vst2Plugin::run(vst::ProcessProc proc, const ProcessBlock& block) {
    // receive reads blockFrames to stamp the events the plug-in sends during this call.
    blockFrames = block.frames;
    answers.processing = true;
    detail::pluginCall([&] {
        proc(record, const_cast<float**>(block.inputs), const_cast<float**>(block.outputs),
             block.frames);
    });
    answers.processing = false;
}

void Vst2Plugin::process(const ProcessBlock& block) {
    // MIDI in, an accumulating block, a plug-in without processReplacing, or detail::g_hooked
    // being set each send the block down the slower path.
    const bool extras =
        !block.midiIn.empty() || block.accumulating || !replacing || detail::g_hooked;
    if (extras) [[unlikely]] {
        processWithExtras(block);
        return;
    }
    // The common block: no MIDI in, processReplacing, no hooks; nothing but the call.
    blockFrames = block.frames;
    answers.processing = true;
    // processReplacing is called directly here, without detail::pluginCall.
    record->processReplacing(record, const_cast<float**>(block.inputs),
                             const_cast<float**>(block.outputs), block.frames);
    answers.processing = false;
}

void Vst2Plugin::processWithExtras(const ProcessBlock& block) {
    if (!block.midiIn.empty()) {
        sendMidi(block.midiIn);
    }
    // An accumulating block, or a plug-in without processReplacing, goes through process, which
    // adds into the outputs.
    if (block.accumulating || !replacing) {
        processAdding(block);
        return;
    }
    run(record->processReplacing, block);
}

std::optional<std::string> Vst2Plugin::saveState() {
    // nullopt means the plug-in does not declare program chunks. An empty string means it was
    // asked but gave nothing usable.
    if ((record->flags & vst::effFlagsProgramChunks) == 0) {
        return std::nullopt;
    }
    void* data = nullptr;
    const std::intptr_t size = dispatch(vst::effGetChunk, 0, 0, &data);
    // A size of 0 or less, a size above 64 << 20 = 67108864 bytes, or a null pointer each yield
    // the empty string.
    if (size <= 0 || size > (64 << 20) || data == nullptr) {
        return std::string();
    }
    // The bytes are copied out of the plug-in's memory into the returned string.
    return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

void Vst2Plugin::restoreState(const std::string& state) {
    // The copy gives effSetChunk a writable pointer, and the size goes in the value argument.
    std::string copy = state;
    dispatch(vst::effSetChunk, 0, static_cast<std::intptr_t>(copy.size()), copy.data());
}

} // namespace quill
