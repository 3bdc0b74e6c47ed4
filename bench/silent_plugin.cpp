// A VST 2 module that does nothing: no outputs, no events, a processing call that returns at
// once. bench/render.sh renders it to count quill render's own work per block.
#include "vst2/vst2.h"

#include <cstring>

using namespace quill::vst;

namespace {

AEffect g_record{};

std::intptr_t QUILL_CALL dispatch(AEffect*, std::int32_t opcode, std::int32_t, std::intptr_t,
                                  void* ptr, float) {
    if (opcode == effGetEffectName) {
        std::strcpy(static_cast<char*>(ptr), "Silent");
        return 1;
    }
    return 0;
}

void QUILL_CALL process(AEffect*, float**, float**, std::int32_t) {}
void QUILL_CALL setParameter(AEffect*, std::int32_t, float) {}
float QUILL_CALL getParameter(AEffect*, std::int32_t) { return 0.0f; }

} // namespace

extern "C" __attribute__((visibility("default"))) AEffect* VSTPluginMain(audioMasterCallback) {
    g_record.magic = kEffectMagic;
    g_record.dispatcher = dispatch;
    g_record.process = process;
    g_record.processReplacing = process;
    g_record.setParameter = setParameter;
    g_record.getParameter = getParameter;
    g_record.flags = effFlagsCanReplacing;
    g_record.ioRatio = 1.0f;
    return &g_record;
}
