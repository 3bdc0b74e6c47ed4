#include "tool/cli/output_names.h"

#include "tool/cli/exit_codes.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

namespace quill {

namespace {

// The formats quill render writes, by the extensions that name them.
struct OutputFormat {
    const char* option;
    const char* what;      // what the option writes
    const char* says;      // what a name with one of the extensions says it holds
    const char* extension; // the one a name for it takes
    std::vector<const char*> extensions;
    const char* comesFrom; // how to get this format instead
};

const std::vector<OutputFormat>& outputFormats() {
    static const std::vector<OutputFormat> formats = {
        {"--out",
         "a Standard MIDI File",
         "MIDI",
         ".mid",
         {".mid", ".midi", ".smf"},
         "a MIDI file comes from --out FILE.mid"},
        {"--wav",
         "WAV audio",
         "WAV",
         ".wav",
         {".wav", ".wave"},
         "audio comes from --through SYNTH --wav FILE.wav"},
        {"--csv",
         "the events as CSV text",
         "CSV",
         ".csv",
         {".csv"},
         "the CSV listing comes from --csv FILE.csv"},
    };
    return formats;
}

} // namespace

// An output named for another format is refused: --out x.wav would write MIDI into x.wav.
// Other extensions, none and "-" pass.
void checkOutputName(const std::string& option, const std::string& target) {
    std::string extension = std::filesystem::path(target).extension().string();
    for (char& c : extension) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    const auto& formats = outputFormats();
    const auto own = std::find_if(formats.begin(), formats.end(),
                                  [&](const OutputFormat& f) { return option == f.option; });
    const auto other = std::find_if(formats.begin(), formats.end(), [&](const OutputFormat& f) {
        return &f != &*own &&
               std::find_if(f.extensions.begin(), f.extensions.end(),
                            [&](const char* e) { return extension == e; }) != f.extensions.end();
    });
    if (other == formats.end()) {
        return;
    }
    const std::string stem =
        target.substr(0, target.size() - std::filesystem::path(target).extension().string().size());
    throw UsageError(option + " " + target + ": the name says " + other->says + ", but " + option +
                     " writes " + own->what + " (name it " + stem + own->extension + "; " +
                     other->comesFrom + ")");
}

} // namespace quill
