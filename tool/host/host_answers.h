// What quill answers when a plug-in asks its host something: the one policy behind every host
// callback of quill (the Plugin wrapper, the real-time check) and of the benchmarks. Each caller
// keeps its own state and passes what the answers depend on; what to do with the event lists the
// plug-in sends is the caller's hook.
//
// Threads: any thread; the function itself keeps no state.
#pragma once

#include "vst2/vst2.h"

#include <cstddef>
#include <cstdint>

namespace quill {

// The capabilities quill answers yes to (audioMasterCanDo).
inline constexpr const char* kHostCanDo[] = {"sendVstEvents", "sendVstMidiEvent",
                                             "receiveVstEvents", "receiveVstMidiEvent"};
// The longest audioMasterCanDo text read from a plug-in.
inline constexpr std::size_t kHostCanDoLimit = 256;

// What the answers depend on.
struct HostAnswerState {
    // Answer to audioMasterVersion (also to the query `main` makes before the instance exists).
    std::intptr_t versionAnswer = 2400;
    // Answers to audioMasterGetSampleRate and audioMasterGetBlockSize.
    float sampleRate = 44100.0f;
    std::int32_t blockSize = 1024;
    // Inside a processing call: audioMasterGetCurrentProcessLevel answers realtime.
    bool processing = false;
    // Called with every event list of audioMasterProcessEvents (never with null); may be null.
    void (*onEvents)(void* context, const vst::VstEvents& list) = nullptr;
    void* eventsContext = nullptr;
};

// Answers one request of the host callback: version, MIDI wanted, events taken, the sample rate
// and block size, the process level, the capabilities above, vendor "KOVA", product "quill",
// vendor version 1; a neutral 0 to everything else (time, automation, idle, windows, ...).
std::intptr_t answerHostRequest(const HostAnswerState& state, std::int32_t opcode, void* ptr);

} // namespace quill
