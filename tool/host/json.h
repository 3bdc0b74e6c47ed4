// Texts as JSON string literals: the one writer behind every JSON output of quill (info, check,
// and the error entries of the command line).
#pragma once

#include <string>

namespace quill {

// A JSON string literal, with quotes. Plug-in texts are 8-bit without a declared encoding: valid
// UTF-8 passes through, anything else is read as Latin-1 (each byte escaped), so the output is
// always valid JSON.
std::string jsonString(const std::string& text);

} // namespace quill
