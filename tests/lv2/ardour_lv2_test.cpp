// A real host: Ardour's headless Lua interpreter finds the built bundle on LV2_PATH, lists it as a
// MIDI plug-in, inserts it into a MIDI track of a new session and shows its controls; and it plays
// the LV2 bundle and the VST 2 module, each in a session of its own, with the notes that leave
// the plug-in kept by a small Lua processor after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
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
constexpr const char* kModule = QUILLMONT_PATH;
constexpr const char* kArdourLua = "/usr/bin/ardour7-lua";
constexpr const char* kVstScanner = "/usr/lib/ardour7/ardour-vst-scanner";

// The LV2 vocabularies a host needs to read a bundle. Only these and the built bundle are on the
// host's LV2_PATH, so that neither an installed copy of Quillmont nor another package's manifest
// (x42-plugins relabels the class of MIDI plug-ins) changes what the host shows.
constexpr const char* kVocabularies[] = {
    "atom",    "buf-size",        "core",  "data-access", "dynmanifest",
    "event",   "instance-access", "log",   "midi",        "morph",
    "options", "parameters",      "patch", "port-groups", "port-props",
    "presets", "resize-port",     "state", "time",        "ui",
    "units",   "uri-map",         "urid",  "worker"};

constexpr const char* kListScript = R"lua(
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

// A Lua processor that keeps every MIDI event reaching it: its sample position counted from the
// processor's first cycle, and its three bytes.
constexpr const char* kNoteLog = R"lua(
ardour {
  ["type"] = "dsp",
  name = "Quill Note Log",
  category = "Utility",
  license = "MIT",
  author = "Quillmont tests",
  description = [[Keeps the sample position and the bytes of every MIDI event]]
}

local capacity = 4096
local position = 0

function dsp_ioconfig ()
  return { { midi_in = 1, midi_out = 1, audio_in = 0, audio_out = 0 }, }
end

function dsp_init (rate)
  self:shmem():allocate(1 + capacity * 4)
  self:shmem():atomic_set_int(0, 0)
end

function dsp_runmap (bufs, in_map, out_map, n_samples, offset)
  local count = self:shmem():atomic_get_int(0)
  local log = self:shmem():to_int(1):array()
  local ib = in_map:get(ARDOUR.DataType("midi"), 0)
  if ib ~= ARDOUR.ChanMapping.Invalid then
    for _, e in pairs(bufs:get_midi(ib):table()) do
      if count < capacity then
        local bytes = e:buffer():array()
        log[count * 4 + 1] = position + e:time()
        log[count * 4 + 2] = bytes[1]
        log[count * 4 + 3] = bytes[2]
        log[count * 4 + 4] = bytes[3]
        count = count + 1
      end
    end
  end
  position = position + n_samples
  self:shmem():atomic_set_int(0, count)
end
)lua";

// Plays PLUGIN_ID of PLUGIN_TYPE at the defaults for SECONDS, at 48 kHz in blocks of 256 samples,
// and prints what left it.
constexpr const char* kPlayScript = R"lua(
AudioEngine:set_backend("None (Dummy)", "", "")
AudioEngine:set_sample_rate(48000)
AudioEngine:set_buffer_size(256)
AudioEngine:start(false)
local session = create_session(SESSION_DIR, "notes", 48000)
if not session then
  print("no session")
  return
end
print(string.format("engine|%d|%d", session:sample_rate(), session:get_block_size()))
local midi = ARDOUR.ChanCount(ARDOUR.DataType("midi"), 1)
local track = session:new_midi_track(midi, midi, false, ARDOUR.PluginInfo(), nil, nil, 1,
  "quill", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true, false):front()
local plug = ARDOUR.LuaAPI.new_plugin(session, PLUGIN_ID, PLUGIN_TYPE, "")
local log = ARDOUR.LuaAPI.new_luaproc(session, "Quill Note Log")
if plug:isnil() or log:isnil() then
  print("not made")
  close_session()
  return
