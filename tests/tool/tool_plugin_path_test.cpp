/*
 * Tests how plug-in names are turned into file paths: the order of the search directories, exact
 * and loose name matching, and the errors raised on a miss. For each test the fixture builds a
 * fresh tree of dummy plug-in files and removes it afterwards. ScopedEnv points LXVST_PATH,
 * VST_PATH and HOME into that tree and restores them when the test ends, so one test's settings
 * never reach the next.
 */
#include "tool/host/plugin_path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    // The old value is saved before anything is changed, so the destructor can restore it. A
    // variable that was unset is restored as unset rather than as an empty string.
    ScopedEnv(const char* name, const std::optional<std::string>& value) : variable(name) {
        if (const char* old = std::getenv(name)) {
            saved = old;
        }
        // Passing nullopt removes the variable instead of setting it to empty.
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (saved) {
            ::setenv(variable, saved->c_str(), 1);
        } else {
            ::unsetenv(variable);
        }
    }

private:
    // This keeps the pointer it was given, not a copy; every caller here passes a string literal,
    // which has static storage.
    const char* variable;
    std::optional<std::string> saved;
};

class PluginPath : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep parallel runs and successive tests out of each
        // other's trees. remove_all clears anything an aborted earlier run left behind.
        root = fs::path(::testing::TempDir()) /
               ("quill-path-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "lx");
        fs::create_directories(root / "vst" / "sub");
        fs::create_directories(root / "home" / ".vst");
        // quilltest-both exists under both lx and vst to test precedence. The file under sub tests
        // descent into subdirectories. The mixed-case names and the -vst, _vst and .vst endings
        // are for loose matching.
        touch(root / "lx" / "quilltest-both.so");
        touch(root / "vst" / "quilltest-both.so");
        touch(root / "vst" / "sub" / "quilltest-nested.so");
        touch(root / "vst" / "quilltest-plain");
        touch(root / "home" / ".vst" / "quilltest-home.so");
        touch(root / "vst" / "sub" / "QuillTest-Kars-vst.so");
        touch(root / "vst" / "QuillTest_Delay_vst.so");
        touch(root / "vst" / "quilltest-verb.vst.so");
    }
    void TearDown() override { fs::remove_all(root); }

    // The contents do not matter; writing one byte is enough to create the file.
    static void touch(const fs::path& p) { std::ofstream(p) << "x"; }
    std::string dir(const char* sub) const { return (root / sub).string(); }

    fs::path root;
};

} // namespace

TEST_F(PluginPath, SearchOrderEnvStandardHomeBesideQuill) {
    ScopedEnv lx("LXVST_PATH", dir("lx"));
    // "nowhere" does not exist, yet it still appears in the list, in its place from the
    // colon-separated value.
    ScopedEnv vst("VST_PATH", dir("nowhere") + ":" + dir("vst"));
    ScopedEnv home("HOME", dir("home"));
    const auto dirs = quill::pluginSearchDirs();
    ASSERT_GE(dirs.size(), 5u);
    EXPECT_EQ(dirs[0], dir("lx"));
    EXPECT_EQ(dirs[1], dir("nowhere"));
    EXPECT_EQ(dirs[2], dir("vst"));
    // The iterators' positions give the order: the standard directory comes before the home .vst,
    // which comes before the executable's directory.
    const auto usrLib = std::find(dirs.begin(), dirs.end(), "/usr/lib/vst");
    const auto homeVst = std::find(dirs.begin(), dirs.end(), dir("home") + "/.vst");
    const auto beside = std::find(dirs.begin(), dirs.end(), quill::executableDir());
    EXPECT_LT(usrLib, homeVst);
    EXPECT_LT(homeVst, beside);
    EXPECT_NE(beside, dirs.end());
}

// A name is found beside quill too, as the default plug-in is: the build's own quillmont.so,
// not installed anywhere, answers to its name.
TEST_F(PluginPath, NameIsFoundBesideQuillLast) {
    // With both path variables unset, the directory beside the executable is the only place this
    // name can be found. The file is removed before the check.
    ScopedEnv lx("LXVST_PATH", std::nullopt);
    ScopedEnv vst("VST_PATH", std::nullopt);
    ScopedEnv home("HOME", dir("home"));
    const fs::path beside = fs::path(quill::executableDir()) / "quilltest-beside.so";
    touch(beside);
    const std::string found = quill::resolvePlugin("quilltest-beside");
    fs::remove(beside);
    EXPECT_EQ(found, beside.string());
}

