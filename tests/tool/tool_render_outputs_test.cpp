// The WAV file of a render: plain RIFF as long as its sizes fit the header's 32 bits, RF64
// past that, chosen from the render's length before the first sample is written. The length
// decides, not the data, so a few frames show which header a render of any length gets; that a
// real file past 4 GiB reads back at its full length through libsndfile and sox is checked by
// hand (see docs/quill.md).
#include "tool/render/render_outputs.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The frames of 16-bit audio a plain WAV holds: its RIFF size counts the data and 36 bytes.
constexpr std::int64_t kWavBytes = 0xFFFFFFFFll - 36;

struct WavCase {
    std::int64_t frames; // the render's length, as told at the start
    std::int32_t channels;
    const char* head; // the file's first four bytes
};

TEST(RenderOutputsWav, PastWhatARiffHeaderStatesTheFileIsRf64) {
    const WavCase cases[] = {
        {44100, 1, "RIFF"},
        {kWavBytes / 2, 1, "RIFF"},         // the last whole frame that fits
        {kWavBytes / 2 + 1, 1, "RF64"},     // one more
        {48800LL * 44100, 1, "RF64"},       // 13.6 hours of mono at 44100 Hz
        {kWavBytes / 64 + 1, 32, "RF64"},   // many channels reach it sooner
        {std::int64_t{1} << 40, 2, "RF64"}, // the longest render quill takes
    };
    const std::string path =
        ::testing::TempDir() + "/quill-render-outputs-" + std::to_string(::getpid()) + ".wav";
    for (const WavCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.frames) + " frames of " + std::to_string(c.channels));
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        {
            quill::RenderOutputFiles files;
            files.wavFd = fd;
            files.wavName = path;
            files.wavFrames = c.frames;
            quill::RenderOutputs outputs(files);
            outputs.start("test", c.channels);
            std::vector<float> samples(100, 0.25f);
            std::vector<const float*> channels(static_cast<std::size_t>(c.channels),
                                               samples.data());
            outputs.audio(channels.data(), 100);
            outputs.finish(100);
        }
        ::close(fd);
        std::ifstream in(path, std::ios::binary);
        char head[4] = {};
        in.read(head, 4);
        EXPECT_EQ(std::string(head, 4), c.head);
        SF_INFO info{};
        SNDFILE* wav = sf_open(path.c_str(), SFM_READ, &info);
        ASSERT_NE(wav, nullptr) << sf_strerror(nullptr);
        EXPECT_EQ(info.frames, 100);
        EXPECT_EQ(info.channels, c.channels);
        std::vector<short> first(static_cast<std::size_t>(c.channels));
        EXPECT_EQ(sf_readf_short(wav, first.data(), 1), 1);
        EXPECT_EQ(first.back(), 8192); // 0.25 of full scale
        sf_close(wav);
    }
    std::filesystem::remove(path);
}

} // namespace
