#include "tool/render/render.h"

#include "tool/host/host_answers.h"
#include "tool/host/module.h"
#include "tool/host/plugin.h"
#include "tool/host/programs.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

namespace quill {

namespace {

// One plug-in instance hosted by the render. The render is the only user of the host callback
// below while it runs, and it runs on one thread: nothing here takes a lock. The instance is
// found from its record through the record's host field (resvd1).
struct Hosted {
    std::string path;
    Module module;
    vst::AEffect* effect = nullptr;
    HostAnswerState answers;
    // Where the generator's MIDI events go (null for the instrument, whose events are ignored).
    std::vector<RenderEvent>* collect = nullptr;
    std::int64_t blockStart = 0; // of the block being processed, or of the next one
    std::int64_t block = -1;     // index of the block being processed; -1 outside processing

    explicit Hosted(const std::string& file) : path(file), module(file) {}
    Hosted(const Hosted&) = delete;
    Hosted& operator=(const Hosted&) = delete;
    ~Hosted() {
        if (effect != nullptr) {
            effect->dispatcher(effect, vst::effClose, 0, 0, nullptr, 0.0f);
            effect = nullptr;
        }
    }

    std::intptr_t dispatch(std::int32_t opcode, std::int32_t index = 0, std::intptr_t value = 0,
                           void* ptr = nullptr, float opt = 0.0f) {
        return effect->dispatcher(effect, opcode, index, value, ptr, opt);
    }

    std::string text(std::int32_t opcode, std::int32_t index = 0) {
        char buffer[512] = {};
        dispatch(opcode, index, 0, buffer, 0.0f);
        buffer[sizeof buffer - 1] = '\0';
        return std::string(buffer, strnlen(buffer, sizeof buffer));
    }

