/*
 * Writes what a render makes to files the caller opened: a standard MIDI file, a text or CSV
 * listing of events, and a 16-bit WAV (or RF64) of the instrument's audio, with a progress line on
 * standard error. FdWriter buffers writes to a descriptor in 64 KiB and can overwrite earlier
 * bytes in place; the MIDI file uses this through its ByteSink. RenderOutputs implements
 * RenderSink: start opens the outputs, and events and audio append each block. finish, called
 * after the last block, flushes and closes them. The destructor closes the WAV only if finish did
 * not.
 */
#include "tool/render/render_outputs.h"

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace quill {

namespace {

// Size of each FdWriter's buffer; writes larger than this bypass it.
constexpr std::size_t kBuffer = std::size_t{64} * 1024;

// The most audio data a plain WAV file holds: its RIFF size field (32 bits) counts the data
// and 36 bytes of header.
constexpr std::uint64_t kWavDataLimit = 0xFFFFFFFFull - 36;

} // namespace

FdWriter::FdWriter(int fd, std::string name)
    : descriptor(fd), fileName(std::move(name)), buffer(std::make_unique<char[]>(kBuffer)) {}

void FdWriter::fail() const {
    // errno is read here, so fail must follow the failing call directly. EPIPE becomes ClosedPipe,
    // so a reader closing early can be told apart from a disk error.
    if (errno == EPIPE) {
        throw ClosedPipe(fileName + " was closed by its reader");
    }
    throw std::runtime_error("cannot write " + fileName + ": " + std::strerror(errno));
}

void FdWriter::write(const void* data, std::size_t size) {
    // Flushing first keeps bytes in order: anything buffered reaches the descriptor before this
    // data, whether the data is then buffered or written directly.
    if (used + size > kBuffer) {
        flush();
    }
    // Here the buffer is already empty, since size > kBuffer made used + size overflow it and
    // forced the flush above.
    if (size > kBuffer) {
        const char* p = static_cast<const char*>(data);
        while (size > 0) {
            const ssize_t n = ::write(descriptor, p, size);
            // A write cut short by a signal is retried; a zero count is treated as failure, so the
            // loop cannot spin.
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                fail();
            }
            p += n;
            size -= static_cast<std::size_t>(n);
        }
        return;
    }
    std::memcpy(buffer.get() + used, data, size);
    used += size;
}

void FdWriter::flush() {
    std::size_t done = 0;
    // Loops because write may take only part of the data, as on a pipe.
    while (done < used) {
        const ssize_t n = ::write(descriptor, buffer.get() + done, used - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            fail();
        }
        done += static_cast<std::size_t>(n);
    }
    used = 0;
}

void FdWriter::patch(std::uint64_t offset, const void* data, std::size_t size) {
    // Flushed first so the bytes being overwritten have reached the file. pwrite writes at the
    // offset without moving the descriptor's position, so later appends still go to the end. A
    // short pwrite counts as a failure.
    flush();
    if (::pwrite(descriptor, data, size, static_cast<off_t>(offset)) !=
        static_cast<ssize_t>(size)) {
        fail();
    }
}

RenderOutputs::RenderOutputs(RenderOutputFiles files) : outputFiles(std::move(files)) {
    if (outputFiles.midiFd >= 0) {
        midiWriter.emplace(outputFiles.midiFd, outputFiles.midiName);
    }
    if (outputFiles.listingFd >= 0) {
        listing.emplace(outputFiles.listingFd, outputFiles.listingName);
    }
    // Start time for progress, which stays quiet for the first second.
    started = std::chrono::steady_clock::now();
}

RenderOutputs::~RenderOutputs() {
    // Erases any progress line left behind, for example when the render threw; the WAV is closed
    // here only when finish did not get to it.
    clearProgress();
    if (wavFile != nullptr) {
        sf_close(static_cast<SNDFILE*>(wavFile));
    }
}

