// The files a render writes, written while it runs: the MIDI file, the event listing (text or
// CSV) and the instrument's WAV, each to a file descriptor the caller opened (quill opens
// temporary files and renames them into place only when the render succeeded). Memory stays
// the same however long the render.
#pragma once

#include "tool/render/midi_file.h"
#include "tool/render/render.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quill {

// Buffered writes to a file descriptor; throws std::runtime_error naming `name` on failure, and
// ClosedPipe when the descriptor is a pipe whose reader has gone.
class FdWriter {
public:
    FdWriter(int fd, std::string name);
    FdWriter(const FdWriter&) = delete;
    FdWriter& operator=(const FdWriter&) = delete;
    void write(const void* data, std::size_t size);
    // Overwrites bytes already written (flushes first; the descriptor must be seekable).
    void patch(std::uint64_t offset, const void* data, std::size_t size);
    void flush();
    [[noreturn]] void fail() const;

private:
    int descriptor;
    std::string fileName;
    std::unique_ptr<char[]> buffer;
    std::size_t used = 0;
};

struct RenderOutputFiles {
    double sampleRate = 44100.0;
    int midiFd = -1; // a seekable descriptor, or -1 for no MIDI file
    std::string midiName;
    int listingFd = -1; // any descriptor, or -1 for no listing
    std::string listingName;
    bool csv = false; // the listing as CSV rather than a table
    int wavFd = -1;   // a seekable descriptor, or -1 for no WAV file
    std::string wavName;
    // The WAV's length in frames, known before the render starts: audio past the 4 GiB a RIFF
    // header can state is written as RF64 (which readers of large WAV files take).
    std::int64_t wavFrames = 0;
    bool progress = false; // show progress on standard error
};

// What the outputs saw, for the warnings: how much of the instrument's audio was clipped at
// full scale in the WAV and how loud it got.
struct RenderAudioStats {
    std::int64_t clippedSamples = 0;
    float peak = 0.0f; // largest absolute sample
};

class RenderOutputs : public RenderSink {
public:
    explicit RenderOutputs(RenderOutputFiles files);
    ~RenderOutputs() override;

    void start(const std::string& effectName, std::int32_t channels) override;
    void events(const RenderEvent* events, std::size_t count) override;
    void audio(const float* const* channels, std::int32_t frames) override;
    void progress(std::int64_t done, std::int64_t total) override;

    // Ends every file at `frames` (closing sounding notes, the WAV header) and flushes it.
    void finish(std::int64_t frames);
    const RenderAudioStats& audioStats() const { return stats; }

private:
    void clearProgress();

    RenderOutputFiles outputFiles;
    std::optional<FdWriter> midiWriter, listing;
    std::optional<midi::Type0Writer> midiFile;
    std::vector<RenderEvent> ordered; // one block's events, when they came out of order
    void* wavFile = nullptr;          // SNDFILE*
    std::int32_t wavChannels = 0;
    std::uint64_t wavBytesLeft = 0; // of audio data a plain WAV still holds (RF64: no bound)
    std::vector<float> interleaved;
    RenderAudioStats stats;
    // Progress on standard error.
    std::chrono::steady_clock::time_point started, shown;
    bool progressShown = false;
};

} // namespace quill
