// Test doubles for the frame: an effect that records which operation ran with which arguments, an
// editor that records its calls, and a host callback that records every request it receives.
#pragma once

#include "host/effect_extended.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace quill::test {

// --- Formatting of recorded calls -------------------------------------------------------------

inline std::string formatArg(bool value) { return value ? "true" : "false"; }

// %g keeps six significant digits and drops trailing zeros, so 44100 reads "44100", 22050.5 reads
// "22050.5" and 1e9 reads "1e+09"; the cast to double is exact.
inline std::string formatArg(float value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
    return text;
}

// Pointers, and any char* text passed to call(), are written as a hex address or "null": a char*
// takes this overload rather than the bool one, so names and labels are recorded by address, never
// by content.
inline std::string formatArg(const void* address) {
    if (address == nullptr) {
        return "null";
    }
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(address)));
    return text;
}

// Every integer type except bool is widened to long long; the pointer-sized value and 32-bit
// arguments both land here, while bool goes to the "true"/"false" overload.
template <class T>
requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)std::string formatArg(T value) {
    return std::to_string(static_cast<long long>(value));
}

// "name(arg, arg, ...)": how a recorded operation appears in the journal.
template <class... Args>
std::string call(const char* name, Args... args) {
    // The fold adds ", " before each argument except the first, so call("setParameter", 2, 0.5f)
    // gives "setParameter(2, 0.5)" and call("open") gives "open()".
    std::string text = name;
    text += '(';
    // Marked maybe_unused because with no arguments the fold is empty and the flag is never read.
    [[maybe_unused]] bool first = true;
    ((text += (first ? "" : ", ") + formatArg(args), first = false), ...);
    text += ')';
    return text;
}

// --- The journal shared by the recording effect, editor and host -------------------------------

struct HostCall {
    // The six arguments recordingHost received, kept as sent; operationsBefore lets a test tell
    // which effect operations came before the request.
    AEffect* effect;
    std::int32_t opcode;
    std::int32_t index;
    VstIntPtr value;
    void* ptr;
    float opt;
    std::size_t operationsBefore; // journal entries of the effect before this request arrived
};

// Shared record of a test: the effect's and editor's operations as call() texts in order, the host
// requests, and what the host answers.
struct Journal {
    std::vector<std::string> operations;
    std::vector<HostCall> hostCalls;
    // Returned by recordingHost for every request; 0 until a test sets it.
    VstIntPtr hostAnswer = 0;
    // Runs inside the host callback, after the request is recorded.
    std::function<void(AEffect*)> duringHostCall;

    // Assigns a default-built Journal, which also drops a hostAnswer and any duringHostCall hook
    // left by an earlier test.
    void reset() { *this = Journal{}; }
};

// An inline variable, so every test file that includes this header shares this one journal and
// each test must reset it before relying on it.
inline Journal journal;

inline VstIntPtr QUILL_CALL recordingHost(AEffect* effect, std::int32_t opcode, std::int32_t index,
                                          VstIntPtr value, void* ptr, float opt) {
    // The count of effect operations so far is stored with the request, so a test can place the
    // request between operations.
    journal.hostCalls.push_back(
        {effect, opcode, index, value, ptr, opt, journal.operations.size()});
    if (journal.duringHostCall) {
        // Runs after the request is stored, so the hook already sees it in hostCalls and receives
        // the record that asked.
        journal.duringHostCall(effect);
    }
    return journal.hostAnswer;
}

// --- Editor ------------------------------------------------------------------------------------

class RecordingEditor : public EffectEditor {
public:
    // Recorded so that a test can see whether and when the editor was destroyed.
    ~RecordingEditor() override { journal.operations.push_back("~RecordingEditor()"); }
    // Each editor method answers its own distinct number (11, 12, 21, 22, 23), so a test can tell
    // which method's answer reached the caller.
    std::int32_t editGetRect(void* ptr) override {
        journal.operations.push_back(call("editGetRect", ptr));
        return 11;
    }
    std::int32_t editOpen(void* ptr) override {
        journal.operations.push_back(call("editOpen", ptr));
        return 12;
    }
    void editClose() override { journal.operations.push_back(call("editClose")); }
    void editIdle() override { journal.operations.push_back(call("editIdle")); }
    std::int32_t editKeyDown(EditorKey& key) override {
        journal.operations.push_back(
            call("editKeyDown", key.character, key.virtualKey, key.modifiers));
        return 21;
    }
    std::int32_t editKeyUp(EditorKey& key) override {
        journal.operations.push_back(
            call("editKeyUp", key.character, key.virtualKey, key.modifiers));
        return 22;
    }
    std::int32_t setEditKnobMode(std::int32_t mode) override {
        journal.operations.push_back(call("setEditKnobMode", mode));
        return 23;
    }
};

