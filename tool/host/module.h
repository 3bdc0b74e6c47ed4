// A plug-in module loaded the way a host loads it: the platform's library loader (dlopen with
// RTLD_NOW | RTLD_LOCAL; LoadLibrary on Windows) and the entry point, VSTPluginMain first, then
// main. quill's Plugin, its real-time check and the benchmarks all load modules through it.
//
// Threads: any thread; one Module object from one thread at a time.
#pragma once

#include "vst2/vst2.h"

#include <string>

namespace quill {

class Module {
public:
    // Loads the file. loaded() tells whether the loader took it; error() says why not.
    explicit Module(const std::string& path);
    Module(Module&& other) noexcept;
    Module& operator=(Module&& other) noexcept;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    // Unloads the library unless release() was called.
    ~Module();

    bool loaded() const { return library != nullptr; }
    // The loader's reason when loaded() is false.
    const std::string& error() const { return loadError; }
    // The entry point, null when the module exports neither VSTPluginMain nor main.
    vst::EntryProc entry() const { return entryPoint; }
    // "VSTPluginMain" or "main": the name entry() was found under; empty without one.
    const std::string& entrySymbol() const { return entrySymbolName; }

    // Keeps the library loaded for the rest of the process (when a record that cannot be closed
    // may still point into its code).
    void release() { library = nullptr; }

    // True while the module at `path` is loaded in this process (it does not load it).
    static bool isLoaded(const std::string& path);

private:
    void unload();

    void* library = nullptr;
    vst::EntryProc entryPoint = nullptr;
    std::string entrySymbolName;
    std::string loadError;
};

// Why `path` cannot be a plug-in file before any load is tried (it does not exist, is a
// directory, is not a regular file), as a reason for a message; empty when it may be one.
std::string fileProblem(const std::string& path);

} // namespace quill
