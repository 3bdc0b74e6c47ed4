// Runs a plug-in block after block and hands on the MIDI it sends, optionally playing it
// through a second plug-in (an instrument) whose audio is handed on too. Nothing is kept: each
// block's events and audio go to the caller's RenderSink while the render runs, so memory does
// not grow with the length of the render.
#pragma once

#include "tool/cli/exit_codes.h"
#include "tool/host/hosted_plugin.h"
#include "tool/render/render_values.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quill {

// Which plug-in a render is calling, and how far it got: kept in memory that a watching parent
// process reads, so that a crash or a hang is blamed on the right plug-in and a render that
// advances is not taken for a hung one. `stage` holds a short NUL-terminated text (one of the
// kStage* letters), so the parent can read it as text.
struct RenderBeat {
    static constexpr char kStageGenerator = 'g';
    static constexpr char kStageInstrument = 'i';
    // Handing the sink what a block made: a write may wait for the reader of a pipe, which is
    // no plug-in's doing.
    static constexpr char kStageOutput = 'o';
    volatile char stage[8] = {};
    volatile std::int64_t frames = 0; // done so far
};

struct RenderOptions {
    PluginRef plugin;
    float sampleRate = 44100.0f;
    std::int32_t blockSize = 1024;
    std::int64_t frames = 0; // total length; the last block may be shorter
    // With an instrument: after the end, notes still sounding get a note-off and the
    // instrument runs this much longer with no new notes (its audio only).
    std::int64_t tailFrames = 0;
    std::string program; // selected before the settings, by index or name; empty for none
    std::vector<ParameterSetting> settings;
    // In time order (same frame: in the order given); the generator's block is split at each,
    // so that it takes effect at that sample.
    std::vector<ParameterChange> automation;
    std::optional<PluginRef> through;              // instrument to play the events through
    std::string throughProgram;                    // the instrument's, as `program`
    std::vector<ParameterSetting> throughSettings; // the instrument's, as `settings`
    RenderBeat* beat = nullptr; // where to show progress and the plug-in being called; optional
    bool verbose = false;       // say on standard error which raw value each "@" value became
};

// A MIDI event the generator sent.
struct RenderEvent {
    std::int64_t position = 0; // absolute sample position: block start + offset
    std::int64_t block = -1;   // 0-based processing call it came in; -1 outside processing
    std::int32_t offset = 0;   // frames from the start of the processing call, as sent
    std::uint8_t midi[4] = {};
    std::uint8_t size = 3; // MIDI bytes
};

// Receives what a render makes, in order, on the render's thread.
class RenderSink {
public:
    virtual ~RenderSink() = default;
    // Once, before the first block: the generator's name, and the instrument's output channel
    // count (0 without an instrument).
    virtual void start(const std::string& effectName, std::int32_t channels) = 0;
    // The MIDI events of one block in the order they came (not empty).
    virtual void events(const RenderEvent* events, std::size_t count) = 0;
    // The instrument's audio for one block: `channels` buffers of `frames` samples.
    virtual void audio(const float* const* channels, std::int32_t frames) = 0;
    // Now and then between blocks: after every 64 blocks' worth of frames (cheap work only).
    virtual void progress(std::int64_t done, std::int64_t total) = 0;
};

struct RenderResult {
    std::string effectName;      // of the generating plug-in
    std::int64_t frames = 0;     // of the render, without the tail
    std::int64_t tailFrames = 0; // of the instrument's audio after the render's end
    std::int64_t midiEvents = 0;
    std::int32_t channels = 0;        // of the instrument's audio (0 without one)
    bool instrumentTakesMidi = false; // it says it receives MIDI, or that it is a synth
};

// Loads the plug-in (either format), applies the program and the settings in order, switches it
// on, then runs all blocks. The caller decides the thread; quill runs it on a fresh one so that
// plug-ins with per-thread random state give the same result every time. One render at a time per
// process. Throws LoadError, UsageError (unknown parameter, bad value) or std::runtime_error with a
// message naming the plug-in, parameter or value.
RenderResult render(const RenderOptions& options, RenderSink& sink);

} // namespace quill
