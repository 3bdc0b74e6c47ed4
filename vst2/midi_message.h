// How long a MIDI message is, from its status byte: the one rule behind the event audit of
// quill check, the MIDI file writer and the LV2 front end's MIDI output.
#pragma once

#include <cstdint>

namespace quill {

// Bytes in a message with this status byte, the status included: 3 for note off and on,
// polyphonic pressure, control change, pitch bend and song position; 2 for program change,
// channel pressure, time code quarter frame and song select; 1 for every other system message
// (system exclusive included, whose data does not fit in a short message); 0 for a data byte
// (below 0x80) in the status place.
constexpr int midiMessageLength(std::uint8_t status) {
    if (status < 0x80) {
        return 0;
    }
    switch (status & 0xF0) {
    case 0x80:
    case 0x90:
    case 0xA0:
    case 0xB0:
    case 0xE0:
        return 3;
    case 0xC0:
    case 0xD0:
        return 2;
    default:
        return status == 0xF2 ? 3 : (status == 0xF1 || status == 0xF3) ? 2 : 1;
    }
}

// True for a channel message (0x80 to 0xEF), the kind a type 0 track takes from a plug-in.
constexpr bool isChannelStatus(std::uint8_t status) { return status >= 0x80 && status < 0xF0; }

} // namespace quill
