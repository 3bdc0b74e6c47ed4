/*
 * Writes a format 0 Standard MIDI File as messages arrive, handing bytes to a ByteSink instead of
 * holding the whole file. The Type0Writer constructor writes the header and a track start whose
 * length is zero. add() turns a channel message's sample position into ticks for event(), which
 * encodes the delta, and put() gathers bytes into a 64 KiB buffer that flush() passes to the sink.
 * finish() must come last: it closes sounding notes, ends the track, flushes and patches the real
 * length in, so the sink must allow overwriting. writeType0 drives this with a sink backed by a
 * vector.
 */
#include "tool/render/midi_file.h"

#include "vst2/midi_message.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace quill::midi {

namespace {

// 4 bytes of "MThd", 4 of chunk length, 6 of format, track count and division, and 4 of "MTrk"
// make 18.
constexpr std::uint64_t kTrackLengthOffset = 18; // after "MThd", its 10 bytes and "MTrk"

} // namespace

int encodeVlq(std::uint32_t value, std::uint8_t (&out)[4]) {
    if (value > 0x0FFFFFFFu) {
        throw std::out_of_range("MIDI delta time " + std::to_string(value) +
                                " is longer than a file can hold (0x0FFFFFFF ticks)");
    }
    // n starts at 1 and grows once for each further 7 bits: 0x0FFFFFFF shifts to 0x1FFFFF, 0x3FFF,
    // 0x7F and then 0, so n is 4.
    int n = 1;
    for (std::uint32_t rest = value >> 7; rest != 0; rest >>= 7) {
        ++n;
    }
    // Bytes are filled from the last backwards, with the shift growing by 7, and only the last
    // byte lacks the high bit; 0x0FFFFFFF comes out as 0xFF 0xFF 0xFF 0x7F.
    for (int i = n - 1, shift = 0; i >= 0; --i, shift += 7) {
        out[i] = static_cast<std::uint8_t>(((value >> shift) & 0x7Fu) | (i == n - 1 ? 0u : 0x80u));
    }
    return n;
}

std::vector<std::uint8_t> encodeVlq(std::uint32_t value) {
    std::uint8_t bytes[4];
    const int n = encodeVlq(value, bytes);
    return std::vector<std::uint8_t>(bytes, bytes + n);
}

TickClock TickClock::forSampleRate(double sampleRate) {
    TickClock clock;
    clock.sampleRate = sampleRate;
    // Ticks per second at 120 bpm are 2 * division.
    if (sampleRate >= 2.0 && sampleRate <= 65534.0 && std::floor(sampleRate) == sampleRate &&
        static_cast<std::int64_t>(sampleRate) % 2 == 0) {
        clock.division = static_cast<std::uint16_t>(static_cast<std::int64_t>(sampleRate) / 2);
    } else {
        clock.division = 960;
    }
    return clock;
}

bool TickClock::sampleExact() const { return 2.0 * division == sampleRate; }

std::int64_t TickClock::ticksAt(std::int64_t samplePosition) const {
    if (sampleExact()) {
        return samplePosition;
    }
    // From the absolute position each time: no error carries from one event to the next.
    return std::llround(static_cast<double>(samplePosition) * 2.0 * division / sampleRate);
}

int channelMessageLength(std::uint8_t status) {
    // Anything that is not a channel status gives 0, which add() takes as a message to leave out.
    return isChannelStatus(status) ? midiMessageLength(status) : 0;
}

Type0Writer::Type0Writer(ByteSink sink, double sampleRate, const std::string& trackName)
    : byteSink(std::move(sink)), tickClock(TickClock::forSampleRate(sampleRate)) {
    // The header and track start go straight to the sink, not through put(), so trackBytes counts
    // only the track's own bytes, which is what the patched length must hold.
    const std::uint8_t head[22] = {'M',
                                   'T',
                                   'h',
                                   'd',
                                   0,
                                   0,
                                   0,
                                   6,
                                   0,
                                   0, // format 0
                                   0,
                                   1, // one track
                                   static_cast<std::uint8_t>(tickClock.division >> 8),
                                   static_cast<std::uint8_t>(tickClock.division),
                                   'M',
                                   'T',
                                   'r',
                                   'k',
                                   0,
                                   0,
                                   0,
                                   0}; // track length, patched at the end
    byteSink.write(head, sizeof head);
    // The name's meta status goes through event() at tick 0, and its length and text go through
    // put(), so all of them count toward trackBytes.
    if (!trackName.empty()) {
        const std::uint8_t meta[2] = {0xFF, 0x03};
        event(0, meta, 2);
        std::uint8_t length[4];
        put(length,
            static_cast<std::size_t>(encodeVlq(
                static_cast<std::uint32_t>(std::min<std::size_t>(trackName.size(), 0x0FFFFFFF)),
                length)));
        put(reinterpret_cast<const std::uint8_t*>(trackName.data()), trackName.size());
    }
    const std::uint32_t tempo = TickClock::kTempo;
    // The tempo event carries its own length byte, 0x03, which makes six bytes, the most event()
    // copies.
    const std::uint8_t tempoEvent[6] = {0xFF,
                                        0x51,
                                        0x03,
                                        static_cast<std::uint8_t>(tempo >> 16),
                                        static_cast<std::uint8_t>(tempo >> 8),
                                        static_cast<std::uint8_t>(tempo)};
    event(0, tempoEvent, 6);
}

void Type0Writer::put(const std::uint8_t* data, std::size_t size) {
    // A piece that does not fit in what is left of the buffer flushes it first, so bytes reach the
    // sink in order. With 65530 bytes buffered, a 10-byte piece first sends those 65530 bytes on.
    if (bufferUsed + size > kChunk) {
        flush();
    }
    if (size > kChunk) {
        byteSink.write(data, size);
    } else {
        std::memcpy(buffer.get() + bufferUsed, data, size);
        bufferUsed += size;
    }
    trackBytes += size;
}

