// The VST 2 interface as both sides see it: the effect record a host holds, the callback and
// entry-function types, the dispatcher opcodes and host requests, the flag bits, the event
// records and the four-character codes. The plug-in's frame (host/), quill's host library
// (tool/host/), the benchmarks and the test fixture plug-ins all include this one header; the
// layout test (tests/layout) checks the built module's raw bytes without it.
//
// The record's layout is pinned below for 32-bit and 64-bit builds.
#pragma once

#include <cstddef>
#include <cstdint>

// The calling convention of the entry point, the record's functions and the host callback: cdecl
// on 32-bit Windows (where compilers may default to others), the platform's only one elsewhere.
#if defined(_WIN32) && !defined(_WIN64)
#define QUILL_CALL __cdecl
#else
#define QUILL_CALL
#endif

namespace quill::vst {

struct AEffect;

// Pointer-sized integer of the dispatcher's and the callback's `value` and answers, and of the
// record's reserved fields: 32 bits on 32-bit builds, 64 bits on 64-bit builds.
using VstIntPtr = std::intptr_t;

// The host callback: effect, opcode, index, value, ptr, opt. `effect` is null only in the version
// query the entry point makes before an instance exists.
using audioMasterCallback = VstIntPtr(QUILL_CALL*)(AEffect* effect, std::int32_t opcode,
                                                   std::int32_t index, VstIntPtr value, void* ptr,
                                                   float opt);
// The record's five functions.
using DispatcherProc = VstIntPtr(QUILL_CALL*)(AEffect* effect, std::int32_t opcode,
                                              std::int32_t index, VstIntPtr value, void* ptr,
                                              float opt);
using ProcessProc = void(QUILL_CALL*)(AEffect* effect, float** inputs, float** outputs,
                                      std::int32_t sampleFrames);
using SetParameterProc = void(QUILL_CALL*)(AEffect* effect, std::int32_t index, float value);
using GetParameterProc = float(QUILL_CALL*)(AEffect* effect, std::int32_t index);
// The exported entry point (`VSTPluginMain`, or `main` in older plug-ins).
using EntryProc = AEffect*(QUILL_CALL*)(audioMasterCallback audioMaster);

// Packs a four-character code with its first character in the most significant byte.
constexpr std::int32_t fourCharCode(char a, char b, char c, char d) {
    return static_cast<std::int32_t>(
        (static_cast<std::uint32_t>(static_cast<unsigned char>(a)) << 24) |
        (static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 16) |
        (static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 8) |
        static_cast<std::uint32_t>(static_cast<unsigned char>(d)));
}

// AEffect::magic of every record.
inline constexpr std::int32_t kEffectMagic = fourCharCode('V', 's', 't', 'P');

struct AEffect {
    std::int32_t magic;
    DispatcherProc dispatcher;
    ProcessProc process;
    SetParameterProc setParameter;
    GetParameterProc getParameter;
    std::int32_t numPrograms;
    std::int32_t numParams;
    std::int32_t numInputs;
    std::int32_t numOutputs;
    std::int32_t flags;
    VstIntPtr resvd1;
    VstIntPtr resvd2;
    std::int32_t initialDelay;
    std::int32_t realQualities;
    std::int32_t offQualities;
    float ioRatio;
    void* object;
    void* user;
    std::int32_t uniqueID;
    std::int32_t version;
    ProcessProc processReplacing;
    char future[60];
};

// Bits of AEffect::flags.
enum EffectFlags : std::int32_t {
    effFlagsHasEditor = 1,
    effFlagsHasClip = 2,
    effFlagsHasVu = 4,
    effFlagsCanMono = 8,
    effFlagsCanReplacing = 16,
    effFlagsProgramChunks = 32,
    effFlagsIsSynth = 256,
    effFlagsNoSoundInStop = 512,
    effFlagsExtIsAsync = 1024,
    effFlagsExtHasBuffer = 2048,
};

// Each opcode once, with its number: the enumerations and the name lookups below are made from
// these two tables.
// clang-format off
#define QUILL_VST_EFFECT_OPCODES(X)                                                                \
    X(effOpen, 0)                      X(effClose, 1)                                              \
    X(effSetProgram, 2)                X(effGetProgram, 3)                                         \
    X(effSetProgramName, 4)            X(effGetProgramName, 5)                                     \
    X(effGetParamLabel, 6)             X(effGetParamDisplay, 7)                                    \
    X(effGetParamName, 8)              X(effGetVu, 9)                                              \
    X(effSetSampleRate, 10)            X(effSetBlockSize, 11)                                      \
    X(effMainsChanged, 12)             X(effEditGetRect, 13)                                       \
    X(effEditOpen, 14)                 X(effEditClose, 15)                                         \
    X(effEditDraw, 16)                 X(effEditMouse, 17)                                         \
    X(effEditKey, 18)                  X(effEditIdle, 19)                                          \
    X(effEditTop, 20)                  X(effEditSleep, 21)                                         \
    X(effIdentify, 22)                 X(effGetChunk, 23)                                          \
    X(effSetChunk, 24)                 X(effProcessEvents, 25)                                     \
    X(effCanBeAutomated, 26)           X(effString2Parameter, 27)                                  \
    X(effGetNumProgramCategories, 28)  X(effGetProgramNameIndexed, 29)                             \
    X(effCopyProgram, 30)              X(effConnectInput, 31)                                      \
    X(effConnectOutput, 32)            X(effGetInputProperties, 33)                                \
    X(effGetOutputProperties, 34)      X(effGetPlugCategory, 35)                                   \
    X(effGetCurrentPosition, 36)       X(effGetDestinationBuffer, 37)                              \
    X(effOfflineNotify, 38)            X(effOfflinePrepare, 39)                                    \
    X(effOfflineRun, 40)               X(effProcessVarIo, 41)                                      \
    X(effSetSpeakerArrangement, 42)    X(effSetBlockSizeAndSampleRate, 43)                         \
    X(effSetBypass, 44)                X(effGetEffectName, 45)                                     \
    X(effGetErrorText, 46)             X(effGetVendorString, 47)                                   \
    X(effGetProductString, 48)         X(effGetVendorVersion, 49)                                  \
    X(effVendorSpecific, 50)           X(effCanDo, 51)                                             \
    X(effGetTailSize, 52)              X(effIdle, 53)                                              \
    X(effGetIcon, 54)                  X(effSetViewPosition, 55)                                   \
    X(effGetParameterProperties, 56)   X(effKeysRequired, 57)                                      \
    X(effGetVstVersion, 58)            X(effEditKeyDown, 59)                                       \
    X(effEditKeyUp, 60)                X(effSetEditKnobMode, 61)                                   \
    X(effGetMidiProgramName, 62)       X(effGetCurrentMidiProgram, 63)                             \
    X(effGetMidiProgramCategory, 64)   X(effHasMidiProgramsChanged, 65)                            \
    X(effGetMidiKeyName, 66)           X(effBeginSetProgram, 67)                                   \
    X(effEndSetProgram, 68)

#define QUILL_VST_HOST_OPCODES(X)                                                                  \
    X(audioMasterAutomate, 0)                      X(audioMasterVersion, 1)                        \
    X(audioMasterCurrentId, 2)                     X(audioMasterIdle, 3)                           \
    X(audioMasterPinConnected, 4)                  X(audioMasterWantMidi, 6)                       \
    X(audioMasterGetTime, 7)                       X(audioMasterProcessEvents, 8)                  \
    X(audioMasterTempoAt, 10)                      X(audioMasterGetNumAutomatableParameters, 11)   \
    X(audioMasterGetParameterQuantization, 12)     X(audioMasterIOChanged, 13)                     \
    X(audioMasterNeedIdle, 14)                     X(audioMasterSizeWindow, 15)                    \
    X(audioMasterGetSampleRate, 16)                X(audioMasterGetBlockSize, 17)                  \
    X(audioMasterGetInputLatency, 18)              X(audioMasterGetOutputLatency, 19)              \
    X(audioMasterGetPreviousPlug, 20)              X(audioMasterGetNextPlug, 21)                   \
    X(audioMasterWillReplaceOrAccumulate, 22)      X(audioMasterGetCurrentProcessLevel, 23)        \
    X(audioMasterGetAutomationState, 24)           X(audioMasterOfflineStart, 25)                  \
    X(audioMasterOfflineRead, 26)                  X(audioMasterOfflineWrite, 27)                  \
    X(audioMasterOfflineGetCurrentPass, 28)        X(audioMasterOfflineGetCurrentMetaPass, 29)     \
    X(audioMasterSetOutputSampleRate, 30)          X(audioMasterGetSpeakerArrangement, 31)         \
    X(audioMasterGetVendorString, 32)              X(audioMasterGetProductString, 33)              \
    X(audioMasterGetVendorVersion, 34)             X(audioMasterVendorSpecific, 35)                \
    X(audioMasterCanDo, 37)                        X(audioMasterGetLanguage, 38)                   \
    X(audioMasterOpenWindow, 39)                   X(audioMasterCloseWindow, 40)                   \
    X(audioMasterGetDirectory, 41)                 X(audioMasterUpdateDisplay, 42)                 \
    X(audioMasterBeginEdit, 43)                    X(audioMasterEndEdit, 44)                       \
    X(audioMasterOpenFileSelector, 45)
// clang-format on

#define QUILL_VST_ENUMERATOR(name, number) name = (number),
#define QUILL_VST_NAME_CASE(name, number)                                                          \
    case (number):                                                                                 \
        return #name;

// Requests from the host to the plug-in (the dispatcher's opcode).
enum EffectOpcode : std::int32_t { QUILL_VST_EFFECT_OPCODES(QUILL_VST_ENUMERATOR) };

// Requests from the plug-in to the host (the callback's opcode).
enum HostOpcode : std::int32_t { QUILL_VST_HOST_OPCODES(QUILL_VST_ENUMERATOR) };

// The interface's name of a dispatcher opcode ("effOpen"); null for a number without one.
constexpr const char* effectOpcodeName(std::int32_t opcode) {
    switch (opcode) { QUILL_VST_EFFECT_OPCODES(QUILL_VST_NAME_CASE) }
    return nullptr;
}

// The interface's name of a host request ("audioMasterVersion"); null for a number without one.
constexpr const char* hostOpcodeName(std::int32_t opcode) {
    switch (opcode) { QUILL_VST_HOST_OPCODES(QUILL_VST_NAME_CASE) }
    return nullptr;
}

#undef QUILL_VST_ENUMERATOR
#undef QUILL_VST_NAME_CASE

// Plug-in categories (effGetPlugCategory answers).
enum PlugCategory : std::int32_t {
    kPlugCategUnknown = 0,
    kPlugCategEffect = 1,
    kPlugCategSynth = 2,
    kPlugCategAnalysis = 3,
    kPlugCategMastering = 4,
    kPlugCategSpacializer = 5,
    kPlugCategRoomFx = 6,
    kPlugCategSurroundFx = 7,
    kPlugCategRestoration = 8,
    kPlugCategOfflineProcess = 9,
    kPlugCategShell = 10,
    kPlugCategGenerator = 11,
};

// Answers to audioMasterGetCurrentProcessLevel: 1 outside processing (a user thread), 2 inside a
// processing call (the thread that renders audio).
enum ProcessLevel : VstIntPtr {
    kProcessLevelUser = 1,
    kProcessLevelRealtime = 2,
};

// VstEvent::type of a MIDI event.
inline constexpr std::int32_t kVstMidiType = 1;
// VstEvent::byteSize of a MIDI event: the bytes of the record after `type` and `byteSize`.
inline constexpr std::int32_t kVstMidiEventByteSize = 24;

// Any event: the common head, then type-specific bytes up to its byteSize.
struct VstEvent {
    std::int32_t type;
    std::int32_t byteSize;
    std::int32_t deltaFrames;
    std::int32_t flags;
    char data[16];
};

// One MIDI event: 32 bytes on every build. midiData holds the status and data bytes (0 to 255).
struct VstMidiEvent {
    std::int32_t type;     // kVstMidiType
    std::int32_t byteSize; // kVstMidiEventByteSize
    std::int32_t deltaFrames;
    std::int32_t flags;
    std::int32_t noteLength;
    std::int32_t noteOffset;
    unsigned char midiData[4];
    char detune;
    unsigned char noteOffVelocity;
    char reserved1;
    char reserved2;
};

// An event list: `events` holds numEvents entries (at least the two declared), each pointing at
// an event whose head says its type.
struct VstEvents {
    std::int32_t numEvents;
    VstIntPtr reserved;
    VstEvent* events[2];
};

static_assert(sizeof(VstEvent) == 32);
static_assert(sizeof(VstMidiEvent) == 32);
static_assert(offsetof(VstMidiEvent, deltaFrames) == 8);
static_assert(offsetof(VstMidiEvent, midiData) == 24);
static_assert(offsetof(VstMidiEvent, detune) == 28);
static_assert(offsetof(VstMidiEvent, noteOffVelocity) == 29);
static_assert(offsetof(VstMidiEvent, reserved2) == 31);

#if INTPTR_MAX == INT32_MAX
static_assert(sizeof(AEffect) == 144);
static_assert(offsetof(AEffect, magic) == 0);
static_assert(offsetof(AEffect, dispatcher) == 4);
static_assert(offsetof(AEffect, process) == 8);
static_assert(offsetof(AEffect, setParameter) == 12);
static_assert(offsetof(AEffect, getParameter) == 16);
static_assert(offsetof(AEffect, numPrograms) == 20);
static_assert(offsetof(AEffect, numParams) == 24);
static_assert(offsetof(AEffect, numInputs) == 28);
static_assert(offsetof(AEffect, numOutputs) == 32);
static_assert(offsetof(AEffect, flags) == 36);
static_assert(offsetof(AEffect, resvd1) == 40);
static_assert(offsetof(AEffect, resvd2) == 44);
static_assert(offsetof(AEffect, initialDelay) == 48);
static_assert(offsetof(AEffect, realQualities) == 52);
static_assert(offsetof(AEffect, offQualities) == 56);
static_assert(offsetof(AEffect, ioRatio) == 60);
static_assert(offsetof(AEffect, object) == 64);
static_assert(offsetof(AEffect, user) == 68);
static_assert(offsetof(AEffect, uniqueID) == 72);
static_assert(offsetof(AEffect, version) == 76);
static_assert(offsetof(AEffect, processReplacing) == 80);
static_assert(offsetof(AEffect, future) == 84);
static_assert(sizeof(VstEvents) == 16);
static_assert(offsetof(VstEvents, reserved) == 4);
static_assert(offsetof(VstEvents, events) == 8);
#elif INTPTR_MAX == INT64_MAX
static_assert(sizeof(AEffect) == 192);
static_assert(offsetof(AEffect, magic) == 0);
static_assert(offsetof(AEffect, dispatcher) == 8);
static_assert(offsetof(AEffect, process) == 16);
static_assert(offsetof(AEffect, setParameter) == 24);
static_assert(offsetof(AEffect, getParameter) == 32);
static_assert(offsetof(AEffect, numPrograms) == 40);
static_assert(offsetof(AEffect, numParams) == 44);
static_assert(offsetof(AEffect, numInputs) == 48);
static_assert(offsetof(AEffect, numOutputs) == 52);
static_assert(offsetof(AEffect, flags) == 56);
static_assert(offsetof(AEffect, resvd1) == 64);
static_assert(offsetof(AEffect, resvd2) == 72);
static_assert(offsetof(AEffect, initialDelay) == 80);
static_assert(offsetof(AEffect, realQualities) == 84);
static_assert(offsetof(AEffect, offQualities) == 88);
static_assert(offsetof(AEffect, ioRatio) == 92);
static_assert(offsetof(AEffect, object) == 96);
static_assert(offsetof(AEffect, user) == 104);
static_assert(offsetof(AEffect, uniqueID) == 112);
static_assert(offsetof(AEffect, version) == 116);
static_assert(offsetof(AEffect, processReplacing) == 120);
static_assert(offsetof(AEffect, future) == 128);
static_assert(sizeof(VstEvents) == 32);
static_assert(offsetof(VstEvents, reserved) == 8);
static_assert(offsetof(VstEvents, events) == 16);
#else
#error "unsupported pointer width"
#endif

// A few numbers of the tables, so that a slip in one of them cannot go unnoticed.
static_assert(effProcessEvents == 25 && effGetPlugCategory == 35 && effGetEffectName == 45);
static_assert(effCanDo == 51 && effEditKeyDown == 59 && effEndSetProgram == 68);
static_assert(audioMasterWantMidi == 6 && audioMasterOfflineStart == 25);
static_assert(audioMasterVendorSpecific == 35 && audioMasterCanDo == 37);
static_assert(audioMasterOpenFileSelector == 45);

} // namespace quill::vst
