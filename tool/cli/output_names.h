// The names of quill render's outputs checked against what each output writes, so that a name
// that says one format never receives another.
#pragma once

#include <string>

namespace quill {

// Throws UsageError when `target`'s extension names another of quill render's formats than the
// one `option` (--out, --csv or --wav) writes, with the name to give it and how to get the format
// the name says.
void checkOutputName(const std::string& option, const std::string& target);

} // namespace quill
