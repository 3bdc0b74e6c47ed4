// The names of a plug-in's programs, as a host lists them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quill {

// Calls the plug-in's dispatcher: opcode, index, value, ptr.
using DispatchCall = std::function<std::intptr_t(std::int32_t, std::int32_t, std::intptr_t, void*)>;

// The names of programs 0 to count-1: through effGetProgramNameIndexed; when the plug-in does
// not answer that for every program, by selecting each (between effBeginSetProgram and
// effEndSetProgram) and asking effGetProgramName, then selecting the current one again. At most
// kMaxListedPrograms are listed.
std::vector<std::string> programNames(std::int32_t count, const DispatchCall& dispatch);

inline constexpr std::int32_t kMaxListedPrograms = 4096;

} // namespace quill
