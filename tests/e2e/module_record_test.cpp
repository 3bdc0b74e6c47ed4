// The built module as a host sees it: entry point, record, lifetime of instances, exports.
#include "tool/host/plugin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

using namespace quill;

// QUILLMONT_PATH comes from the build, so every test here loads the same built file; each load
// gives a separate instance, as the two-instance test checks.
constexpr const char* kModule = QUILLMONT_PATH;

// Checks the size bytes one at a time and stops at the first nonzero byte; a size of 0 checks
// nothing and answers true.
bool allZero(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

// Every field of the record must hold exactly these values. Because the record has no inputs and
// no outputs, the tests can pass null buffers to the processing entries.
TEST(ModuleRecord, HoldsTheIdentityCountsAndEntryFunctions) {
    Plugin plug = Plugin::load(kModule);
    const vst::AEffect& e = plug.effect();
    EXPECT_EQ(plug.entrySymbol(), "VSTPluginMain");
    EXPECT_EQ(e.magic, 0x56737450);
    EXPECT_EQ(e.numPrograms, 1);
    EXPECT_EQ(e.numParams, 7);
    EXPECT_EQ(e.numInputs, 0);
    EXPECT_EQ(e.numOutputs, 0);
    EXPECT_EQ(e.flags, 280);
    EXPECT_EQ(e.uniqueID, 0x7175696C);
    EXPECT_EQ(e.version, 1);
    EXPECT_EQ(e.ioRatio, 1.0f);
    EXPECT_EQ(e.initialDelay, 0);
    EXPECT_EQ(e.realQualities, 0);
    EXPECT_EQ(e.offQualities, 0);
    EXPECT_EQ(e.resvd1, 0);
    EXPECT_EQ(e.resvd2, 0);
    EXPECT_EQ(e.user, nullptr);
    EXPECT_NE(e.object, nullptr);
    // The instance must live in its own object, apart from the record, so object may not hold the
    // record's own address.
    EXPECT_NE(static_cast<const void*>(e.object), static_cast<const void*>(&e));
    // sizeof on the array member covers the whole future field, not just its first element.
    EXPECT_TRUE(allZero(e.future, sizeof e.future));
    EXPECT_NE(e.dispatcher, nullptr);
    EXPECT_NE(e.process, nullptr);
    EXPECT_NE(e.processReplacing, nullptr);
    EXPECT_NE(e.setParameter, nullptr);
    EXPECT_NE(e.getParameter, nullptr);
}

TEST(ModuleRecord, EffCloseAnswersOneThroughTheRecord) {
    Plugin plug = Plugin::load(kModule);
    EXPECT_EQ(plug.close(), 1);
}

TEST(ModuleRecord, TwoInstancesAreIndependent) {
    Plugin first = Plugin::load(kModule);
    Plugin second = Plugin::load(kModule);
    // Two loads must give distinct records and distinct objects, so no state is shared through one
    // static record.
    EXPECT_NE(first.effectPointer(), second.effectPointer());
    EXPECT_NE(first.effect().object, second.effect().object);

    first.setParameter(6, 1.0f);
    // The second instance still reports its own value for parameter 6 after the first instance
    // sets that parameter to 1.0.
    EXPECT_FLOAT_EQ(second.getParameter(6), 0.47244096f);
    // The first instance is closed before the second is used, which checks that tearing one down
    // leaves the other's state working.
    EXPECT_EQ(first.close(), 1);

    // The survivor still answers every kind of request.
    second.setParameter(3, 0.5f);
    EXPECT_FLOAT_EQ(second.getParameter(3), 0.5f);
    EXPECT_EQ(second.text(vst::effGetParamDisplay, 3), "     63");
    second.resume();
    // Null buffers are passed because the record declares no inputs or outputs. 100000 frames run
    // past the 44100-sample bound on the first interval, so at least one event must arrive.
    second.processReplacing(nullptr, nullptr, 100000);
    EXPECT_FALSE(second.events().empty());
}

TEST(ModuleEntry, VersionAnswerZeroGetsNullAndNoOtherCall) {
    HostConfig config;
    config.versionAnswer = 0;
    try {
        // A host answering 0 to the version request must make the load throw; reaching FAIL means
        // an instance was returned.
        Plugin::load(kModule, config);
        FAIL() << "a host answering 0 must get no instance";
    } catch (const LoadError& error) {
        EXPECT_EQ(error.kind(), LoadError::Kind::NullEffect);
        // Exactly one request, made with a null effect: the version was asked before any record
        // existed, and nothing followed the refusal.
        ASSERT_EQ(error.requests().size(), 1u);
        EXPECT_EQ(error.requests()[0].opcode, vst::audioMasterVersion);
        EXPECT_EQ(error.requests()[0].effect, nullptr);
    }
}

TEST(ModuleEntry, AnyNonZeroVersionAnswerGetsARecord) {
    // A small, a typical and a negative answer must each be accepted, so only 0 counts as a
    // refusal.
    for (std::intptr_t answer : {std::intptr_t{1}, std::intptr_t{2200}, std::intptr_t{-1}}) {
        SCOPED_TRACE(answer);
        HostConfig config;
        config.versionAnswer = answer;
        Plugin plug = Plugin::load(kModule, config);
        EXPECT_EQ(plug.effect().magic, 0x56737450);
        const auto requests = plug.requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests[0].opcode, vst::audioMasterVersion);
        EXPECT_EQ(requests.size(), 1u) << "creating an instance asks the host nothing else";
    }
}

