// The hooks around a plug-in's own work (PluginCallHooks), as the format wrappers use them:
// PluginCall around each call into the plug-in's processing, HostWork in each host function the
// plug-in may call from there. Without hooks both cost a load and a branch.
#pragma once

#include "tool/host/hosted_plugin.h"

namespace quill::detail {

extern PluginCallHooks g_callHooks;
// True while hooks are set: the one load a processing call pays without them.
extern bool g_hooked;
// True while this thread is inside a plug-in's processing with the hooks entered.
extern thread_local bool t_insidePlugin;

// Calls f() (the call into the plug-in's processing) between the hooks, when they are set.
template <class F>
inline void pluginCall(F&& f) {
    if (g_hooked) [[unlikely]] {
        t_insidePlugin = true;
        g_callHooks.enter();
        f();
        g_callHooks.leave();
        t_insidePlugin = false;
    } else {
        f();
    }
}

class HostWork {
public:
    HostWork() : wasInside(t_insidePlugin) {
        if (wasInside) {
            g_callHooks.leave();
            t_insidePlugin = false;
        }
    }
    ~HostWork() {
        if (wasInside) {
            t_insidePlugin = true;
            g_callHooks.enter();
        }
    }
    HostWork(const HostWork&) = delete;
    HostWork& operator=(const HostWork&) = delete;

private:
    bool wasInside;
};

} // namespace quill::detail
