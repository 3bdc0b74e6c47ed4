#include "tool/render/render.h"

#include "tool/render/midi_file.h"
#include "tool/render/render_controls.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>

namespace quill {

namespace {

// The sink hears of the render's progress after every this many blocks' worth of frames.
constexpr std::int32_t kReportBlocks = 64;

// Audio buffers for one plug-in: silent inputs and its outputs. Made once; running a block
// allocates nothing.
class Buffers {
public:
    Buffers(std::int32_t inputs, std::int32_t outputs, std::int32_t blockSize)
        : blockFrames(static_cast<std::size_t>(blockSize)),
          inputSamples(static_cast<std::size_t>(inputs) * blockFrames, 0.0f),
          outputSamples(static_cast<std::size_t>(outputs) * blockFrames, 0.0f) {
        for (std::int32_t i = 0; i < inputs; ++i) {
            inputChannels.push_back(inputSamples.data() +
                                    static_cast<std::size_t>(i) * blockFrames);
        }
        for (std::int32_t i = 0; i < outputs; ++i) {
            outputChannels.push_back(outputSamples.data() +
                                     static_cast<std::size_t>(i) * blockFrames);
        }
        // Never hand out a null array, even to a plug-in without channels.
        inputChannels.push_back(nullptr);
        outputChannels.push_back(nullptr);
    }

    // Silences the outputs, for plug-ins that leave some output untouched; quill only does it for
    // outputs it keeps.
    void clearOutputs() { std::fill(outputSamples.begin(), outputSamples.end(), 0.0f); }

    const float* const* inputs() const { return inputChannels.data(); }
    float* const* outputs() { return outputChannels.data(); }
    const float* const* outputs() const { return outputChannels.data(); }

private:
    std::size_t blockFrames;
    std::vector<float> inputSamples, outputSamples;
    std::vector<const float*> inputChannels;
    std::vector<float*> outputChannels;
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