    void receive(const vst::VstEvents& list) {
        if (collect == nullptr) {
            return;
        }
        for (std::int32_t i = 0; i < list.numEvents; ++i) {
            const vst::VstEvent* ev = list.events[i];
            if (ev == nullptr || ev->type != vst::kVstMidiType) {
                continue;
            }
            const auto* midi = reinterpret_cast<const vst::VstMidiEvent*>(ev);
            RenderEvent& e = collect->emplace_back();
            e.position = blockStart + midi->deltaFrames;
            e.block = block;
            e.offset = midi->deltaFrames;
            for (std::size_t b = 0; b < 4; ++b) {
                e.midi[b] = static_cast<std::uint8_t>(midi->midiData[b]);
            }
        }
    }
};

// The raw value a setting asks for: as given, or found through the texts the plug-in shows.
// The search moves the parameter; other parameters it moved along are put back.
float settingValue(Hosted& plug, std::int32_t index, const ParameterSetting& s, bool verbose) {
    vst::AEffect* const e = plug.effect;
    const ShowAt showAt = [&](float x) {
        e->setParameter(e, index, x);
        const float inForce = e->getParameter(e, index);
        return ShownText(plug.text(vst::effGetParamDisplay, index),
                         inForce == x ? std::nullopt : std::optional<float>(inForce));
    };
    if (!isShownValue(s.value)) {
        return rawValue(s.name, s.value, showAt);
    }
    std::vector<float> before;
    before.reserve(static_cast<std::size_t>(std::max(e->numParams, 0)));
    for (std::int32_t i = 0; i < e->numParams; ++i) {
        before.push_back(e->getParameter(e, i));
    }
    const float raw = findShownValue(showAt, s.name, plug.path, parseShownValue(s.name, s.value));
    e->setParameter(e, index, raw);
    for (std::int32_t i = 0; i < e->numParams; ++i) {
        if (i != index && e->getParameter(e, i) != before[static_cast<std::size_t>(i)]) {
            e->setParameter(e, i, before[static_cast<std::size_t>(i)]);
        }
    }
    if (verbose) {
        std::fprintf(stderr, "quill: %s=%s: raw value %.9g, shown as \"%s\"\n", s.name.c_str(),
                     s.value.c_str(), static_cast<double>(raw),
                     plug.text(vst::effGetParamDisplay, index).c_str());
    }
    return raw;
}

void applySetting(Hosted& plug, const ParameterSetting& s, bool verbose) {
    const std::int32_t index = findParameter(
        plug.effect->numParams, [&](std::int32_t i) { return plug.text(vst::effGetParamName, i); },
        plug.path, s.name);
    plug.effect->setParameter(plug.effect, index, settingValue(plug, index, s, verbose));
}

void selectProgram(Hosted& plug, const std::string& wanted, bool verbose) {
    const std::vector<std::string> names =
        programNames(plug.effect->numPrograms,
                     [&](std::int32_t opcode, std::int32_t index, std::intptr_t value, void* ptr) {
                         return plug.dispatch(opcode, index, value, ptr);
                     });
    const std::int32_t program = findProgram(names, plug.path, wanted);
    plug.dispatch(vst::effBeginSetProgram);
    plug.dispatch(vst::effSetProgram, 0, program);
    plug.dispatch(vst::effEndSetProgram);
    if (verbose) {
        std::fprintf(stderr, "quill: %s: program %d \"%s\"\n", plug.path.c_str(),
                     static_cast<int>(program), names[static_cast<std::size_t>(program)].c_str());
    }
}

Hosted* g_creating = nullptr; // the instance whose entry point is running

std::intptr_t QUILL_CALL renderCallback(vst::AEffect* effect, std::int32_t opcode, std::int32_t,
                                        std::intptr_t, void* ptr, float) {
    Hosted* hosted = effect != nullptr && effect->resvd1 != 0
                         // The record's host field holds the address quill put there.
                         // NOLINTNEXTLINE(performance-no-int-to-ptr)
                         ? reinterpret_cast<Hosted*>(effect->resvd1)
                         : g_creating;
    if (hosted == nullptr) {
        return answerHostRequest(HostAnswerState{}, opcode, ptr);
    }
    return answerHostRequest(hosted->answers, opcode, ptr);
}

void takeEvents(void* context, const vst::VstEvents& list) {
    static_cast<Hosted*>(context)->receive(list);
}

std::unique_ptr<Hosted> load(const std::string& path, const RenderOptions& options) {
    if (std::string problem = fileProblem(path); !problem.empty()) {
        throw LoadError(LoadError::Kind::FileMissing, path + ": " + problem);
    }
    auto hosted = std::make_unique<Hosted>(path);
    if (!hosted->module.loaded()) {
        throw LoadError(LoadError::Kind::NotALibrary,
                        path + ": cannot load as a shared library: " + hosted->module.error());
    }
    const vst::EntryProc entry = hosted->module.entry();
    if (entry == nullptr) {
        throw LoadError(LoadError::Kind::NoEntry,
                        path + ": not a VST 2 plug-in: exports neither VSTPluginMain nor main");
    }
    hosted->answers.sampleRate = options.sampleRate;
    hosted->answers.blockSize = options.blockSize;
    hosted->answers.onEvents = takeEvents;
    hosted->answers.eventsContext = hosted.get();
    g_creating = hosted.get();
    vst::AEffect* effect = entry(&renderCallback);
    g_creating = nullptr;
    if (effect == nullptr) {
        throw LoadError(LoadError::Kind::NullEffect,
                        path + ": " + hosted->module.entrySymbol() +
                            " answered null: the plug-in made no instance");
    }
    if (effect->magic != vst::kEffectMagic) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "0x%08" PRIX32 " (expected 0x%08" PRIX32 ")",
                      static_cast<std::uint32_t>(effect->magic),
                      static_cast<std::uint32_t>(vst::kEffectMagic));
        // Nothing in a record that is not a VST record can be called; the library stays loaded.
        hosted->module.release();
        throw LoadError(LoadError::Kind::BadMagic, path + ": " + hosted->module.entrySymbol() +
                                                       " answered a record with magic " + buf);
    }
    effect->resvd1 = reinterpret_cast<vst::VstIntPtr>(hosted.get());
    hosted->effect = effect;
    if (std::string problem = recordCountProblem(*effect); !problem.empty()) {
        throw LoadError(LoadError::Kind::BadRecord, path + ": " + problem);
    }
    hosted->dispatch(vst::effOpen);
    hosted->dispatch(vst::effSetSampleRate, 0, 0, nullptr, options.sampleRate);
    hosted->dispatch(vst::effSetBlockSize, 0, options.blockSize);
    return hosted;
}

