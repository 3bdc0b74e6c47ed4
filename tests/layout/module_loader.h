// A minimal loader for the built plug-in module: LoadLibrary/GetProcAddress on Windows,
// dlopen/dlsym elsewhere. It knows nothing of the plug-in's own headers: the record is read as raw
// bytes.
#pragma once

#include <cstdint>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace layout {

// The calling convention of the entry point, the record's functions and the host callback:
// cdecl on 32-bit Windows, the platform's only convention elsewhere.
#if defined(_WIN32) && !defined(_WIN64)
#define LAYOUT_CDECL __cdecl
#else
#define LAYOUT_CDECL
#endif

using HostCallback = std::intptr_t(LAYOUT_CDECL*)(void* effect, std::int32_t opcode,
                                                  std::int32_t index, std::intptr_t value,
                                                  void* ptr, float opt);
using EntryProc = void*(LAYOUT_CDECL*)(HostCallback host);
using DispatcherProc = std::intptr_t(LAYOUT_CDECL*)(void* effect, std::int32_t opcode,
                                                    std::int32_t index, std::intptr_t value,
                                                    void* ptr, float opt);
using ProcessProc = void(LAYOUT_CDECL*)(void* effect, float** inputs, float** outputs,
                                        std::int32_t sampleFrames);
using SetParameterProc = void(LAYOUT_CDECL*)(void* effect, std::int32_t index, float value);
using GetParameterProc = float(LAYOUT_CDECL*)(void* effect, std::int32_t index);

class Module {
public:
    explicit Module(const std::string& path) {
#if defined(_WIN32)
        std::string native = path;
        for (char& c : native) {
            if (c == '/') {
                c = '\\';
            }
        }
        library = LoadLibraryA(native.c_str());
        if (library == nullptr) {
            failure = "LoadLibrary failed with error " + std::to_string(GetLastError());
        }
#else
        library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            const char* text = dlerror();
            failure = text != nullptr ? text : "dlopen failed";
        }
#endif
    }
    ~Module() {
        if (library != nullptr) {
#if defined(_WIN32)
            FreeLibrary(library);
#else
            dlclose(library);
#endif
        }
    }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    bool loaded() const { return library != nullptr; }
    const std::string& error() const { return failure; }

    // The exported entry of that name, or null.
    EntryProc entry(const char* name) const {
        if (library == nullptr) {
            return nullptr;
        }
#if defined(_WIN32)
        FARPROC symbol = GetProcAddress(library, name);
        return reinterpret_cast<EntryProc>(reinterpret_cast<void*>(symbol));
#else
        return reinterpret_cast<EntryProc>(dlsym(library, name));
#endif
    }

    // Whether code at this address belongs to this module's image.
    bool contains(const void* address) const {
        if (library == nullptr || address == nullptr) {
            return false;
        }
#if defined(_WIN32)
        HMODULE owner = nullptr;
        if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                    GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                static_cast<LPCSTR>(address), &owner)) {
            return false;
        }
        return owner == library;
#else
        Dl_info owner{};
        Dl_info reference{};
        void* anchor = dlsym(library, "VSTPluginMain");
        if (anchor == nullptr || dladdr(anchor, &reference) == 0 || dladdr(address, &owner) == 0) {
            return false;
        }
        return owner.dli_fbase == reference.dli_fbase;
#endif
    }

private:
#if defined(_WIN32)
    HMODULE library = nullptr;
#else
    void* library = nullptr;
#endif
    std::string failure;
};

} // namespace layout