// --- Effects -----------------------------------------------------------------------------------

// The smallest concrete effect: every operation keeps the frame's default.
class PlainEffect : public EffectExtended {
public:
    // Host defaults to null, one program and one parameter; only process is overridden, as a
    // no-op, so every other answer is the frame's.
    explicit PlainEffect(audioMasterCallback host = nullptr, std::int32_t programs = 1,
                         std::int32_t params = 1)
        : EffectExtended(host, programs, params) {}
    void process(float**, float**, std::int32_t) noexcept override {}
};

// Records every operation the dispatcher and the entry functions reach, with its arguments, then
// answers the frame's default, or `forced` when a test sets it (converted to the operation's type).
class RecordingEffect : public EffectExtended {
public:
    // By default wired to recordingHost with 4 programs and 7 parameters, so host requests land in
    // the shared journal.
    explicit RecordingEffect(audioMasterCallback host = recordingHost, std::int32_t programs = 4,
                             std::int32_t params = 7)
        : EffectExtended(host, programs, params) {}
    // Recorded so a test can see when the effect itself is destroyed.
    ~RecordingEffect() override { journal.operations.push_back("~RecordingEffect()"); }

    // When set, replaces the answer of every method routed through answer(), converted to that
    // method's return type; unset, the frame's answer passes through.
    std::optional<std::int64_t> forced;
    // Kept apart from forced so that a fractional level can be forced for getVu.
    std::optional<float> forcedVu;
    // Storage for setParameter and getParameter; only indices 0 to 7 are kept.
    float parameters[8] = {};

    // Writes the frame's protected editor field directly, with no host request and no journal
    // entry.
    void installEditor(EffectEditor* newEditor) { editor = newEditor; }
    // Exposes the protected numPrograms so tests can read the count.
    std::int32_t programCount() const { return numPrograms; }

    // EffectBase
    void setParameter(std::int32_t index, float value) override {
        note(call("setParameter", index, value));
        // Indices outside 0 to 7 are recorded but not stored.
        if (index >= 0 && index < 8) {
            parameters[index] = value;
        }
    }
    float getParameter(std::int32_t index) override {
        note(call("getParameter", index));
        return index >= 0 && index < 8 ? parameters[index] : -1.0f;
    }
    void process(float** inputs, float** outputs, std::int32_t frames) noexcept override {
        // The buffers are recorded by address and nothing is written to them, so output buffers
        // keep what the test put there.
        note(call("process", inputs, outputs, frames));
    }
    void processReplacing(float** inputs, float** outputs, std::int32_t frames) noexcept override {
        note(call("processReplacing", inputs, outputs, frames));
    }
    // open, close, suspend and resume only record; they do not reach the frame's versions.
    void open() override { note(call("open")); }
    void close() override { note(call("close")); }
    std::int32_t getProgram() override {
        note(call("getProgram"));
        // The frame's own answer is computed first and then may be replaced by forced.
        return answer(EffectExtended::getProgram());
    }
    void setProgram(std::int32_t program) override {
        note(call("setProgram", program));
        // Forwarding after recording keeps whatever the frame does with the program, so the double
        // differs from a plain effect only by its journal entry.
        EffectExtended::setProgram(program);
    }
    void setProgramName(char* name) override {
        note(call("setProgramName", name));
        EffectExtended::setProgramName(name);
    }
    void getProgramName(char* name) override {
        note(call("getProgramName", name));
        EffectExtended::getProgramName(name);
    }
    void getParamLabel(std::int32_t index, char* label) override {
        note(call("getParamLabel", index, label));
        EffectExtended::getParamLabel(index, label);
    }
    void getParamDisplay(std::int32_t index, char* display) override {
        note(call("getParamDisplay", index, display));
        EffectExtended::getParamDisplay(index, display);
    }
    void getParamName(std::int32_t index, char* name) override {
        note(call("getParamName", index, name));
        EffectExtended::getParamName(index, name);
    }
    float getVu() override {
        note(call("getVu"));
        return forcedVu ? *forcedVu : EffectExtended::getVu();
    }
    std::int32_t getChunk(void** data, bool isPreset) override {
        // The address of the caller's pointer slot is recorded, not the chunk it receives.
        note(call("getChunk", static_cast<void*>(data), isPreset));
        return answer(EffectExtended::getChunk(data, isPreset));
    }
    std::int32_t setChunk(void* data, std::int32_t size, bool isPreset) override {
        note(call("setChunk", data, size, isPreset));
        return answer(EffectExtended::setChunk(data, size, isPreset));
    }
    void setSampleRate(float rate) override {
        note(call("setSampleRate", rate));
        // Forwarded so the stored rate changes; the setting tests read it back with getSampleRate.
        EffectExtended::setSampleRate(rate);
    }
    void setBlockSize(std::int32_t size) override {
        note(call("setBlockSize", size));
        EffectExtended::setBlockSize(size);
    }
    void suspend() override { note(call("suspend")); }
    void resume() override { note(call("resume")); }