TEST_F(PluginPath, ResolvesNamesInSearchOrder) {
    ScopedEnv lx("LXVST_PATH", dir("lx"));
    ScopedEnv vst("VST_PATH", dir("vst"));
    ScopedEnv home("HOME", dir("home"));
    // A name with an exact file match is found in search order first. Loose matches are tried only
    // when no file has the exact name, and search order still decides between them, as
    // "QuillTest-Both" shows.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"quilltest-both.so", dir("lx") + "/quilltest-both.so"}, // LXVST_PATH comes first
        {"quilltest-both", dir("lx") + "/quilltest-both.so"},    // ".so" may be left out
        {"quilltest-nested", dir("vst") + "/sub/quilltest-nested.so"},
        {"quilltest-plain", dir("vst") + "/quilltest-plain"},
        {"quilltest-home", dir("home") + "/.vst/quilltest-home.so"},
        {"some/where/x.so", "some/where/x.so"}, // a slash: a path, taken as given
        // letter case and the usual suffixes ignored when no file has the exact name
        {"quilltest-kars", dir("vst") + "/sub/QuillTest-Kars-vst.so"},
        {"QUILLTEST-KARS.so", dir("vst") + "/sub/QuillTest-Kars-vst.so"},
        {"quilltest_delay", dir("vst") + "/QuillTest_Delay_vst.so"},
        {"quilltest-verb", dir("vst") + "/quilltest-verb.vst.so"},
        {"QuillTest-Both", dir("lx") + "/quilltest-both.so"},
    };
    for (const auto& [name, path] : cases) {
        EXPECT_EQ(quill::resolvePlugin(name), path) << name;
    }
}

TEST_F(PluginPath, UnknownNameListsThePlacesSearched) {
    // Only VST_PATH is set here, so the message is checked for that directory and one standard
    // directory.
    ScopedEnv vst("VST_PATH", dir("vst"));
    try {
        quill::resolvePlugin("quilltest-missing");
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find("'quilltest-missing' not found"), std::string::npos) << message;
        EXPECT_NE(message.find(dir("vst")), std::string::npos) << message;
        EXPECT_NE(message.find("/usr/lib/vst"), std::string::npos) << message;
    }
}

TEST_F(PluginPath, CloseMissListsTheClosestNames) {
    ScopedEnv lx("LXVST_PATH", dir("lx"));
    ScopedEnv vst("VST_PATH", dir("vst"));
    try {
        // "karz" is one letter away from "kars". The message must offer QuillTest-Kars-vst.so
        // before it lists the directories. The fixture's home tree is not listed, because HOME is
        // left at its real value.
        quill::resolvePlugin("quilltest-karz");
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        const std::string message = e.what();
        // the nearest name comes first, before the places searched
        const std::size_t closest = message.find("closest names are:\n  QuillTest-Kars-vst.so\n");
        EXPECT_NE(closest, std::string::npos) << message;
        EXPECT_LT(closest, message.find(dir("vst"))) << message;
        EXPECT_EQ(message.find("quilltest-home"), std::string::npos) << message; // not searched
    }
}

TEST(PluginNameKey, IgnoresCaseAndCommonSuffixes) {
    // "-vst.so" loses only ".so", so a name made of a suffix alone keeps that suffix.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Kars-vst.so", "kars"}, {"MVerb_VST.so", "mverb"}, {"ProM.vst", "prom"},
        {"a.vst.so", "a"},       {"plain", "plain"},        {"-vst.so", "-vst"},
    };
    for (const auto& [file, key] : cases) {
        EXPECT_EQ(quill::pluginNameKey(file), key) << file;
    }
}

TEST_F(PluginPath, DefaultPluginLooksBesideTheExecutableFirst) {
    ScopedEnv lx("LXVST_PATH", std::nullopt);
    ScopedEnv vst("VST_PATH", std::nullopt);
    ScopedEnv home("HOME", dir("home"));
    const std::string beside = quill::executableDir() + "/quillmont.so";
    // The outcome depends on the build. A module beside the executable must be chosen. An
    // installed module skips the test. Otherwise the error must name the path beside the
    // executable first.
    if (fs::exists(beside)) { // the build puts the module beside the test executables
        EXPECT_EQ(quill::defaultPlugin(), beside);
        return;
    }
    if (fs::exists("/usr/lib/vst/quillmont.so") || fs::exists("/usr/local/lib/vst/quillmont.so")) {
        GTEST_SKIP() << "an installed quillmont.so would be found";
    }
    try {
        quill::defaultPlugin();
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find("quillmont.so was not found; looked for:\n  " + beside),
                  std::string::npos)
            << message;
    }
}
