/*
 * Holds the format-independent side of the plug-in layer: the process-wide call hooks, the format
 * names, and three entry points that branch on the format to open an instance, find a plug-in from
 * what the user wrote, and list the files it is read from. The LV2 branches exist only when
 * QUILL_HAVE_LV2 is set. Without it, an LV2 reference fails to open and lookups try VST 2 forms
 * alone.
 */
#include "tool/host/hosted_plugin.h"

#include "tool/host/plugin_call.h"
#include "tool/host/plugin_path.h"
#include "tool/host/vst2_plugin.h"

#if QUILL_HAVE_LV2
#include "tool/host/lv2_plugin.h"
#endif

#include <stdexcept>

namespace quill {

namespace detail {
PluginCallHooks g_callHooks;
bool g_hooked = false;
thread_local bool t_insidePlugin = false;
} // namespace detail

void setPluginCallHooks(const PluginCallHooks& hooks) {
    detail::g_callHooks = hooks;
    // Hooks count as set only when both are non-null, so a pair with one missing is treated as no
    // hooks at all.
    detail::g_hooked = hooks.enter != nullptr && hooks.leave != nullptr;
}
const PluginCallHooks& pluginCallHooks() { return detail::g_callHooks; }

const char* formatName(PluginFormat format) {
    return format == PluginFormat::Lv2 ? "LV2" : "VST 2";
}

const char* formatKey(PluginFormat format) { return format == PluginFormat::Lv2 ? "lv2" : "vst2"; }

std::string PluginRef::text() const {
    if (format == PluginFormat::Vst2) {
        return path;
    }
    // An LV2 plug-in found over the search folders has an empty path and shows as its URI alone;
    // one named by its bundle shows as BUNDLE#URI, e.g. "/x/a.lv2#urn:p".
    return path.empty() ? uri : path + "#" + uri;
}

std::unique_ptr<HostedPlugin> openPlugin(const PluginRef& ref, const HostSetup& setup) {
    if (ref.format == PluginFormat::Lv2) {
#if QUILL_HAVE_LV2
        return openLv2(ref, setup);
#else
        throw std::runtime_error(ref.text() + ": this quill was built without LV2 (lilv)");
#endif
    }
    return std::make_unique<Vst2Plugin>(ref, setup);
}

PluginRef findPlugin(const std::string& name) {
    if (name.empty()) {
        throw std::runtime_error("empty plug-in name");
    }
#if QUILL_HAVE_LV2
    // A bundle folder, BUNDLE#URI or a URI.
    if (std::optional<PluginRef> lv2 = lv2FindByPath(name)) {
        return *lv2;
    }
#endif
    // A file, or a VST 2 name; then an LV2 name.
    std::vector<std::string> seen;
    if (std::optional<std::string> path = lookupPlugin(name, &seen)) {
        return PluginRef{PluginFormat::Vst2, *path, {}};
    }
    std::vector<std::string> dirs = pluginSearchDirs();
#if QUILL_HAVE_LV2
    if (std::optional<PluginRef> lv2 = lv2FindByName(name, &seen)) {
        return *lv2;
    }
    // Each LV2 folder is listed after the VST 2 search folders, marked " (LV2)" so the message
    // tells the two kinds apart.
    for (const std::string& dir : lv2LookupDirs()) {
        dirs.push_back(dir + " (LV2)");
    }
#endif
    throw std::runtime_error(notFoundMessage(name, seen, dirs));
}

std::vector<std::string> pluginFiles(const PluginRef& ref) {
#if QUILL_HAVE_LV2
    if (ref.format == PluginFormat::Lv2) {
        Lv2Description d = describeLv2(ref);
        // The shared library goes first, ahead of the bundle's data files.
        d.dataFiles.insert(d.dataFiles.begin(), d.library);
        return d.dataFiles;
    }
#endif
    return {ref.path};
}

} // namespace quill
