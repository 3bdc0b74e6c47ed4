# lilv for the target's architecture (liblilv-dev and lv2-dev): quill's LV2 host and the LV2 test
# suites use it. Sets QUILL_LILV_USABLE when a program with it compiles and links for the target,
# and the imported target PkgConfig::QUILL_LILV, visible in every directory. A 32-bit build on a
# 64-bit machine finds the machine's lilv through pkg-config, which does not link with -m32: there
# QUILL_LILV_USABLE stays false.
include_guard(GLOBAL)

find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
    pkg_check_modules(QUILL_LILV IMPORTED_TARGET GLOBAL lilv-0)
endif()
if(TARGET PkgConfig::QUILL_LILV)
    include(CheckCXXSourceCompiles)
    set(CMAKE_REQUIRED_LIBRARIES PkgConfig::QUILL_LILV)
    check_cxx_source_compiles("#include <lilv/lilv.h>
#include <lv2/worker/worker.h>
int main() { lilv_world_free(lilv_world_new()); }" QUILL_LILV_USABLE)
    unset(CMAKE_REQUIRED_LIBRARIES)
endif()