void RenderOutputs::start(const std::string& effectName, std::int32_t channels) {
    if (midiWriter) {
        FdWriter& w = *midiWriter;
        // Bytes the MIDI file appends go through write; patch lets it overwrite bytes it wrote
        // earlier, at a file offset.
        midiFile.emplace(
            midi::ByteSink{[&w](const std::uint8_t* d, std::size_t n) { w.write(d, n); },
                           [&w](std::uint64_t offset, const std::uint8_t* d, std::size_t n) {
                               w.patch(offset, d, n);
                           }},
            outputFiles.sampleRate, effectName);
    }
    if (listing) {
        const char* head = outputFiles.csv
                               ? "time_s,sample,block,offset,status,key,velocity\n"
                               : "    time_s     sample   block  offset  status  key  velocity\n";
        listing->write(head, std::strlen(head));
    }
    // A WAV is made only with an output descriptor and an instrument; without an instrument,
    // channels is 0.
    if (outputFiles.wavFd >= 0 && channels > 0) {
        SF_INFO info{};
        info.samplerate = static_cast<int>(std::lround(outputFiles.sampleRate));
        info.channels = channels;
        // Two bytes per 16-bit sample: 10 s of stereo at 44100 Hz is 441000 × 2 × 2 = 1764000
        // bytes, well under the limit, so a plain WAV.
        const std::uint64_t dataBytes =
            static_cast<std::uint64_t>(std::max<std::int64_t>(outputFiles.wavFrames, 0)) *
            static_cast<std::uint64_t>(channels) * 2;
        const bool rf64 = dataBytes > kWavDataLimit;
        info.format = (rf64 ? SF_FORMAT_RF64 : SF_FORMAT_WAV) | SF_FORMAT_PCM_16;
        // RF64 sizes are 64-bit, so its budget is effectively unlimited; a plain WAV may take at
        // most kWavDataLimit bytes in audio().
        wavBytesLeft = rf64 ? UINT64_MAX : kWavDataLimit;
        // SF_FALSE leaves the descriptor open when the file is closed; the caller keeps ownership
        // of it.
        SNDFILE* wav = sf_open_fd(outputFiles.wavFd, SFM_WRITE, &info, SF_FALSE);
        if (wav == nullptr) {
            throw std::runtime_error("cannot write " + outputFiles.wavName + ": " +
                                     sf_strerror(nullptr));
        }
        // 16-bit PCM plays everywhere; samples beyond full scale are clipped, not wrapped.
        sf_command(wav, SFC_SET_CLIPPING, nullptr, SF_TRUE);
        wavFile = wav;
        wavChannels = channels;
    }
}

void RenderOutputs::events(const RenderEvent* events, std::size_t count) {
    if (listing) {
        char line[160];
        for (std::size_t i = 0; i < count; ++i) {
            const RenderEvent& e = events[i];
            // Seconds from the sample position, for example 66150 at 44100 Hz gives 1.500000.
            const double t = static_cast<double>(e.position) / outputFiles.sampleRate;
            // Events sent outside processing have block -1 and show as "-"; the others are shown
            // counting from 1.
            char block[24] = "-";
            if (e.block >= 0) {
                std::snprintf(block, sizeof block, "%" PRId64, e.block + 1);
            }
            const int n =
                outputFiles.csv
                    ? std::snprintf(line, sizeof line, "%.6f,%" PRId64 ",%s,%d,%u,%u,%u\n", t,
                                    e.position, block, e.offset, e.midi[0], e.midi[1], e.midi[2])
                    : std::snprintf(line, sizeof line,
                                    "%10.6f %10" PRId64 " %7s %7d    0x%02X  %3u  %8u\n", t,
                                    e.position, block, e.offset, e.midi[0], e.midi[1], e.midi[2]);
            // snprintf returns the length it wanted, which can exceed what fit in line. Clamping
            // to 159 writes only the characters actually there, and a negative error result writes
            // nothing.
            listing->write(line, static_cast<std::size_t>(std::clamp(n, 0, 159)));
        }
    }
    if (midiFile) {
        // A block's events go into the file in time order; they nearly always come that way.
        const auto byPosition = [](const RenderEvent& a, const RenderEvent& b) {
            return a.position < b.position;
        };
        // The check costs one pass; only out-of-order blocks pay for a copy into the reused
        // ordered vector.
        if (std::is_sorted(events, events + count, byPosition)) {
            for (std::size_t i = 0; i < count; ++i) {
                midiFile->add(events[i].position, events[i].midi);
            }
        } else {
            ordered.assign(events, events + count);
            // stable_sort keeps events at the same position in the order the plug-in sent them,
            // such as a note-off before a note-on at one sample.
            std::stable_sort(ordered.begin(), ordered.end(), byPosition);
            for (const RenderEvent& e : ordered) {
                midiFile->add(e.position, e.midi);
            }
        }
    }
}

