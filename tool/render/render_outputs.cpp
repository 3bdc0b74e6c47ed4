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

constexpr std::size_t kBuffer = std::size_t{64} * 1024;

} // namespace

FdWriter::FdWriter(int fd, std::string name)
    : fd_(fd), name_(std::move(name)), buffer_(std::make_unique<char[]>(kBuffer)) {}

void FdWriter::fail() const {
    throw std::runtime_error("cannot write " + name_ + ": " + std::strerror(errno));
}

void FdWriter::write(const void* data, std::size_t size) {
    if (used_ + size > kBuffer) {
        flush();
    }
    if (size > kBuffer) {
        const char* p = static_cast<const char*>(data);
        while (size > 0) {
            const ssize_t n = ::write(fd_, p, size);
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
    std::memcpy(buffer_.get() + used_, data, size);
    used_ += size;
}

void FdWriter::flush() {
    std::size_t done = 0;
    while (done < used_) {
        const ssize_t n = ::write(fd_, buffer_.get() + done, used_ - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            fail();
        }
        done += static_cast<std::size_t>(n);
    }
    used_ = 0;
}

void FdWriter::patch(std::uint64_t offset, const void* data, std::size_t size) {
    flush();
    if (::pwrite(fd_, data, size, static_cast<off_t>(offset)) != static_cast<ssize_t>(size)) {
        fail();
    }
}

RenderOutputs::RenderOutputs(RenderOutputFiles files) : files_(std::move(files)) {
    if (files_.midiFd >= 0) {
        midiWriter_.emplace(files_.midiFd, files_.midiName);
    }
    if (files_.listingFd >= 0) {
        listing_.emplace(files_.listingFd, files_.listingName);
    }
    started_ = std::chrono::steady_clock::now();
}

RenderOutputs::~RenderOutputs() {
    clearProgress();
    if (wav_ != nullptr) {
        sf_close(static_cast<SNDFILE*>(wav_));
    }
}

void RenderOutputs::start(const std::string& effectName, std::int32_t channels) {
    if (midiWriter_) {
        FdWriter& w = *midiWriter_;
        midi_.emplace(midi::ByteSink{[&w](const std::uint8_t* d, std::size_t n) { w.write(d, n); },
                                     [&w](std::uint64_t offset, const std::uint8_t* d,
                                          std::size_t n) { w.patch(offset, d, n); }},
                      files_.sampleRate, effectName);
    }
    if (listing_) {
        const char* head = files_.csv
                               ? "time_s,sample,block,offset,status,key,velocity\n"
                               : "    time_s     sample   block  offset  status  key  velocity\n";
        listing_->write(head, std::strlen(head));
    }
    if (files_.wavFd >= 0 && channels > 0) {
        SF_INFO info{};
        info.samplerate = static_cast<int>(std::lround(files_.sampleRate));
        info.channels = channels;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* wav = sf_open_fd(files_.wavFd, SFM_WRITE, &info, SF_FALSE);
        if (wav == nullptr) {
            throw std::runtime_error("cannot write " + files_.wavName + ": " +
                                     sf_strerror(nullptr));
        }
        // 16-bit PCM plays everywhere; samples beyond full scale are clipped, not wrapped.
        sf_command(wav, SFC_SET_CLIPPING, nullptr, SF_TRUE);
        wav_ = wav;
        channels_ = channels;
    }
}

void RenderOutputs::events(const RenderEvent* events, std::size_t count) {
    if (listing_) {
        char line[160];
        for (std::size_t i = 0; i < count; ++i) {
            const RenderEvent& e = events[i];
            const double t = static_cast<double>(e.position) / files_.sampleRate;
            char block[24] = "-";
            if (e.block >= 0) {
                std::snprintf(block, sizeof block, "%" PRId64, e.block + 1);
            }
            const int n =
                files_.csv
                    ? std::snprintf(line, sizeof line, "%.6f,%" PRId64 ",%s,%d,%u,%u,%u\n", t,
                                    e.position, block, e.offset, e.midi[0], e.midi[1], e.midi[2])
                    : std::snprintf(line, sizeof line,
                                    "%10.6f %10" PRId64 " %7s %7d    0x%02X  %3u  %8u\n", t,
                                    e.position, block, e.offset, e.midi[0], e.midi[1], e.midi[2]);
            listing_->write(line, static_cast<std::size_t>(std::clamp(n, 0, 159)));
        }
    }
    if (midi_) {
        // A block's events go into the file in time order; they nearly always come that way.
        const auto byPosition = [](const RenderEvent& a, const RenderEvent& b) {
            return a.position < b.position;
        };
        if (std::is_sorted(events, events + count, byPosition)) {
            for (std::size_t i = 0; i < count; ++i) {
                midi_->add(events[i].position, events[i].midi);
            }
        } else {
            ordered_.assign(events, events + count);
            std::stable_sort(ordered_.begin(), ordered_.end(), byPosition);
            for (const RenderEvent& e : ordered_) {
                midi_->add(e.position, e.midi);
            }
        }
    }
}

void RenderOutputs::audio(const float* const* channels, std::int32_t frames) {
    if (wav_ == nullptr || frames <= 0) {
        return;
    }
    const auto n = static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels_);
    if (interleaved_.size() < n) {
        interleaved_.resize(n);
    }
    std::int64_t clipped = 0;
    float peak = stats_.peak;
    for (std::int32_t c = 0; c < channels_; ++c) {
        const float* in = channels[c];
        for (std::int32_t f = 0; f < frames; ++f) {
            const float x = in[f];
            const float a = std::fabs(x);
            peak = std::max(peak, a);
            clipped += a > 1.0f ? 1 : 0;
            interleaved_[static_cast<std::size_t>(f) * static_cast<std::size_t>(channels_) +
                         static_cast<std::size_t>(c)] = x;
        }
    }
    stats_.peak = peak;
    stats_.clippedSamples += clipped;
    auto* wav = static_cast<SNDFILE*>(wav_);
    if (sf_writef_float(wav, interleaved_.data(), frames) != frames) {
        throw std::runtime_error("cannot write " + files_.wavName + ": " + sf_strerror(wav));
    }
}

void RenderOutputs::progress(std::int64_t done, std::int64_t total) {
    // Looked at every 64 blocks: the clock is dearer than a block of a light plug-in.
    if (!files_.progress || (++progressCalls_ & 63u) != 0) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - started_ < std::chrono::seconds(1) ||
        (progressShown_ && now - shown_ < std::chrono::milliseconds(100))) {
        return;
    }
    shown_ = now;
    progressShown_ = true;
    const double percent =
        total > 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(total) : 100.0;
    std::fprintf(stderr, "\rquill: rendering %.1f of %.1f s (%3.0f%%)",
                 static_cast<double>(done) / files_.sampleRate,
                 static_cast<double>(total) / files_.sampleRate, percent);
    std::fflush(stderr);
}

void RenderOutputs::clearProgress() {
    if (progressShown_) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        progressShown_ = false;
    }
}

void RenderOutputs::finish(std::int64_t frames) {
    clearProgress();
    if (midi_) {
        midi_->finish(frames);
    }
    if (listing_) {
        listing_->flush();
    }
    if (wav_ != nullptr) {
        auto* wav = static_cast<SNDFILE*>(wav_);
        wav_ = nullptr;
        sf_write_sync(wav);
        const int error = sf_error(wav);
        if (sf_close(wav) != 0 || error != 0) {
            throw std::runtime_error("cannot write " + files_.wavName + ": " +
                                     sf_error_number(error));
        }
    }
}

} // namespace quill
