// Standard MIDI File writer (format 0, one track) for events placed at sample positions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quill::midi {

// The variable-length quantity of a delta time: 7 bits a byte, most significant first, the
// high bit set on all bytes but the last. Values above 0x0FFFFFFF do not fit in the four bytes
// a file allows; they throw std::out_of_range. Writes into `out` and answers the length (1-4);
// allocates nothing.
int encodeVlq(std::uint32_t value, std::uint8_t (&out)[4]);
// The same as a vector (for tests and small tools).
std::vector<std::uint8_t> encodeVlq(std::uint32_t value);

// Turns sample positions into ticks. The tempo is fixed at 120 beats per minute (500000 µs a
// quarter note); where the sample rate allows it the division is rate / 2 ticks a quarter, so
// that one tick is exactly one sample. Otherwise the division is 960 and ticks are rounded
// from the absolute position, so rounding never accumulates along the file.
struct TickClock {
    static constexpr std::uint32_t kTempo = 500000; // microseconds per quarter note

    std::uint16_t division = 960; // ticks per quarter note
    double sampleRate = 44100.0;

    static TickClock forSampleRate(double sampleRate);
    // True when one tick is exactly one sample.
    bool sampleExact() const;
    std::int64_t ticksAt(std::int64_t samplePosition) const;
};

// A MIDI message at an absolute sample position.
struct TimedMessage {
    std::int64_t samplePosition = 0;
    std::array<std::uint8_t, 4> bytes{};
};

// Bytes in a channel message with this status (3, or 2 for program change and channel
// pressure); 0 for anything a type 0 track does not take from a plug-in (system messages,
// data bytes in the status place).
int channelMessageLength(std::uint8_t status);

// Where a Type0Writer's bytes go: write() appends, patch() overwrites bytes already written
// at an offset from the start (the track length, once it is known). Both throw on failure.
struct ByteSink {
    std::function<void(const std::uint8_t* data, std::size_t size)> write;
    std::function<void(std::uint64_t offset, const std::uint8_t* data, std::size_t size)> patch;
};

// Writes a type 0 file while the events come: the header and the track's start at once, each
// message as it is added (in the order added; one placed before the previous message is written
// at the previous message's time), and at finish() a note-off for every note still sounding,
// the end of track and then the track length, patched into its place. A silence longer than a
// delta time holds (kLongestDelta ticks, 1.7 hours at 44100 Hz) is bridged by empty text events,
// so a track of any length keeps every event at its exact tick. Memory stays the same however
// long the track: bytes are handed to the sink in chunks of 64 KiB.
class Type0Writer {
public:
    static constexpr std::uint32_t kLongestDelta = 0x0FFFFFFF; // ticks

    Type0Writer(ByteSink sink, double sampleRate, const std::string& trackName);

    // A message at a sample position (before 0: at 0). Messages a type 0 track does not take
    // (system messages) are left out. Answers whether the message was written.
    bool add(std::int64_t samplePosition, const std::uint8_t* bytes);
    // Ends the track at endSample, or at the last message when that is later. Throws
    // std::out_of_range when the track is longer than a file can say (4 GiB).
    void finish(std::int64_t endSample);

private:
    void event(std::int64_t tick, const std::uint8_t* bytes, int length);
    void put(const std::uint8_t* data, std::size_t size);
    void flush();

    ByteSink byteSink;
    TickClock tickClock;
    static constexpr std::size_t kChunk = std::size_t{64} * 1024;
    std::unique_ptr<std::uint8_t[]> buffer = std::make_unique<std::uint8_t[]>(kChunk);
    std::size_t bufferUsed = 0;
    std::uint64_t trackBytes = 0; // written into the track so far (including buffer)
    std::int64_t lastTick = 0;
    // Notes sounding, by channel and key: how many note-ons have not been ended yet.
    std::array<std::array<std::uint32_t, 128>, 16> sounding{};
};

// A whole type 0 file in memory: header, then one track with the track name (when not empty),
// the tempo, the messages in time order (equal times keep their order), a note-off at endSample
// for every note still sounding there, and the end of track. Messages before 0 are placed at
// 0; the track ends at endSample or at the last message, whichever is later.
std::vector<std::uint8_t> writeType0(const std::vector<TimedMessage>& messages,
                                     std::int64_t endSample, double sampleRate,
                                     const std::string& trackName);

} // namespace quill::midi