// Audio buffers for one plug-in: silent inputs, outputs, and the entry to call. Made once;
// running a block allocates nothing.
class Buffers {
public:
    Buffers(const vst::AEffect& effect, std::int32_t blockSize)
        : blockFrames(static_cast<std::size_t>(blockSize)),
          inputSamples(static_cast<std::size_t>(std::max(effect.numInputs, 0)) * blockFrames, 0.0f),
          outputSamples(static_cast<std::size_t>(std::max(effect.numOutputs, 0)) * blockFrames,
                        0.0f),
          replacing((effect.flags & vst::effFlagsCanReplacing) != 0 &&
                    effect.processReplacing != nullptr),
          proc(replacing ? effect.processReplacing : effect.process) {
        for (std::int32_t i = 0; i < effect.numInputs; ++i) {
            inputChannels.push_back(inputSamples.data() +
                                    static_cast<std::size_t>(i) * blockFrames);
        }
        for (std::int32_t i = 0; i < effect.numOutputs; ++i) {
            outputChannels.push_back(outputSamples.data() +
                                     static_cast<std::size_t>(i) * blockFrames);
        }
        // Never hand out a null array, even to a plug-in without channels.
        inputChannels.push_back(nullptr);
        outputChannels.push_back(nullptr);
    }

    // One block through processReplacing when the plug-in can, else through process (which
    // adds to the outputs, so they start silent). `clearOutputs` also silences them before
    // processReplacing, for plug-ins that leave some output untouched; quill only does it for
    // outputs it keeps.
    void run(vst::AEffect* effect, std::int32_t frames, bool clearOutputs) {
        if (clearOutputs || !replacing) {
            std::fill(outputSamples.begin(), outputSamples.end(), 0.0f);
        }
        proc(effect, inputChannels.data(), outputChannels.data(), frames);
    }

    const float* const* outputs() const { return outputChannels.data(); }

private:
    std::size_t blockFrames;
    std::vector<float> inputSamples, outputSamples;
    std::vector<float*> inputChannels, outputChannels;
    bool replacing;
    vst::ProcessProc proc;
};

// Hands an instrument each event in the block where its absolute position falls. Storage grows
// to the most events pending at once and is then reused.
class EventFeeder {
public:
    void add(const RenderEvent* events, std::size_t count) {
        const std::size_t before = pending.size();
        pending.insert(pending.end(), events, events + count);
        const auto byPosition = [](const RenderEvent& a, const RenderEvent& b) {
            return a.position < b.position;
        };
        const auto first = pending.begin() + static_cast<std::ptrdiff_t>(head);
        const auto added = pending.begin() + static_cast<std::ptrdiff_t>(before);
        if (!std::is_sorted(added, pending.end(), byPosition) ||
            (added != first && added != pending.end() && byPosition(*added, *(added - 1)))) {
            std::stable_sort(first, pending.end(), byPosition);
        }
    }

    void feed(Hosted& instrument, std::int64_t blockStart, std::int32_t frames) {
        midiEvents.clear();
        while (head < pending.size() && pending[head].position < blockStart + frames) {
            const RenderEvent& e = pending[head++];
            vst::VstMidiEvent& m = midiEvents.emplace_back();
            m = vst::VstMidiEvent{};
            m.type = vst::kVstMidiType;
            m.byteSize = vst::kVstMidiEventByteSize;
            m.deltaFrames =
                static_cast<std::int32_t>(std::max<std::int64_t>(e.position - blockStart, 0));
            for (std::size_t i = 0; i < 4; ++i) {
                m.midiData[i] = static_cast<char>(e.midi[i]);
            }
            track(e.midi);
        }
        if (head == pending.size()) {
            pending.clear();
            head = 0;
        } else if (head > 4096) {
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(head));
            head = 0;
        }
        if (midiEvents.empty()) {
            return;
        }
        // The list: count, reserved, then one pointer per event (at least the two declared).
        eventList.assign(2 + std::max<std::size_t>(midiEvents.size(), 2), 0);
        auto* list = reinterpret_cast<vst::VstEvents*>(eventList.data());
        list->numEvents = static_cast<std::int32_t>(midiEvents.size());
        for (std::size_t i = 0; i < midiEvents.size(); ++i) {
            list->events[i] = reinterpret_cast<vst::VstEvent*>(&midiEvents[i]);
        }
        instrument.dispatch(vst::effProcessEvents, 0, 0, list, 0.0f);
    }

    // What a host does at stop: the events not yet played are dropped and every note still
    // sounding gets a note-off (velocity 0), at `position`, for the next feed to hand on.
    void endNotes(std::int64_t position) {
        pending.clear();
        head = 0;
        for (std::size_t channel = 0; channel < 16; ++channel) {
            for (std::size_t key = 0; key < 128; ++key) {
                if (sounding[channel][key] == 0) {
                    continue;
                }
                RenderEvent& e = pending.emplace_back();
                e.position = position;
                e.midi[0] = static_cast<std::uint8_t>(0x80 | channel);
                e.midi[1] = static_cast<std::uint8_t>(key);
                e.midi[2] = 0;
                sounding[channel][key] = 0;
            }
        }
    }