    // The events of the block that starts at blockStart, as the instrument takes them.
    std::span<const PluginEvent> take(std::int64_t blockStart, std::int32_t frames) {
        midiEvents.clear();
        while (head < pending.size() && pending[head].position < blockStart + frames) {
            const RenderEvent& e = pending[head++];
            PluginEvent& m = midiEvents.emplace_back();
            m.offset =
                static_cast<std::int32_t>(std::max<std::int64_t>(e.position - blockStart, 0));
            m.blockLength = frames;
            m.size = e.size;
            for (std::size_t i = 0; i < 4; ++i) {
                m.bytes[i] = e.midi[i];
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
        return midiEvents;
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
                e.size = 3;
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
    std::vector<PluginEvent> midiEvents;
};

// The events one processing call sent, as the render hands them on: at their absolute position.
void collect(std::vector<PluginEvent>& sent, std::vector<RenderEvent>& out, std::int64_t blockStart,
             std::int64_t block) {
    for (const PluginEvent& p : sent) {
        if (!p.midi) {
            continue;
        }
        RenderEvent& e = out.emplace_back();
        const bool inside = p.blockLength >= 0;
        e.position = blockStart + p.offset;
        e.block = inside ? block : -1;
        e.offset = p.offset;
        e.size = p.size;
        for (std::size_t b = 0; b < 4; ++b) {
            e.midi[b] = p.bytes[b];
        }
    }
    sent.clear();
}

// Runs whole blocks of the generator from `done` on, the last one starting at `last` at most, and
// stops early after a block that sent events. Answers the frames done. Out of line, so that its
// few values stay in registers.
[[gnu::noinline]] std::int64_t wholeBlocks(HostedPlugin& gen, const ProcessBlock& whole,
                                           std::int64_t done, std::int64_t last,
                                           const std::vector<PluginEvent>& sent, RenderBeat& beat) {
    do {
        gen.process(whole);
        done += whole.frames;
        beat.frames = done;
    } while (done <= last && sent.empty());
    return done;
}

std::unique_ptr<HostedPlugin> prepare(const PluginRef& ref, const RenderOptions& options,
                                      const std::string& program,
                                      const std::vector<ParameterSetting>& settings) {
    std::unique_ptr<HostedPlugin> plug =
        openPlugin(ref, HostSetup{options.sampleRate, options.blockSize});
    if (!program.empty()) {
        selectNamedProgram(*plug, program, options.verbose);
    }
    for (const ParameterSetting& s : settings) {
        const std::size_t index = findControl(*plug, s.name);
        plug->setParameterValue(index, controlValue(*plug, index, s, options.verbose));
    }
    return plug;
}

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
    std::unique_ptr<HostedPlugin> generator =
        prepare(options.plugin, options, options.program, options.settings);
    // The changes as a parameter and a value, found before switching on; finding a value as
    // shown moves the parameter, which is then put back.
    std::vector<std::pair<std::size_t, double>> changes;
    changes.reserve(options.automation.size());
    for (const ParameterChange& c : options.automation) {
        try {
            const std::size_t index = findControl(*generator, c.setting.name);
            const double before = generator->parameterValue(index);
            const double value = controlValue(*generator, index, c.setting, options.verbose);
            generator->setParameterValue(index, before);
            changes.emplace_back(index, value);
        } catch (const UsageError& e) {
            throw UsageError(c.where + ": " + e.what());
        }
    }

    RenderResult result;
    std::unique_ptr<HostedPlugin> instrument;
    std::optional<Buffers> instrumentBuffers;
    if (options.through) {
        beat.stage[0] = RenderBeat::kStageInstrument;
        instrument =
            prepare(*options.through, options, options.throughProgram, options.throughSettings);
        result.channels = instrument->audioOutputs();
        if (result.channels == 0) {
            throw std::runtime_error(options.through->text() +
                                     ": the instrument has no audio outputs to record");
        }
        result.instrumentTakesMidi = instrument->takesMidi();
        instrumentBuffers.emplace(instrument->audioInputs(), instrument->audioOutputs(),
                                  options.blockSize);
        instrument->activate();
    }

    beat.stage[0] = RenderBeat::kStageGenerator;
    result.effectName = generator->name();
    sink.start(result.effectName, result.channels);
    Buffers generatorBuffers(generator->audioInputs(), generator->audioOutputs(),
                             options.blockSize);
    std::vector<PluginEvent> sent;
    sent.reserve(1024);
    std::vector<RenderEvent> events;
    events.reserve(1024);
    generator->setEventSink(&sent);
    generator->activate();
    collect(sent, events, 0, -1);

    // The loop. Whole blocks with nothing to do between them but the next call (no instrument,
    // no automation change inside, no report due, not the end) run in a loop of their own: per
    // block one call into the plug-in, a store for the watching parent and a look for events;
    // no lock, no allocation, no system call. Every other block goes the long way, split where
    // automation changes a parameter.
    EventFeeder feeder;
    HostedPlugin& gen = *generator;
    const std::int32_t blockSize = options.blockSize;
    const ProcessBlock wholeBlock{
        generatorBuffers.inputs(), generatorBuffers.outputs(), blockSize, {}, false};
    ProcessBlock genBlock = wholeBlock;
    std::int64_t done = 0;
    std::int64_t block = 0;
    std::size_t nextChange = 0;
    const std::int64_t total = options.frames;
    const std::int64_t tail = instrument ? std::max<std::int64_t>(options.tailFrames, 0) : 0;
    const std::int64_t reportEvery = std::int64_t{kReportBlocks} * blockSize;
    std::int64_t nextReport = reportEvery;
    // The generator's events so far: to the sink and, with an instrument, to the feeder.
    const auto handOn = [&] {
        result.midiEvents += static_cast<std::int64_t>(events.size());
        beat.stage[0] = RenderBeat::kStageOutput;
        sink.events(events.data(), events.size());
        beat.stage[0] = RenderBeat::kStageGenerator;
        if (instrument) {
            feeder.add(events.data(), events.size());
        }
        events.clear();
    };
    while (done < total) {
        std::int64_t stop = std::min(total, nextReport);
        if (nextChange < changes.size()) {
            stop = std::min(stop, options.automation[nextChange].frame);
        }
        if (!instrument && done + blockSize <= stop) {
            const std::int64_t from = done;
            done = wholeBlocks(gen, wholeBlock, done, stop - blockSize, sent, beat);
            block += (done - from) / blockSize;
            if (!sent.empty()) {
                collect(sent, events, done - blockSize, block - 1);
                handOn();
            }
        } else {
            // One block the long way: split at each automation change inside it, so that the
            // change takes effect at its sample (those of one sample in order).
            const auto frames =
                static_cast<std::int32_t>(std::min<std::int64_t>(blockSize, total - done));
            std::int32_t part = 0;
            while (part < frames) {
                while (nextChange < changes.size() &&
                       options.automation[nextChange].frame <= done + part) {
                    gen.setParameterValue(changes[nextChange].first, changes[nextChange].second);
                    ++nextChange;
                }
                std::int32_t partEnd = frames;
                if (nextChange < changes.size() &&
                    options.automation[nextChange].frame < done + frames) {
                    partEnd =
                        static_cast<std::int32_t>(options.automation[nextChange].frame - done);
                }
                genBlock.frames = partEnd - part;
                gen.process(genBlock);
                if (!sent.empty()) {
                    collect(sent, events, done + part, block);
                }
                part = partEnd;
                if (part < frames) {
                    ++block;
                }
            }
            if (!events.empty()) {
                handOn();
            }
            if (instrument) {
                beat.stage[0] = RenderBeat::kStageInstrument;
                instrumentBuffers->clearOutputs();
                instrument->process({instrumentBuffers->inputs(), instrumentBuffers->outputs(),
                                     frames, feeder.take(done, frames), false});
                beat.stage[0] = RenderBeat::kStageOutput;
                sink.audio(instrumentBuffers->outputs(), frames);
                beat.stage[0] = RenderBeat::kStageGenerator;
            }
            done += frames;
            ++block;
            beat.frames = done;
        }
        if (done >= nextReport) {
            sink.progress(done, total + tail);
            nextReport = done + reportEvery;
        }
    }
    generator->setEventSink(nullptr); // what it sends while switching off is after the end
    generator->deactivate();
    if (instrument) {
        beat.stage[0] = RenderBeat::kStageInstrument;
        // The tail: the notes end as at a stop, and the instrument runs on with no new ones.
        feeder.endNotes(done);
        std::int64_t tailDone = 0;
        while (tailDone < tail) {
            const auto frames = static_cast<std::int32_t>(
                std::min<std::int64_t>(options.blockSize, tail - tailDone));
            const std::int64_t at = done + tailDone;
            instrumentBuffers->clearOutputs();
            instrument->process({instrumentBuffers->inputs(), instrumentBuffers->outputs(), frames,
                                 feeder.take(at, frames), false});
            beat.stage[0] = RenderBeat::kStageOutput;
            sink.audio(instrumentBuffers->outputs(), frames);
            beat.stage[0] = RenderBeat::kStageInstrument;
            tailDone += frames;
            beat.frames = at + frames;
            if (at + frames >= nextReport) {
                sink.progress(at + frames, total + tail);
                nextReport = at + frames + reportEvery;
            }
        }
        result.tailFrames = tailDone;
        instrument->deactivate();
        instrument.reset();
    }
    beat.stage[0] = RenderBeat::kStageGenerator;
    generator.reset();
    result.frames = done;
    return result;
}

} // namespace quill
