// EffectExtended: the second layer of the frame. Answers dispatcher opcodes 25 to 68 with
// overridable operations that carry neutral defaults, hands every other opcode to EffectBase,
// and wraps the host requests 6 to 45.
//
// Its operations are of three kinds, and the line above each says which: an operation the host
// reaches (its opcode and the thread the host calls it from), a request to the host (its
// audioMaster opcode; it runs on the thread that calls it and sends nothing without a
// callback), or a flag setter. They stand in the order of the virtual table, which subclasses
// compiled against the frame rely on, so the kinds are named rather than moved together.
#pragma once

#include "host/effect_base.h"

#include <cstdint>

namespace quill {

// The key record built for an editor's key operations; lives only for that call.
struct EditorKey {
    std::int32_t character;
    std::uint8_t virtualKey;
    std::uint8_t modifiers;
};

inline constexpr std::int32_t kDefaultVstVersion = 2200;

class EffectExtended : public EffectBase {
public:
    EffectExtended(audioMasterCallback audioMaster, std::int32_t numPrograms,
                   std::int32_t numParams) noexcept;
    ~EffectExtended() override;

    // any host thread: opcodes 25 to 68 here, all others to EffectBase's dispatcher
    VstIntPtr dispatcher(std::int32_t opcode, std::int32_t index, VstIntPtr value, void* ptr,
                         float opt) override;