private:
    // Notes on, by channel and key, from the events handed on.
    void track(const std::uint8_t* midi) {
        const unsigned type = midi[0] & 0xF0u;
        const unsigned channel = midi[0] & 0x0Fu;
        const unsigned key = midi[1] & 0x7Fu;
        if (type == 0x90 && midi[2] > 0) {
            sounding[channel][key] = 1;
        } else if (type == 0x80 || type == 0x90) {
            sounding[channel][key] = 0;
        }
    }

    std::vector<RenderEvent> pending;
    std::uint8_t sounding[16][128] = {};
    std::size_t head = 0;
    std::vector<vst::VstMidiEvent> midiEvents;
    std::vector<std::intptr_t> eventList;
};

} // namespace

RenderResult render(const RenderOptions& options, RenderSink& sink) {
    if (options.blockSize <= 0) {
        throw std::runtime_error("block size must be at least 1");
    }
    if (!(options.sampleRate > 0.0f)) {
        throw std::runtime_error("sample rate must be above 0");
    }
    RenderBeat ownBeat;
    RenderBeat& beat = options.beat != nullptr ? *options.beat : ownBeat;

    beat.stage[0] = RenderBeat::kStageGenerator;
    std::unique_ptr<Hosted> generator = load(options.plugin, options);
    if (!options.program.empty()) {
        selectProgram(*generator, options.program, options.verbose);
    }
    for (const ParameterSetting& s : options.settings) {
        applySetting(*generator, s, options.verbose);
    }
    // The changes as index and raw value, found before switching on; finding a value as shown
    // moves the parameter, which is then put back.
    std::vector<std::pair<std::int32_t, float>> changes;
    changes.reserve(options.automation.size());
    for (const ParameterChange& c : options.automation) {
        try {
            vst::AEffect* const e = generator->effect;
            const std::int32_t index = findParameter(
                e->numParams,
                [&](std::int32_t i) { return generator->text(vst::effGetParamName, i); },
                generator->path, c.setting.name);
            const float before = e->getParameter(e, index);
            const float raw = settingValue(*generator, index, c.setting, options.verbose);
            e->setParameter(e, index, before);
            changes.emplace_back(index, raw);
        } catch (const UsageError& e) {
            throw UsageError(c.where + ": " + e.what());
        }
    }

    RenderResult result;
    std::unique_ptr<Hosted> instrument;
    std::optional<Buffers> instrumentBuffers;
    if (!options.through.empty()) {
        beat.stage[0] = RenderBeat::kStageInstrument;
        instrument = load(options.through, options);
        if (!options.throughProgram.empty()) {
            selectProgram(*instrument, options.throughProgram, options.verbose);
        }
        for (const ParameterSetting& s : options.throughSettings) {
            applySetting(*instrument, s, options.verbose);
        }
        result.channels = std::max(instrument->effect->numOutputs, 0);
        if (result.channels == 0) {
            throw std::runtime_error(options.through +
                                     ": the instrument has no audio outputs to record");
        }
        char canDo[] = "receiveVstMidiEvent";
        result.instrumentTakesMidi = (instrument->effect->flags & vst::effFlagsIsSynth) != 0 ||
                                     instrument->dispatch(vst::effCanDo, 0, 0, canDo, 0.0f) > 0;
        instrumentBuffers.emplace(*instrument->effect, options.blockSize);
        instrument->dispatch(vst::effMainsChanged, 0, 1);
    }

    beat.stage[0] = RenderBeat::kStageGenerator;
    result.effectName = generator->text(vst::effGetEffectName);
    sink.start(result.effectName, result.channels);
    Buffers generatorBuffers(*generator->effect, options.blockSize);
    std::vector<RenderEvent> events;
    events.reserve(1024);
    generator->collect = &events;
    generator->dispatch(vst::effMainsChanged, 0, 1);

    // The loop. Per block without events: one call into each plug-in, a few stores for the
    // beat and the host's answers; no lock, no allocation, no system call.
    EventFeeder feeder;
    vst::AEffect* const genEffect = generator->effect;
    Hosted& gen = *generator;
    std::int64_t done = 0;
    std::int64_t block = 0;
    std::size_t nextChange = 0;
    const std::int64_t total = options.frames;
    const std::int64_t tail = instrument ? std::max<std::int64_t>(options.tailFrames, 0) : 0;
    while (done < total) {
        const auto frames =
            static_cast<std::int32_t>(std::min<std::int64_t>(options.blockSize, total - done));
        // The block, split where automation changes a parameter: each change takes effect at
        // its sample, those of one sample in order.
        std::int32_t part = 0;
        while (part < frames) {
            while (nextChange < changes.size() &&
                   options.automation[nextChange].frame <= done + part) {
                genEffect->setParameter(genEffect, changes[nextChange].first,
                                        changes[nextChange].second);
                ++nextChange;
            }
            std::int32_t partEnd = frames;
            if (nextChange < changes.size() &&
                options.automation[nextChange].frame < done + frames) {
                partEnd = static_cast<std::int32_t>(options.automation[nextChange].frame - done);
            }
            gen.blockStart = done + part;
            gen.block = block;
            gen.answers.processing = true;
            generatorBuffers.run(genEffect, partEnd - part, false);
            gen.answers.processing = false;
            gen.block = -1;
            part = partEnd;
            if (part < frames) {
                ++block;
            }
        }
        gen.blockStart = done + frames;
        if (!events.empty()) {
            result.midiEvents += static_cast<std::int64_t>(events.size());
            beat.stage[0] = RenderBeat::kStageOutput;
            sink.events(events.data(), events.size());
            beat.stage[0] = RenderBeat::kStageGenerator;
            if (instrument) {
                feeder.add(events.data(), events.size());
            }
            events.clear();
        }
        if (instrument) {
            beat.stage[0] = RenderBeat::kStageInstrument;
            feeder.feed(*instrument, done, frames);
            instrument->answers.processing = true;
            instrumentBuffers->run(instrument->effect, frames, true);
            instrument->answers.processing = false;
            beat.stage[0] = RenderBeat::kStageOutput;
            sink.audio(instrumentBuffers->outputs(), frames);
            beat.stage[0] = RenderBeat::kStageGenerator;
        }
        done += frames;
        ++block;
        beat.frames = done;
        sink.progress(done, total + tail);
    }
    generator->collect = nullptr; // what it sends while switching off is after the end
    generator->dispatch(vst::effMainsChanged, 0, 0);
    if (instrument) {
        beat.stage[0] = RenderBeat::kStageInstrument;
        // The tail: the notes end as at a stop, and the instrument runs on with no new ones.
        feeder.endNotes(done);
        std::int64_t tailDone = 0;
        while (tailDone < tail) {
            const auto frames = static_cast<std::int32_t>(
                std::min<std::int64_t>(options.blockSize, tail - tailDone));
            const std::int64_t at = done + tailDone;
            feeder.feed(*instrument, at, frames);
            instrument->answers.processing = true;
            instrumentBuffers->run(instrument->effect, frames, true);
            instrument->answers.processing = false;
            beat.stage[0] = RenderBeat::kStageOutput;
            sink.audio(instrumentBuffers->outputs(), frames);
            beat.stage[0] = RenderBeat::kStageInstrument;
            tailDone += frames;
            beat.frames = at + frames;
            sink.progress(at + frames, total + tail);
        }
        result.tailFrames = tailDone;
        instrument->dispatch(vst::effMainsChanged, 0, 0);
        instrument.reset();
    }
    beat.stage[0] = RenderBeat::kStageGenerator;
    generator.reset();
    result.frames = done;
    return result;
}

} // namespace quill
