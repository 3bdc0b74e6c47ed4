// Where quill looks for plug-in files.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quill {

// The directories searched for a plug-in named without a slash, in order: LXVST_PATH, then
// VST_PATH (both colon-separated), the usual Linux VST directories, ~/.vst, then quill's own
// places (quillPluginDirs) not listed before.
std::vector<std::string> pluginSearchDirs();

// Where quill's own plug-in is: beside the running executable (a build), then ../lib/vst and
// ../lib/lxvst from it (an install).
std::vector<std::string> quillPluginDirs();

// A name with a slash is taken as a path. A name without one is looked for in each search
// directory and its immediate subdirectories, as given and with ".so" added, then in the
// current directory; failing that, the first file in the search directories whose
// pluginNameKey equals the name's is taken ("kars" finds Kars-vst.so). Throws
// std::runtime_error naming the closest file names (by edit distance) and the places searched.
std::string resolvePlugin(const std::string& name);

// The same without the error: the VST 2 file a name finds, or nothing; the file names looked at
// are added to `fileNames` (for the closest-names message).
std::optional<std::string> lookupPlugin(const std::string& name,
                                        std::vector<std::string>* fileNames);

// "plug-in 'NAME' not found; the closest names are: ..." over the candidates (up to five, by the
// number of letters that differ from the name, case and the usual endings ignored), then the
// places looked in.
std::string notFoundMessage(const std::string& name, const std::vector<std::string>& candidates,
                            const std::vector<std::string>& dirs);

// A file name as compared by the plug-in lookup: lower case, without ".so" and then without
// one of "-vst", "_vst", ".vst" at its end.
std::string pluginNameKey(const std::string& fileName);

// The Quillmont plug-in: quillmont.so in quill's own places (beside the running executable,
// then ../lib/vst and ../lib/lxvst), then in the search directories. Throws std::runtime_error.
std::string defaultPlugin();

// The directory of the running executable (from /proc/self/exe).
std::string executableDir();

} // namespace quill