    // hook: no opcode reaches it
    virtual EffectEditor* getEditor();
    // request: audioMasterWantMidi (6); main thread only, when switched on
    virtual void hostWantMidi(std::int32_t filter);
    // request: audioMasterGetTime (7)
    virtual void* hostGetTime(std::int32_t filter);
    // request: audioMasterTempoAt (10)
    virtual VstIntPtr hostTempoAt(std::int32_t position);
    // effProcessEvents (25); audio thread
    virtual VstIntPtr processEvents(VstEvents* events);
    // request: audioMasterGetNumAutomatableParameters (11)
    virtual VstIntPtr hostGetNumAutomatableParameters();
    // request: audioMasterGetParameterQuantization (12)
    virtual VstIntPtr hostGetParameterQuantization();
    // effCanBeAutomated (26); any host thread
    virtual bool canBeAutomated(std::int32_t index);
    // effString2Parameter (27); any host thread
    virtual bool string2Parameter(std::int32_t index, char* text);
    // hook: no opcode reaches it
    virtual float getIndexedFloat(std::int32_t category, std::int32_t index);
    // effGetNumProgramCategories (28); any host thread
    virtual std::int32_t getNumProgramCategories();
    // effGetProgramNameIndexed (29); any host thread
    virtual bool getProgramNameIndexed(std::int32_t category, std::int32_t index, char* text);
    // effCopyProgram (30); any host thread
    virtual bool copyProgram(std::int32_t destination);
    // request: audioMasterIOChanged (13)
    virtual bool hostIOChanged();
    // request: audioMasterNeedIdle (14)
    virtual bool hostNeedIdle();
    // request: audioMasterSizeWindow (15)
    virtual bool hostSizeWindow(std::int32_t width, std::int32_t height);
    // request: audioMasterGetSampleRate (16); answers the rate stored when the answer returns
    virtual float hostGetSampleRate();
    // request: audioMasterGetBlockSize (17); answers the size stored when the answer returns
    virtual std::int32_t hostGetBlockSize();
    // request: audioMasterGetInputLatency (18)
    virtual VstIntPtr hostGetInputLatency();
    // request: audioMasterGetOutputLatency (19)
    virtual VstIntPtr hostGetOutputLatency();
    // request: audioMasterGetPreviousPlug (20); the pin number travels in value
    virtual AEffect* hostGetPreviousPlug(std::int32_t pin);
    // request: audioMasterGetNextPlug (21); the pin number travels in value
    virtual AEffect* hostGetNextPlug(std::int32_t pin);
    // effConnectInput (31); main thread only
    virtual void connectInput(std::int32_t index, bool state);
    // effConnectOutput (32); main thread only
    virtual void connectOutput(std::int32_t index, bool state);
    // effGetInputProperties (33); main thread only
    virtual bool getInputProperties(std::int32_t index, void* properties);
    // effGetOutputProperties (34); main thread only
    virtual bool getOutputProperties(std::int32_t index, void* properties);
    // effGetPlugCategory (35); main thread only
    virtual std::int32_t getPlugCategory();
    // request: audioMasterWillReplaceOrAccumulate (22)
    virtual VstIntPtr hostWillReplaceOrAccumulate();
    // request: audioMasterGetCurrentProcessLevel (23)
    virtual VstIntPtr hostGetCurrentProcessLevel();
    // request: audioMasterGetAutomationState (24)
    virtual VstIntPtr hostGetAutomationState();
    // flag setter: effFlagsExtIsAsync (1024)
    virtual void setExtIsAsync(bool state);
    // flag setter: effFlagsExtHasBuffer (2048)
    virtual void setExtHasBuffer(bool state);
    // effGetCurrentPosition (36); main thread only
    virtual VstIntPtr getCurrentPosition();
    // effGetDestinationBuffer (37); main thread only
    virtual void* getDestinationBuffer();
    // request: audioMasterOfflineRead (26)
    virtual bool hostOfflineRead(void* task, std::int32_t option, bool readSource);
    // request: audioMasterOfflineWrite (27)
    virtual bool hostOfflineWrite(void* task, std::int32_t option);
    // request: audioMasterOfflineStart (25)
    virtual bool hostOfflineStart(void* files, std::int32_t fileCount, std::int32_t newFileCount);
    // request: audioMasterOfflineGetCurrentPass (28)
    virtual std::int32_t hostOfflineGetCurrentPass();
    // request: audioMasterOfflineGetCurrentMetaPass (29)
    virtual std::int32_t hostOfflineGetCurrentMetaPass();
    // effOfflineNotify (38); main thread only
    virtual bool offlineNotify(void* files, std::int32_t count, bool start);
    // effOfflinePrepare (39); main thread only
    virtual bool offlinePrepare(void* tasks, std::int32_t count);
    // effOfflineRun (40); main thread only
    virtual bool offlineRun(void* tasks, std::int32_t count);
    // hook: no opcode reaches it
    virtual std::int32_t getOfflineFirstValue();
    // hook: no opcode reaches it
    virtual std::int32_t getOfflineSecondValue();
    // request: audioMasterSetOutputSampleRate (30)
    virtual void hostSetOutputSampleRate(float rate);
    // request: audioMasterGetSpeakerArrangement (31)
    virtual bool hostGetSpeakerArrangement(void* first, void* second);
    // request: audioMasterGetVendorString (32)
    virtual bool hostGetVendorString(char* text);
    // request: audioMasterGetProductString (33)
    virtual bool hostGetProductString(char* text);
    // request: audioMasterGetVendorVersion (34)
    virtual VstIntPtr hostGetVendorVersion();
    // request: audioMasterVendorSpecific (35)
    virtual VstIntPtr hostVendorSpecific(std::int32_t a, VstIntPtr b, void* p, float f);
    // request: audioMasterCanDo (37)
    virtual std::int32_t hostCanDo(const char* text);
    // flag setter: effFlagsIsSynth (256)
    virtual void setIsSynth(bool state);
    // flag setter: effFlagsNoSoundInStop (512)
    virtual void setNoSoundInStop(bool state);
    // request: audioMasterGetLanguage (38)
    virtual VstIntPtr hostGetLanguage();
    // request: audioMasterOpenWindow (39)
    virtual void* hostOpenWindow(void* window);
    // request: audioMasterCloseWindow (40)
    virtual bool hostCloseWindow(void* window);
    // request: audioMasterGetDirectory (41)
    virtual void* hostGetDirectory();
    // request: audioMasterUpdateDisplay (42)
    virtual bool hostUpdateDisplay();
    // effProcessVarIo (41); main thread only
    virtual bool processVarIo(void* varIo);
    // effSetSpeakerArrangement (42); main thread only
    virtual bool setSpeakerArrangement(void* input, void* output);
    // effSetBlockSizeAndSampleRate (43); main thread only, while switched off
    virtual void setBlockSizeAndSampleRate(std::int32_t size, float rate);
    // effSetBypass (44); main thread only
    virtual bool setBypass(bool state);
    // effGetEffectName (45); main thread only
    virtual bool getEffectName(char* name);
    // effGetErrorText (46); main thread only
    virtual bool getErrorText(char* text);
    // effGetVendorString (47); main thread only
    virtual bool getVendorString(char* text);
    // effGetProductString (48); main thread only
    virtual bool getProductString(char* text);
    // effGetVendorVersion (49); main thread only
    virtual std::int32_t getVendorVersion();
    // effVendorSpecific (50); main thread only
    virtual VstIntPtr vendorSpecific(std::int32_t index, VstIntPtr value, void* ptr, float opt);
    // effCanDo (51); main thread only
    virtual std::int32_t canDo(char* text);
    // effGetIcon (54); main thread only
    virtual void* getIcon();
    // effSetViewPosition (55); main thread only
    virtual bool setViewPosition(std::int32_t x, std::int32_t y);
    // effGetTailSize (52); main thread only
    virtual std::int32_t getTailSize();
    // effIdle (53); main thread only
    virtual std::int32_t idle();
    // effGetParameterProperties (56); any host thread
    virtual bool getParameterProperties(std::int32_t index, void* properties);
    // effKeysRequired (57); main thread only
    virtual bool keysRequired();
    // effGetVstVersion (58); main thread only
    virtual std::int32_t getVstVersion();
    // effGetMidiProgramName (62); main thread only
    virtual std::int32_t getMidiProgramName(std::int32_t channel, void* program);
    // effGetCurrentMidiProgram (63); main thread only
    virtual std::int32_t getCurrentMidiProgram(std::int32_t channel, void* program);
    // effGetMidiProgramCategory (64); main thread only
    virtual std::int32_t getMidiProgramCategory(std::int32_t channel, void* category);
    // effHasMidiProgramsChanged (65); main thread only
    virtual bool hasMidiProgramsChanged(std::int32_t channel);
    // effGetMidiKeyName (66); main thread only
    virtual bool getMidiKeyName(std::int32_t channel, void* keyName);
    // effBeginSetProgram (67); any host thread
    virtual bool beginSetProgram();
    // effEndSetProgram (68); any host thread
    virtual bool endSetProgram();
    // request: audioMasterBeginEdit (43)
    virtual bool hostBeginEdit(std::int32_t index);
    // request: audioMasterEndEdit (44)
    virtual bool hostEndEdit(std::int32_t index);
    // request: audioMasterOpenFileSelector (45)
    virtual bool hostOpenFileSelector(void* select);

    // audio thread: hands an event list to the host; true only when the host answers 1
    bool hostProcessEvents(VstEvents* events) noexcept {
        return callHost(audioMasterProcessEvents, 0, 0, events, 0.0f, 0) == 1;
    }
};

} // namespace quill
