/*
 * Resolves which module to load and wraps instance creation and closing.
 */
#include "bench/plugin_loader.h"

#include <cstdlib>

namespace bench {

const char* modulePath() noexcept {
    const char* path = std::getenv("QUILLMONT_PATH");
    // An unset or empty variable falls back to the built-in path.
    return path != nullptr && path[0] != '\0' ? path : QUILLMONT_PATH;
}

Effect* PluginModule::create(audioMasterCallback host) const noexcept {
    if (!ok()) {
        return nullptr;
    }
    Effect* effect = library.entry()(host);
    // A record without the expected magic is treated as a refusal.
    return effect != nullptr && effect->magic == kMagic ? effect : nullptr;
}

bool isModuleLoaded(const char* path) noexcept { return quill::Module::isLoaded(path); }

void closeEffect(Effect* effect) noexcept { dispatch(effect, effClose); }

} // namespace bench
