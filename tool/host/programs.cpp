/*
 * Lists a plug-in's program names through a dispatcher the caller passes in. It first asks for
 * each name by index. If any index gets no answer, it selects the programs one by one instead and
 * then selects the current program again.
 */
#include "tool/host/programs.h"

#include "vst2/vst2.h"

#include <algorithm>
#include <cstring>

namespace quill {

namespace {

std::string nameIn(const char* buffer, std::size_t size) {
    return std::string(buffer, strnlen(buffer, size));
}

} // namespace

std::vector<std::string> programNames(std::int32_t count, const DispatchCall& dispatch) {
    // A negative count lists nothing, and a count above kMaxListedPrograms is cut to that many.
    count = std::clamp<std::int32_t>(count, 0, kMaxListedPrograms);
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(count));
    char buffer[512] = {};
    for (std::int32_t i = 0; i < count; ++i) {
        std::memset(buffer, 0, sizeof buffer);
        // A zero answer for any index drops the names gathered so far, so the fallback below
        // starts from an empty list.
        if (dispatch(vst::effGetProgramNameIndexed, i, -1, buffer) == 0) {
            names.clear();
            break;
        }
        // The last byte is forced to NUL, so a name that fills all 512 bytes still ends inside the
        // buffer.
        buffer[sizeof buffer - 1] = '\0';
        names.push_back(nameIn(buffer, sizeof buffer));
    }
    // This is also true for a count of 0, which returns an empty list without touching the
    // program.
    if (static_cast<std::int32_t>(names.size()) == count) {
        return names;
    }
    const std::intptr_t current = dispatch(vst::effGetProgram, 0, 0, nullptr);
    const auto select = [&](std::intptr_t program) {
        dispatch(vst::effBeginSetProgram, 0, 0, nullptr);
        dispatch(vst::effSetProgram, 0, program, nullptr);
        dispatch(vst::effEndSetProgram, 0, 0, nullptr);
    };
    for (std::int32_t i = 0; i < count; ++i) {
        select(i);
        std::memset(buffer, 0, sizeof buffer);
        dispatch(vst::effGetProgramName, 0, 0, buffer);
        buffer[sizeof buffer - 1] = '\0';
        names.push_back(nameIn(buffer, sizeof buffer));
    }
    select(current);
    return names;
}

} // namespace quill