end
track:add_processor_by_index(plug, 0, nil, true)
track:add_processor_by_index(log, 1, nil, true)
ARDOUR.LuaAPI.usleep(SECONDS * 1000000)
local shmem = log:to_insert():plugin(0):to_luaproc():shmem()
local events = shmem:to_int(1):array()
for i = 0, shmem:atomic_get_int(0) - 1 do
  print(string.format("event|%d|%d|%d|%d", events[i * 4 + 1], events[i * 4 + 2],
    events[i * 4 + 3], events[i * 4 + 4]))
end
close_session()
)lua";

bool ardourMissing(const char* program) {
    if (fs::exists(program)) {
        return false;
    }
    if (std::getenv("CI") != nullptr) {
        ADD_FAILURE() << program << " is missing; CI installs ardour";
    }
    return true;
}

// A home folder for one Ardour run: its LV2 folder holds the built bundle and the vocabularies,
// its VST folder the built module; removed again at the end.
class ArdourHome {
public:
    explicit ArdourHome(const std::string& name)
        : root(fs::temp_directory_path() /
               ("quill-ardour-" + name + "-" + std::to_string(::getpid()))) {
        fs::remove_all(root);
        fs::create_directories(root / "lv2");
        fs::create_directories(root / "vst");
        fs::create_directories(root / ".config" / "ardour7" / "scripts");
        fs::create_directory_symlink(fs::absolute(kBundle), root / "lv2" / "quillmont.lv2");
        for (const char* vocabulary : kVocabularies) {
            const fs::path bundle = fs::path("/usr/lib/lv2") / (std::string(vocabulary) + ".lv2");
            if (fs::is_directory(bundle)) {
                fs::create_directory_symlink(bundle, root / "lv2" / bundle.filename());
            }
        }
        // A copy dated an hour back: Ardour takes its scan cache only when it is newer than the
        // module, counted in whole seconds, and a module linked in the second of the scan is not.
        fs::copy_file(kModule, root / "vst" / "quillmont.so");
        fs::last_write_time(root / "vst" / "quillmont.so",
                            fs::file_time_type::clock::now() - std::chrono::hours(1));
        std::ofstream(root / ".config" / "ardour7" / "scripts" / "quill_note_log.lua") << kNoteLog;
    }
    ~ArdourHome() { fs::remove_all(root); }
    ArdourHome(const ArdourHome&) = delete;
    ArdourHome& operator=(const ArdourHome&) = delete;

    // Starts the Lua interpreter on `script` after the given settings; read its output with
    // finish().
    FILE* start(const std::string& settings, const std::string& script) const {
        {
            std::ofstream file(root / "run.lua");
            file << "SESSION_DIR = \"" << (root / "session").string() << "\"\n"
                 << settings << "\n"
                 << script;
        }
        const std::string command = environment() + " timeout 120 " + kArdourLua + " '" +
                                    (root / "run.lua").string() + "' 2>&1";
        return ::popen(command.c_str(), "r");
    }

    // Lets Ardour's VST scanner record the module in this home's cache, as Ardour's own scan does.
    bool scanModule() const {
        const std::string command = environment() + " LD_LIBRARY_PATH=/usr/lib/ardour7 " +
                                    kVstScanner + " '" + (root / "vst" / "quillmont.so").string() +
                                    "' >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    }

private:
    std::string environment() const {
        return "HOME='" + root.string() + "' LV2_PATH='" + (root / "lv2").string() +
               "' LXVST_PATH='" + (root / "vst").string() + "'";
    }

    fs::path root;
};

std::string finish(FILE* pipe) {
    std::string output;
    if (pipe != nullptr) {
        std::array<char, 4096> buffer;
        for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) {
            output.append(buffer.data(), n);
        }
        ::pclose(pipe);
    }
    return output;
}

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
    if (ardourMissing(kArdourLua)) {
        GTEST_SKIP() << kArdourLua << " not installed (apt-get install ardour)";
    }
    const ArdourHome home("list");
    const std::string output = finish(home.start("", kListScript));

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

