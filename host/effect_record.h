// The frame's view of the VST 2 interface: the shared declarations (vst2/vst2.h), spoken
// unqualified inside namespace quill, and the four-character codes that are the frame's own.
#pragma once

#include "vst2/vst2.h"

namespace quill {

// The frame and the plug-in use the interface's own names (AEffect, effOpen, ...) unqualified.
using namespace quill::vst;

inline constexpr std::int32_t kDefaultUniqueId = fourCharCode('N', 'o', 'E', 'f');
inline constexpr std::int32_t kIdentifyAnswer = fourCharCode('N', 'v', 'E', 'f');

} // namespace quill
