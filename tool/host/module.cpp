/*
 * Loads a shared library through the platform loader, finds its VST entry point, and unloads it
 * when the owning Module is destroyed or assigned over. Load failure is recorded as text in
 * loadError instead of being thrown, so a Module can exist unloaded. Moves hand the handle over
 * and null it in the source, so only one object closes a given handle, and release() drops the
 * handle without closing it. fileProblem and isLoaded inspect a path without loading the library.
 */
#include "tool/host/module.h"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace quill {

namespace {

// The platform's library loader. openLibrary answers null and says why when the file cannot be
// loaded.
#if defined(_WIN32)
void* openLibrary(const std::string& path, std::string& why) {
    std::string native = path;
    std::replace(native.begin(), native.end(), '/', '\\');
    // A headless host must not wait on a dialog box about a file that cannot be opened.
    DWORD oldMode = 0;
    ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &oldMode);
    HMODULE library = ::LoadLibraryA(native.c_str());
    // The error code is read before SetThreadErrorMode restores the old mode, because that call
    // may overwrite the thread's last error.
    const DWORD error = ::GetLastError();
    ::SetThreadErrorMode(oldMode, nullptr);
    if (library == nullptr) {
        char text[256] = {};
        const DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                         nullptr, error, 0, text, sizeof text, nullptr);
        why = n > 0 ? std::string(text, n) : "error " + std::to_string(error);
        // Trailing CR, LF and spaces are trimmed from the system text, so the reason reads as one
        // line inside a longer message.
        while (!why.empty() && (why.back() == '\n' || why.back() == '\r' || why.back() == ' ')) {
            why.pop_back();
        }
    }
    return reinterpret_cast<void*>(library);
}
void* findSymbol(void* library, const char* name) {
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
}
void closeLibrary(void* library) { ::FreeLibrary(static_cast<HMODULE>(library)); }
bool libraryLoaded(const std::string& path) {
    std::string native = path;
    std::replace(native.begin(), native.end(), '/', '\\');
    return ::GetModuleHandleA(native.c_str()) != nullptr;
}
#else
void* openLibrary(const std::string& path, std::string& why) {
    ::dlerror();
    // The dlerror call just above clears any earlier error, so the text read after a failure
    // belongs to this dlopen.
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* text = ::dlerror();
        why = text != nullptr ? text : "unknown reason";
    }
    return library;
}
void* findSymbol(void* library, const char* name) {
    ::dlerror();
    void* symbol = ::dlsym(library, name);
    // A symbol's address may itself be null, so success is judged by dlerror rather than by the
    // pointer.
    return ::dlerror() == nullptr ? symbol : nullptr;
}
void closeLibrary(void* library) { ::dlclose(library); }
bool libraryLoaded(const std::string& path) {
    // RTLD_NOLOAD returns a handle only for a library already loaded, and that handle raises its
    // reference count, so it is closed again at once.
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) {
        return false;
    }
    ::dlclose(library);
    return true;
}
#endif

} // namespace

Module::Module(const std::string& path) {
    library = openLibrary(path, loadError);
    if (library == nullptr) {
        return;
    }
    // Hosts look for VSTPluginMain first and fall back to main.
    for (const char* name : {"VSTPluginMain", "main"}) {
        if (void* symbol = findSymbol(library, name); symbol != nullptr) {
            entryPoint = reinterpret_cast<vst::EntryProc>(symbol);
            entrySymbolName = name;
            break;
        }
    }
}

Module::Module(Module&& other) noexcept
    : library(std::exchange(other.library, nullptr)),
      entryPoint(std::exchange(other.entryPoint, nullptr)),
      entrySymbolName(std::move(other.entrySymbolName)), loadError(std::move(other.loadError)) {}

Module& Module::operator=(Module&& other) noexcept {
    if (this != &other) {
        // Self-assignment is skipped, so a Module never closes the handle it is about to keep.
        unload();
        library = std::exchange(other.library, nullptr);
        entryPoint = std::exchange(other.entryPoint, nullptr);
        entrySymbolName = std::move(other.entrySymbolName);
        loadError = std::move(other.loadError);
    }
    return *this;
}

Module::~Module() { unload(); }

void Module::unload() {
    if (library != nullptr) {
        closeLibrary(library);
        library = nullptr;
    }
}

bool Module::isLoaded(const std::string& path) { return libraryLoaded(path); }

std::string fileProblem(const std::string& path) {
    struct stat st {};
    // When stat fails, errno's text is returned, for example "No such file or directory". An empty
    // answer means the path is a regular file.
    if (::stat(path.c_str(), &st) != 0) {
        return std::strerror(errno);
    }
    if (S_ISDIR(st.st_mode)) {
        return "is a directory, not a plug-in file";
    }
    if (!S_ISREG(st.st_mode)) {
        return "is not a regular file";
    }
    return {};
}

} // namespace quill