// One note as it left the plug-in: where it started and its velocity.
struct Note {
    std::int64_t sample;
    int velocity;
};

// The notes of a run: each is a velocity-0 note-on that ends the last one, then the new note-on,
// at the same sample on key 60.
std::vector<Note> notesOf(const std::string& output) {
    std::vector<Note> notes;
    std::vector<std::array<long long, 4>> events;
    for (const std::string& line : linesStartingWith(output, "event|")) {
        std::array<long long, 4> e{};
        if (std::sscanf(line.c_str(), "event|%lld|%lld|%lld|%lld", &e[0], &e[1], &e[2], &e[3]) !=
            4) {
            ADD_FAILURE() << "unreadable: " << line;
            return {};
        }
        events.push_back(e);
    }
    for (std::size_t i = 0; i + 1 < events.size(); i += 2) {
        const auto& end = events[i];
        const auto& start = events[i + 1];
        EXPECT_EQ(end[0], start[0]) << "event " << i;
        EXPECT_EQ(end[1], 0x90);
        EXPECT_EQ(start[1], 0x90);
        EXPECT_EQ(end[2], 60);
        EXPECT_EQ(start[2], 60);
        EXPECT_EQ(end[3], 0);
        notes.push_back({start[0], static_cast<int>(start[3])});
    }
    return notes;
}

// At 48 kHz, with no parameter set, the VST 2 module and the LV2 bundle send the same notes: the
// same gaps and velocities from each one's first note (Ardour may start one a block earlier),
// every gap within the 1000 ms Max time shows, at 48000 samples.
TEST(ArdourFormats, BothFormatsPlayTheSameNotesAt48kHz) {
    if (ardourMissing(kArdourLua) || ardourMissing(kVstScanner)) {
        GTEST_SKIP() << "Ardour 7 not installed (apt-get install ardour)";
    }
    const ArdourHome vstHome("vst");
    const ArdourHome lv2Home("lv2");
    ASSERT_TRUE(vstHome.scanModule());
    constexpr const char* kSeconds = "SECONDS = 12";
    // Both sessions play at once, each in its own process.
    FILE* vstRun = vstHome.start(
        std::string("PLUGIN_ID = \"Quillmont\"\nPLUGIN_TYPE = ARDOUR.PluginType.LXVST\n") +
            kSeconds,
        kPlayScript);
    FILE* lv2Run = lv2Home.start(
        std::string("PLUGIN_ID = \"urn:kova:quillmont\"\nPLUGIN_TYPE = ARDOUR.PluginType.LV2\n") +
            kSeconds,
        kPlayScript);
    const std::string vstOutput = finish(vstRun);
    const std::string lv2Output = finish(lv2Run);
    for (const std::string* output : {&vstOutput, &lv2Output}) {
        ASSERT_EQ(linesStartingWith(*output, "engine|"),
                  std::vector<std::string>{"engine|48000|256"})
            << *output;
    }

    const std::vector<Note> vst = notesOf(vstOutput);
    const std::vector<Note> lv2 = notesOf(lv2Output);
    // About 19 notes in 12 s at the defaults: intervals of 0.37 to 1 s.
    ASSERT_GE(std::min(vst.size(), lv2.size()), 10u) << vstOutput << lv2Output;
    const std::size_t common = std::min(vst.size(), lv2.size());
    for (std::size_t i = 0; i < common; ++i) {
        SCOPED_TRACE(::testing::Message() << "note " << i);
        EXPECT_EQ(vst[i].velocity, lv2[i].velocity);
        if (i > 0) {
            const std::int64_t gap = vst[i].sample - vst[i - 1].sample;
            EXPECT_EQ(gap, lv2[i].sample - lv2[i - 1].sample);
            // Max time 1000 ms at 48 kHz, Min time 0: from 37 % of 48000 samples to 48000.
            EXPECT_GE(gap, 17658);
            EXPECT_LE(gap, 48000);
        }
    }
}

} // namespace
