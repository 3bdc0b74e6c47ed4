// An LV2 MIDI generator that sends nothing: one atom output, which each run() leaves as an empty
// sequence, as a generator with nothing to say does. bench/render.sh renders its bundle
// (quill_bench_silent.lv2) to count quill render's own work per block on the LV2 path.
#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/urid/urid.h>

#include <cstdint>
#include <cstring>

namespace {

struct Silent {
    LV2_Atom_Sequence* out = nullptr;
    LV2_URID sequence = 0;
};

Silent g_instance;

LV2_Handle instantiate(const LV2_Descriptor*, double, const char*,
                       const LV2_Feature* const* features) {
    for (; features != nullptr && *features != nullptr; ++features) {
        if (std::strcmp((*features)->URI, LV2_URID__map) == 0) {
            const auto* map = static_cast<const LV2_URID_Map*>((*features)->data);
            g_instance.sequence = map->map(map->handle, LV2_ATOM__Sequence);
        }
    }
    return &g_instance;
}

void connect(LV2_Handle, std::uint32_t, void* data) {
    g_instance.out = static_cast<LV2_Atom_Sequence*>(data);
}

// audio thread
void run(LV2_Handle, std::uint32_t) {
    g_instance.out->atom.type = g_instance.sequence;
    g_instance.out->atom.size = sizeof(LV2_Atom_Sequence_Body);
    g_instance.out->body.unit = 0;
    g_instance.out->body.pad = 0;
}

void nothing(LV2_Handle) {}
const void* noExtension(const char*) { return nullptr; }

const LV2_Descriptor kDescriptor = {
    "urn:quill:bench:silent", instantiate, connect, nothing, run, nothing, nothing, noExtension};

} // namespace

extern "C" __attribute__((visibility("default"))) const LV2_Descriptor*
lv2_descriptor(std::uint32_t index) {
    return index == 0 ? &kDescriptor : nullptr;
}
