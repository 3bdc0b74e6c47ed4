/*
 * Turns a plug-in name given by a user into a file path, and explains failure when no file
 * matches. Search directories come from LXVST_PATH and VST_PATH, then fixed system places, then
 * ~/.vst, then the tool's own directories. Each directory and its immediate subdirectories are
 * tried first for an exact file name and then for a name that matches ignoring case and usual
 * suffixes. When nothing matches, the file names seen are ranked by edit distance to suggest close
 * names. defaultPlugin searches the same directories, tool directories first, for one fixed file
 * name.
 */
#include "tool/host/plugin_path.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace quill {

namespace {

// Splits a colon-separated list and drops empty pieces: "a::b:" yields "a" and "b", and the final
// pass with start equal to the size handles a trailing piece.
void appendPathList(std::vector<std::string>& dirs, const char* list) {
    if (list == nullptr) {
        return;
    }
    std::string all(list);
    std::size_t start = 0;
    while (start <= all.size()) {
        std::size_t end = all.find(':', start);
        if (end == std::string::npos) {
            end = all.size();
        }
        if (end > start) {
            dirs.push_back(all.substr(start, end - start));
        }
        start = end + 1;
    }
}

bool isRegularFile(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

std::string joinLines(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) {
        out += "\n  " + item;
    }
    return out;
}

// A search directory and its immediate subdirectories, the subdirectories in name order.
std::vector<fs::path> placesIn(const std::string& dir) {
    // The directory itself always comes first, even if it cannot be read; an iteration error ends
    // the scan quietly with what was found so far.
    std::vector<fs::path> places{fs::path(dir)};
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_directory(ec)) {
            places.push_back(it->path());
        }
    }
    // Only the subdirectories are sorted, so the top directory keeps its first place.
    std::sort(places.begin() + 1, places.end());
    return places;
}

// The regular files of one place, in name order.
std::vector<fs::path> filesIn(const fs::path& place) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(place, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec)) {
            files.push_back(it->path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Levenshtein distance kept in one row; `diagonal` holds the previous row's value at j-1. For
// "kars" and "kars2" the answer is 1.
std::size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] =
                std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

} // namespace

// Lower-cases, drops ".so", then at most one of "-vst", "_vst" or ".vst": "Kars-vst.so" becomes
// "kars". A key that is only the suffix, such as "-vst", is kept whole.
std::string pluginNameKey(const std::string& fileName) {
    std::string key;
    key.reserve(fileName.size());
    for (const char c : fileName) {
        key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (key.ends_with(".so")) {
        key.resize(key.size() - 3);
    }
    for (const char* suffix : {"-vst", "_vst", ".vst"}) {
        if (key.ends_with(suffix) && key.size() > 4) {
            key.resize(key.size() - 4);
            break;
        }
    }
    return key;
}

std::vector<std::string> quillPluginDirs() {
    // The executable's directory plus lib/vst and lib/lxvst beside its parent.
    const fs::path here = executableDir();
    return {here.string(), (here.parent_path() / "lib/vst").string(),
            (here.parent_path() / "lib/lxvst").string()};
}

std::vector<std::string> pluginSearchDirs() {
    std::vector<std::string> dirs;
    appendPathList(dirs, std::getenv("LXVST_PATH"));
    appendPathList(dirs, std::getenv("VST_PATH"));
    for (const char* dir :
         {"/usr/local/lib64/lxvst", "/usr/local/lib/lxvst", "/usr/lib64/lxvst", "/usr/lib/lxvst",
          "/usr/local/lib64/linux_vst", "/usr/local/lib/linux_vst", "/usr/lib64/linux_vst",
          "/usr/lib/linux_vst", "/usr/lib/vst", "/usr/local/lib/vst"}) {
        dirs.emplace_back(dir);
    }
    // An unset or empty HOME adds nothing rather than a root-relative "/.vst".
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        dirs.push_back(std::string(home) + "/.vst");
    }
    // Last, quill's own places: a build's plug-in is found by name as without one.
    for (const std::string& dir : quillPluginDirs()) {
        // Only the tool's own directories are de-duplicated; repeats among the environment and
        // fixed entries stay in the list.
        if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) {
            dirs.push_back(dir);
        }
    }
    return dirs;
}

