// A real LV2 host: Ardour's headless Lua interpreter finds the built bundle on LV2_PATH, lists it
// as a MIDI plug-in, inserts it into a MIDI track of a new session and shows its controls.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr const char* kBundle = QUILLMONT_LV2_BUNDLE;
constexpr const char* kArdourLua = "/usr/bin/ardour7-lua";

constexpr const char* kScript = R"lua(
AudioEngine:set_backend("None (Dummy)", "", "")
AudioEngine:start(false)
local session = create_session(SESSION_DIR, "lv2check", 48000)
if not session then
  print("no session")
  return
end
for info in ARDOUR.LuaAPI.list_plugins():iter() do
  if info.unique_id == "urn:kova:quillmont" then
    print(string.format("listed|%s|%s|%s", info.name, info.category, info.creator))
  end
end
local midi = ARDOUR.ChanCount(ARDOUR.DataType("midi"), 1)
local tracks = session:new_midi_track(midi, midi, false, ARDOUR.PluginInfo(), nil, nil, 1,
  "quill", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true, false)
local plug = ARDOUR.LuaAPI.new_plugin(session, "urn:kova:quillmont", ARDOUR.PluginType.LV2, "")
if plug:isnil() then
  print("not made")
else
  tracks:front():add_processor_by_index(plug, 0, nil, true)
  local p = plug:to_insert():plugin(0)
  for i = 0, p:parameter_count() - 1 do
    if p:parameter_is_input(i) then
      local _, t = p:get_parameter_descriptor(i, ARDOUR.ParameterDescriptor())
      local d = t[2]
      print(string.format("control|%s|%g|%g|%g|%s", p:parameter_label(i), d.lower, d.upper,
        d.normal, tostring(d.integer_step)))
    end
  end
end
close_session()
)lua";

std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) == 0) {
            found.push_back(line);
        }
    }
    return found;
}

TEST(ArdourLv2, ListsInsertsAndShowsTheControls) {
    if (!fs::exists(kArdourLua)) {
        if (std::getenv("CI") != nullptr) {
            FAIL() << kArdourLua << " is missing; CI installs ardour";
        }
        GTEST_SKIP() << kArdourLua << " not installed (apt-get install ardour)";
    }
    const fs::path home =
        fs::temp_directory_path() / ("quill-ardour-lv2-" + std::to_string(::getpid()));
    fs::remove_all(home);
    fs::create_directories(home / "lv2");
    // The built bundle beside the system's bundles (the LV2 vocabularies among them), but not
    // beside an installed copy of Quillmont, which Ardour could take instead.
    fs::create_directory_symlink(fs::absolute(kBundle), home / "lv2" / "quillmont.lv2");
    if (fs::is_directory("/usr/lib/lv2")) {
        for (const fs::directory_entry& entry : fs::directory_iterator("/usr/lib/lv2")) {
            if (entry.path().filename() != "quillmont.lv2") {
                fs::create_directory_symlink(entry.path(), home / "lv2" / entry.path().filename());
            }
        }
    }
    {
        std::ofstream script(home / "check.lua");
        script << "SESSION_DIR = \"" << (home / "session").string() << "\"\n" << kScript;
    }
    const std::string command = "HOME='" + home.string() + "' LV2_PATH='" +
                                (home / "lv2").string() + "' timeout 120 " + kArdourLua + " '" +
                                (home / "check.lua").string() + "' 2>&1";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::array<char, 4096> buffer;
        for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) {
            output.append(buffer.data(), n);
        }
        ::pclose(pipe);
    }
    fs::remove_all(home);

    EXPECT_EQ(linesStartingWith(output, "listed|"),
              std::vector<std::string>{"listed|Quillmont|MIDI Plugin|KOVA"})
        << output;
    const std::vector<std::string> expected = {
        "control|Max time|0|1000|1000|false", "control|Min time|0|1000|0|false",
        "control|Time distrib|0|1|0|false",   "control|Max amplitude|0|127|127|true",
        "control|Min amplitude|0|127|0|true", "control|Amp distrib|0|1|0|false",
        "control|Note|0|127|60|true"};
    EXPECT_EQ(linesStartingWith(output, "control|"), expected) << output;
}

} // namespace
