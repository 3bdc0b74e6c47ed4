/*
 * Answers each request a plug-in makes through its host callback, using only the caller's
 * HostAnswerState and the request's pointer. Two local helpers write the fixed vendor and product
 * texts into the plug-in's buffer and match a capability question against kHostCanDo.
 */
#include "tool/host/host_answers.h"

#include <cstring>
#include <string_view>

namespace quill {

namespace {

void copyText(void* ptr, const char* text) {
    if (ptr != nullptr) {
        std::strcpy(static_cast<char*>(ptr), text); // short texts; hosts give 64 bytes or more
    }
}

bool hostCanDo(const void* ptr) {
    if (ptr == nullptr) {
        return false;
    }
    const char* text = static_cast<const char*>(ptr);
    std::size_t length = 0;
    // The scan stops at kHostCanDoLimit, so a text with no terminator is read for at most 256
    // bytes; a text cut off there matches none of the names.
    while (length < kHostCanDoLimit && text[length] != '\0') {
        ++length;
    }
    const std::string_view asked(text, length);
    for (const char* can : kHostCanDo) {
        if (asked == can) {
            return true;
        }
    }
    return false;
}

} // namespace

std::intptr_t answerHostRequest(const HostAnswerState& state, std::int32_t opcode, void* ptr) {
    switch (opcode) {
    case vst::audioMasterVersion:
        return state.versionAnswer;
    case vst::audioMasterWantMidi:
        return 1;
    case vst::audioMasterProcessEvents:
        // The list is handed on only when both the pointer and the hook are set, but the request
        // is answered 1 either way.
        if (ptr != nullptr && state.onEvents != nullptr) {
            state.onEvents(state.eventsContext, *static_cast<const vst::VstEvents*>(ptr));
        }
        return 1;
    case vst::audioMasterGetSampleRate:
        // The float rate is truncated to an integer: 44100.0f answers 44100, and 48000.7f answers
        // 48000.
        return static_cast<std::intptr_t>(state.sampleRate);
    case vst::audioMasterGetBlockSize:
        return state.blockSize;
    case vst::audioMasterGetCurrentProcessLevel:
        return state.processing ? vst::kProcessLevelRealtime : vst::kProcessLevelUser;
    case vst::audioMasterCanDo:
        return hostCanDo(ptr) ? 1 : 0;
    case vst::audioMasterGetVendorString:
        copyText(ptr, "KOVA");
        return 1;
    case vst::audioMasterGetProductString:
        copyText(ptr, "quill");
        return 1;
    case vst::audioMasterGetVendorVersion:
        return 1;
    default:
        return 0; // GetTime, Automate, Idle, ... : nothing to offer, a neutral answer
    }
}

} // namespace quill