std::optional<std::string> lookupPlugin(const std::string& name,
                                        std::vector<std::string>* fileNames) {
    // Any name with a slash is taken as a path and returned without checking that it exists.
    if (name.find('/') != std::string::npos) {
        return name;
    }
    std::vector<std::string> exact{name};
    if (!name.ends_with(".so")) {
        exact.push_back(name + ".so");
    }

    const std::vector<std::string> dirs = pluginSearchDirs();
    for (const std::string& dir : dirs) {
        for (const fs::path& place : placesIn(dir)) {
            for (const std::string& file : exact) {
                if (isRegularFile(place / file)) {
                    return (place / file).string();
                }
            }
        }
    }
    // The current directory is tried only after every search place, and the answer gets "./" so it
    // still contains a slash.
    for (const std::string& file : exact) {
        if (isRegularFile(file)) {
            return "./" + file;
        }
    }

    // No file of exactly that name: match ignoring letter case and the usual suffixes, so
    // that "kars" finds Kars-vst.so. Failing that, hand back the names seen.
    const std::string key = pluginNameKey(name);
    for (const std::string& dir : dirs) {
        for (const fs::path& place : placesIn(dir)) {
            for (const fs::path& file : filesIn(place)) {
                const std::string fileName = file.filename().string();
                if (pluginNameKey(fileName) == key) {
                    return file.string();
                }
                // Only names seen before a match are gathered, in search order, and a name found
                // in several places appears more than once.
                if (fileNames != nullptr) {
                    fileNames->push_back(fileName);
                }
            }
        }
    }
    return std::nullopt;
}

std::string notFoundMessage(const std::string& name, const std::vector<std::string>& candidates,
                            const std::vector<std::string>& dirs) {
    const std::string key = pluginNameKey(name);
    std::vector<std::pair<std::size_t, std::string>> near;
    near.reserve(candidates.size());
    for (const std::string& candidate : candidates) {
        near.emplace_back(editDistance(key, pluginNameKey(candidate)), candidate);
    }
    std::stable_sort(near.begin(), near.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> closest;
    for (const auto& [distance, candidate] : near) {
        // At most five names are kept, each within max(3, half the key length): for key "kars" the
        // limit is 3. The stable sort keeps search order among equal distances.
        if (closest.size() == 5 || distance > std::max<std::size_t>(3, key.size() / 2)) {
            break;
        }
        if (std::find(closest.begin(), closest.end(), candidate) == closest.end()) {
            closest.push_back(candidate);
        }
    }
    std::string message = "plug-in '" + name + "' not found; ";
    if (!closest.empty()) {
        message += "the closest names are:" + joinLines(closest) + "\n";
    }
    return message +
           "looked in (with subdirectories) and in the current directory:" + joinLines(dirs);
}

std::string resolvePlugin(const std::string& name) {
    if (name.empty()) {
        throw std::runtime_error("empty plug-in name");
    }
    std::vector<std::string> seen;
    if (std::optional<std::string> found = lookupPlugin(name, &seen)) {
        return *found;
    }
    // The directory list is computed again, so the message shows the same places the search used.
    throw std::runtime_error(notFoundMessage(name, seen, pluginSearchDirs()));
}

std::string executableDir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        // Without /proc/self/exe the current directory stands in.
        return ".";
    }
    return exe.parent_path().string();
}

std::string defaultPlugin() {
    const std::string file = "quillmont.so";
    std::vector<std::string> tried;
    // The tool's own directories come before the search path, so a build's own library wins over
    // an installed one; only top-level directories are tried, not their subdirectories.
    for (const std::vector<std::string>& dirs : {quillPluginDirs(), pluginSearchDirs()}) {
        for (const std::string& dir : dirs) {
            const std::string candidate = (fs::path(dir) / file).string();
            if (std::find(tried.begin(), tried.end(), candidate) == tried.end()) {
                tried.push_back(candidate);
            }
        }
    }
    for (const std::string& candidate : tried) {
        if (isRegularFile(candidate)) {
            return candidate;
        }
    }
    throw std::runtime_error("no PLUGIN given and " + file +
                             " was not found; looked for:" + joinLines(tried));
}

} // namespace quill