    // EffectExtended
    VstIntPtr processEvents(VstEvents* events) override {
        note(call("processEvents", static_cast<void*>(events)));
        return answer(EffectExtended::processEvents(events));
    }
    bool canBeAutomated(std::int32_t index) override {
        note(call("canBeAutomated", index));
        // Any nonzero forced value makes this answer true whatever the frame says.
        return answer(EffectExtended::canBeAutomated(index));
    }
    bool string2Parameter(std::int32_t index, char* text) override {
        note(call("string2Parameter", index, text));
        return answer(EffectExtended::string2Parameter(index, text));
    }
    std::int32_t getNumProgramCategories() override {
        note(call("getNumProgramCategories"));
        return answer(EffectExtended::getNumProgramCategories());
    }
    bool getProgramNameIndexed(std::int32_t category, std::int32_t index, char* text) override {
        note(call("getProgramNameIndexed", category, index, text));
        return answer(EffectExtended::getProgramNameIndexed(category, index, text));
    }
    bool copyProgram(std::int32_t destination) override {
        note(call("copyProgram", destination));
        return answer(EffectExtended::copyProgram(destination));
    }
    void connectInput(std::int32_t index, bool state) override {
        // connectInput and connectOutput only record and have no answer a test can force.
        note(call("connectInput", index, state));
    }
    void connectOutput(std::int32_t index, bool state) override {
        note(call("connectOutput", index, state));
    }
    bool getInputProperties(std::int32_t index, void* properties) override {
        note(call("getInputProperties", index, properties));
        return answer(EffectExtended::getInputProperties(index, properties));
    }
    bool getOutputProperties(std::int32_t index, void* properties) override {
        note(call("getOutputProperties", index, properties));
        return answer(EffectExtended::getOutputProperties(index, properties));
    }
    std::int32_t getPlugCategory() override {
        note(call("getPlugCategory"));
        return answer(EffectExtended::getPlugCategory());
    }
    VstIntPtr getCurrentPosition() override {
        note(call("getCurrentPosition"));
        return answer(EffectExtended::getCurrentPosition());
    }
    void* getDestinationBuffer() override {
        note(call("getDestinationBuffer"));
        // For pointer answers forced becomes an address, so a test can force any pointer value,
        // null included.
        return answer(EffectExtended::getDestinationBuffer());
    }
    bool offlineNotify(void* files, std::int32_t count, bool start) override {
        note(call("offlineNotify", files, count, start));
        return answer(EffectExtended::offlineNotify(files, count, start));
    }
    bool offlinePrepare(void* tasks, std::int32_t count) override {
        note(call("offlinePrepare", tasks, count));
        return answer(EffectExtended::offlinePrepare(tasks, count));
    }
    bool offlineRun(void* tasks, std::int32_t count) override {
        note(call("offlineRun", tasks, count));
        return answer(EffectExtended::offlineRun(tasks, count));
    }
    bool processVarIo(void* varIo) override {
        note(call("processVarIo", varIo));
        return answer(EffectExtended::processVarIo(varIo));
    }
    bool setSpeakerArrangement(void* input, void* output) override {
        note(call("setSpeakerArrangement", input, output));
        return answer(EffectExtended::setSpeakerArrangement(input, output));
    }
    void setBlockSizeAndSampleRate(std::int32_t size, float rate) override {
        note(call("setBlockSizeAndSampleRate", size, rate));
        // The frame writes block size and rate itself, so this is the only journal entry for the
        // combined opcode.
        EffectExtended::setBlockSizeAndSampleRate(size, rate);
    }
    bool setBypass(bool state) override {
        note(call("setBypass", state));
        return answer(EffectExtended::setBypass(state));
    }
    bool getEffectName(char* name) override {
        note(call("getEffectName", name));
        return answer(EffectExtended::getEffectName(name));
    }
    bool getErrorText(char* text) override {
        note(call("getErrorText", text));
        return answer(EffectExtended::getErrorText(text));
    }
    bool getVendorString(char* text) override {
        note(call("getVendorString", text));
        return answer(EffectExtended::getVendorString(text));
    }
    bool getProductString(char* text) override {
        note(call("getProductString", text));
        return answer(EffectExtended::getProductString(text));
    }
    std::int32_t getVendorVersion() override {
        note(call("getVendorVersion"));
        return answer(EffectExtended::getVendorVersion());
    }
    VstIntPtr vendorSpecific(std::int32_t index, VstIntPtr value, void* ptr, float opt) override {
        // All four arguments of the vendor request are recorded, opt as %g text.
        note(call("vendorSpecific", index, value, ptr, opt));
        return answer(EffectExtended::vendorSpecific(index, value, ptr, opt));
    }
    std::int32_t canDo(char* text) override {
        note(call("canDo", text));
        return answer(EffectExtended::canDo(text));
    }
    void* getIcon() override {
        note(call("getIcon"));
        return answer(EffectExtended::getIcon());
    }
    bool setViewPosition(std::int32_t x, std::int32_t y) override {
        note(call("setViewPosition", x, y));
        return answer(EffectExtended::setViewPosition(x, y));
    }
    std::int32_t getTailSize() override {
        note(call("getTailSize"));
        return answer(EffectExtended::getTailSize());
    }
    std::int32_t idle() override {
        note(call("idle"));
        // As in every forwarding method here, the frame's version still runs even when forced
        // replaces its answer.
        return answer(EffectExtended::idle());
    }
    bool getParameterProperties(std::int32_t index, void* properties) override {
        note(call("getParameterProperties", index, properties));
        return answer(EffectExtended::getParameterProperties(index, properties));
    }
    bool keysRequired() override {
        note(call("keysRequired"));
        return answer(EffectExtended::keysRequired());
    }
    std::int32_t getVstVersion() override {
        note(call("getVstVersion"));
        return answer(EffectExtended::getVstVersion());
    }
    std::int32_t getMidiProgramName(std::int32_t channel, void* program) override {
        note(call("getMidiProgramName", channel, program));
        return answer(EffectExtended::getMidiProgramName(channel, program));
    }
    std::int32_t getCurrentMidiProgram(std::int32_t channel, void* program) override {
        note(call("getCurrentMidiProgram", channel, program));
        return answer(EffectExtended::getCurrentMidiProgram(channel, program));
    }
    std::int32_t getMidiProgramCategory(std::int32_t channel, void* category) override {
        note(call("getMidiProgramCategory", channel, category));
        return answer(EffectExtended::getMidiProgramCategory(channel, category));
    }
    bool hasMidiProgramsChanged(std::int32_t channel) override {
        note(call("hasMidiProgramsChanged", channel));
        return answer(EffectExtended::hasMidiProgramsChanged(channel));
    }
    bool getMidiKeyName(std::int32_t channel, void* keyName) override {
        note(call("getMidiKeyName", channel, keyName));
        return answer(EffectExtended::getMidiKeyName(channel, keyName));
    }
    bool beginSetProgram() override {
        note(call("beginSetProgram"));
        return answer(EffectExtended::beginSetProgram());
    }
    bool endSetProgram() override {
        note(call("endSetProgram"));
        return answer(EffectExtended::endSetProgram());
    }

private:
    // Static because the journal is global, not per effect; every entry goes to the end of
    // operations in call order.
    static void note(std::string entry) { journal.operations.push_back(std::move(entry)); }

    // Converts forced to the caller's return type T, or passes the frame's fallback when nothing
    // is forced.
    template <class T>
    T answer(T fallback) const {
        if (!forced) {
            return fallback;
        }
        if constexpr (std::is_same_v<T, bool>) {
            // Any nonzero forced value is true, so a forced 2 gives true.
            return *forced != 0;
        } else if constexpr (std::is_pointer_v<T>) {
            // Pointers go through intptr_t, so a forced 16 gives the address 0x10.
            return reinterpret_cast<T>(static_cast<std::intptr_t>(*forced));
        } else {
            // Narrower integers keep the low bits under C++20's modular conversion: a forced
            // 0x100000005 gives 5 for a 32-bit answer.
            return static_cast<T>(*forced);
        }
    }
};

} // namespace quill::test