#if defined(_WIN32)
// The names the module exports and the libraries it imports from, read from the image that the
// Windows loader mapped.
struct ModuleTables {
    // A set, so the comparison below ignores order and repeated names.
    std::set<std::string> exported;
    std::vector<std::string> needed;
};

ModuleTables readModuleTables() {
    std::string native = kModule;
    // LoadLibraryA expects backslashes in a path, so the forward slashes of the build path are
    // converted first.
    std::replace(native.begin(), native.end(), '/', '\\');
    HMODULE module = LoadLibraryA(native.c_str());
    if (module == nullptr) {
        ADD_FAILURE() << "LoadLibrary failed for " << native;
        return {};
    }
    // The module handle is the base address of the mapped image; every RVA read below is an offset
    // from it.
    const auto* base = reinterpret_cast<const unsigned char*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    // e_lfanew holds the offset of the NT headers from the start of the DOS header.
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY* directories = nt->OptionalHeader.DataDirectory;

    ModuleTables tables;
    if (directories[IMAGE_DIRECTORY_ENTRY_EXPORT].Size != 0) {
        const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(
            base + directories[IMAGE_DIRECTORY_ENTRY_EXPORT].VirtualAddress);
        // AddressOfNames is an array of NumberOfNames RVAs, one per named export; exports with an
        // ordinal only have no entry here and are not listed.
        const auto* names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
        for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
            tables.exported.insert(reinterpret_cast<const char*>(base + names[i]));
        }
    }
    if (directories[IMAGE_DIRECTORY_ENTRY_IMPORT].Size != 0) {
        // The import descriptor array ends with a zeroed entry, found here by its Name being 0.
        for (const auto* import = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(
                 base + directories[IMAGE_DIRECTORY_ENTRY_IMPORT].VirtualAddress);
             import->Name != 0; ++import) {
            tables.needed.emplace_back(reinterpret_cast<const char*>(base + import->Name));
        }
    }
    // The names were already copied into std::string, so unmapping the image leaves the returned
    // tables valid.
    FreeLibrary(module);
    return tables;
}
#else
// Runs the command through the shell and gathers all of its standard output. If popen fails, the
// output is empty, and the export test then fails on its comparisons.
std::string runCommand(const std::string& command) {
    std::string output;
    // pclose as the deleter waits for the child and closes the pipe on every return path.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) {
        return output;
    }
    std::array<char, 256> buffer{};
    // fgets reads at most 255 characters at a time, so a longer line arrives in pieces that the
    // concatenation joins back together.
    while (fgets(buffer.data(), buffer.size(), pipe.get()) != nullptr) {
        output += buffer.data();
    }
    return output;
}

// Splits on newlines and drops empty lines, so a trailing newline or blank output adds no entry.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        if (!line.empty()) {
            result.push_back(line);
        }
    }
    return result;
}

// The module's dynamic symbols and NEEDED entries, as the ELF tools list them.
struct ModuleTables {
    // exported holds symbol names only; needed holds whole readelf lines, not bare library names.
    std::set<std::string> exported;
    std::vector<std::string> needed;
};

ModuleTables readModuleTables() {
    ModuleTables tables;
    // For each defined dynamic symbol, nm prints address, type and name; awk keeps the third
    // column, the name.
    for (const std::string& name : lines(
             runCommand(std::string("nm -D --defined-only ") + kModule + " | awk '{print $3}'"))) {
        tables.exported.insert(name);
    }
    for (const std::string& line : lines(runCommand(std::string("readelf -d ") + kModule))) {
        // Whole NEEDED lines are kept, because the test below only searches them for runtime
        // library names.
        if (line.find("(NEEDED)") != std::string::npos) {
            tables.needed.push_back(line);
        }
    }
    return tables;
}
#endif

TEST(ModuleExports, TwoEntryNamesAndNoCxxRuntime) {
    const ModuleTables tables = readModuleTables();
    // The exported names must be exactly these two, nothing more.
    EXPECT_EQ(tables.exported, (std::set<std::string>{"VSTPluginMain", "main"}));

    // An empty list would let the loop below pass with nothing checked, so at least one imported
    // library must be found.
    ASSERT_FALSE(tables.needed.empty()) << "no imported library listed";
    for (const std::string& library : tables.needed) {
        std::string lower = library;
        // Lowercasing lets the search match library names in any letter case; the lambda takes
        // unsigned char so tolower never receives a negative value.
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        for (const char* runtime : {"libstdc++", "libgcc", "libwinpthread"}) {
            EXPECT_EQ(lower.find(runtime), std::string::npos) << library;
        }
    }
}

} // namespace