void RenderOutputs::audio(const float* const* channels, std::int32_t frames) {
    if (wavFile == nullptr || frames <= 0) {
        return;
    }
    const auto n = static_cast<std::size_t>(frames) * static_cast<std::size_t>(wavChannels);
    if (interleaved.size() < n) {
        interleaved.resize(n);
    }
    std::int64_t clipped = 0;
    // Peak and the clipped count carry over from block to block in stats.
    float peak = stats.peak;
    for (std::int32_t c = 0; c < wavChannels; ++c) {
        const float* in = channels[c];
        for (std::int32_t f = 0; f < frames; ++f) {
            const float x = in[f];
            const float a = std::fabs(x);
            peak = std::max(peak, a);
            // Samples beyond ±1.0 are counted here; the 16-bit conversion then clips them.
            clipped += a > 1.0f ? 1 : 0;
            // Planar input becomes frame-major: with 2 channels, frame 3 of channel 1 lands at 3 ×
            // 2 + 1 = 7.
            interleaved[static_cast<std::size_t>(f) * static_cast<std::size_t>(wavChannels) +
                        static_cast<std::size_t>(c)] = x;
        }
    }
    stats.peak = peak;
    stats.clippedSamples += clipped;
    auto* wav = static_cast<SNDFILE*>(wavFile);
    // More than the length given at the start would wrap a plain WAV's sizes: refused, never
    // written as a file that reads as shorter than it is.
    const std::uint64_t bytes = static_cast<std::uint64_t>(n) * 2;
    // Checked before writing, so a plain WAV never holds more than the limit; a stereo block of
    // 1024 frames needs 4096 bytes of what is left.
    if (bytes > wavBytesLeft) {
        throw std::runtime_error("cannot write " + outputFiles.wavName +
                                 ": the audio is longer than a WAV file can hold (4 GiB)");
    }
    wavBytesLeft -= bytes;
    if (sf_writef_float(wav, interleaved.data(), frames) != frames) {
        throw std::runtime_error("cannot write " + outputFiles.wavName + ": " + sf_strerror(wav));
    }
}

void RenderOutputs::progress(std::int64_t done, std::int64_t total) {
    // The render calls this every 64 blocks or so: the clock is dearer than a block of a light
    // plug-in.
    if (!outputFiles.progress) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    // Nothing is shown in the first second, so short renders print no progress; after that, at
    // most one update every 100 ms.
    if (now - started < std::chrono::seconds(1) ||
        (progressShown && now - shown < std::chrono::milliseconds(100))) {
        return;
    }
    shown = now;
    progressShown = true;
    // With a total of 0 this shows 100% rather than dividing by zero.
    const double percent =
        total > 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(total) : 100.0;
    // The carriage return sends the cursor to the start of the line, so each update overwrites the
    // last.
    std::fprintf(stderr, "\rquill: rendering %.1f of %.1f s (%3.0f%%)",
                 static_cast<double>(done) / outputFiles.sampleRate,
                 static_cast<double>(total) / outputFiles.sampleRate, percent);
    std::fflush(stderr);
}

void RenderOutputs::clearProgress() {
    if (progressShown) {
        // Carriage return, then the ANSI erase-to-end-of-line sequence, removes the progress text
        // so later messages start on a clean line.
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        progressShown = false;
    }
}

void RenderOutputs::finish(std::int64_t frames) {
    // Cleared first so any message after finish starts on a clean line.
    clearProgress();
    if (midiFile) {
        midiFile->finish(frames);
    }
    if (listing) {
        listing->flush();
    }
    if (wavFile != nullptr) {
        auto* wav = static_cast<SNDFILE*>(wavFile);
        // Cleared before closing so the destructor cannot close the handle again, even if this
        // throws.
        wavFile = nullptr;
        sf_write_sync(wav);
        // The error is read before sf_close, because the handle cannot be asked after it is
        // closed.
        const int error = sf_error(wav);
        if (sf_close(wav) != 0 || error != 0) {
            throw std::runtime_error("cannot write " + outputFiles.wavName + ": " +
                                     sf_error_number(error));
        }
    }
}

} // namespace quill
