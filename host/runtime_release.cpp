// Linked into each plug-in module (the VST 2 module and the LV2 bundle's), never into a program.

// Any standard header tells which C++ runtime this is (__GLIBCXX__).
#include <cstddef>

#if defined(QUILL_STATIC_CXX_RUNTIME) && defined(__GLIBCXX__)
// The C++ runtime is linked into this module and keeps an emergency exception pool that it never
// frees. Hosts load and unload the module many times (scanners do it on every scan): hand the
// pool back when the module is unloaded, so that each unload leaves nothing allocated.
namespace __gnu_cxx {
// The runtime's own name for the release of its pools.
void __freeres(); // NOLINT(bugprone-reserved-identifier)
} // namespace __gnu_cxx
__attribute__((destructor)) static void releaseRuntimeMemory() { __gnu_cxx::__freeres(); }
#endif