void Type0Writer::flush() {
    if (bufferUsed > 0) {
        byteSink.write(buffer.get(), bufferUsed);
    }
    bufferUsed = 0;
}

void Type0Writer::event(std::int64_t tick, const std::uint8_t* bytes, int length) {
    tick = std::max(tick, lastTick);
    // A gap longer than a delta time holds is bridged by empty text events, each the longest
    // delta after the one before.
    while (tick - lastTick > kLongestDelta) {
        std::uint8_t longest[4];
        const int n = encodeVlq(kLongestDelta, longest);
        const std::uint8_t emptyText[3] = {0xFF, 0x01, 0x00};
        put(longest, static_cast<std::size_t>(n));
        put(emptyText, sizeof emptyText);
        lastTick += kLongestDelta;
    }
    std::uint8_t delta[4];
    const int n = encodeVlq(static_cast<std::uint32_t>(tick - lastTick), delta);
    // Up to four delta bytes plus six event bytes; clamping length to 0-6 keeps the copy inside
    // out.
    std::uint8_t out[4 + 6];
    std::memcpy(out, delta, static_cast<std::size_t>(n));
    const auto size = static_cast<std::size_t>(std::clamp(length, 0, 6));
    std::memcpy(out + n, bytes, size);
    put(out, static_cast<std::size_t>(n) + size);
    lastTick = tick;
}

bool Type0Writer::add(std::int64_t samplePosition, const std::uint8_t* bytes) {
    // bytes must have three readable entries, since the second data byte is read even for two-byte
    // messages, though only length bytes are written.
    const std::uint8_t status = bytes[0];
    const int length = channelMessageLength(status);
    if (length == 0) {
        return false;
    }
    const std::int64_t tick = tickClock.ticksAt(std::max<std::int64_t>(samplePosition, 0));
    const std::uint8_t data1 = bytes[1] & 0x7F;
    const std::uint8_t data2 = bytes[2] & 0x7F;
    const std::uint8_t message[3] = {status, data1, data2};
    event(tick, message, length);

    // Only note-ons raise a count, and only note-offs or velocity-0 note-ons lower it; a stray off
    // never takes a count below zero.
    std::uint32_t& count = sounding[status & 0x0F][data1];
    const std::uint8_t kind = status & 0xF0;
    if (kind == 0x90 && data2 > 0) {
        ++count;
    } else if ((kind == 0x80 || (kind == 0x90 && data2 == 0)) && count > 0) {
        --count;
    }
    return true;
}

void Type0Writer::finish(std::int64_t endSample) {
    const std::int64_t endTick =
        std::max(tickClock.ticksAt(std::max<std::int64_t>(endSample, 0)), lastTick);
    for (int channel = 0; channel < 16; ++channel) {
        for (int key = 0; key < 128; ++key) {
            // One note-off per unmatched note-on, in channel then key order, all at the end tick
            // with velocity 0.
            for (std::uint32_t i = 0;
                 i < sounding[static_cast<std::size_t>(channel)][static_cast<std::size_t>(key)];
                 ++i) {
                const std::uint8_t off[3] = {static_cast<std::uint8_t>(0x80 | channel),
                                             static_cast<std::uint8_t>(key), 0};
                event(endTick, off, 3);
            }
        }
    }
    const std::uint8_t end[3] = {0xFF, 0x2F, 0x00};
    event(endTick, end, 3);
    // Flushing first puts every track byte in the sink before the size check and the patch; the
    // chunk's 32-bit length field is why 4 GiB is the limit.
    flush();
    if (trackBytes > 0xFFFFFFFFu) {
        throw std::out_of_range("the MIDI track is longer than a file can hold (4 GiB)");
    }
    const auto length = static_cast<std::uint32_t>(trackBytes);
    const std::uint8_t bytes[4] = {
        static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
        static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    byteSink.patch(kTrackLengthOffset, bytes, 4);
}

std::vector<std::uint8_t> writeType0(const std::vector<TimedMessage>& messages,
                                     std::int64_t endSample, double sampleRate,
                                     const std::string& trackName) {
    std::vector<std::uint8_t> file;
    // The lambdas capture file by reference. write appends, and patch overwrites bytes already
    // appended; the placeholder length at offset 18 is always in place, since the constructor
    // writes it.
    ByteSink sink{[&](const std::uint8_t* data, std::size_t size) {
                      file.insert(file.end(), data, data + size);
                  },
                  [&](std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
                      std::copy(data, data + size,
                                file.begin() + static_cast<std::ptrdiff_t>(offset));
                  }};
    Type0Writer writer(std::move(sink), sampleRate, trackName);
    // Input already in order is added as it stands, with no copy or sort; otherwise a stable sort
    // keeps messages at one position in their given order.
    const bool inOrder = std::is_sorted(messages.begin(), messages.end(),
                                        [](const TimedMessage& a, const TimedMessage& b) {
                                            return a.samplePosition < b.samplePosition;
                                        });
    if (inOrder) {
        for (const TimedMessage& m : messages) {
            writer.add(m.samplePosition, m.bytes.data());
        }
    } else {
        std::vector<TimedMessage> sorted = messages;
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const TimedMessage& a, const TimedMessage& b) {
                             return a.samplePosition < b.samplePosition;
                         });
        for (const TimedMessage& m : sorted) {
            writer.add(m.samplePosition, m.bytes.data());
        }
    }
    writer.finish(endSample);
    return file;
}

} // namespace quill::midi
