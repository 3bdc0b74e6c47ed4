// The LV2 plug-in's run() is called on the host's audio thread: it must not allocate, whatever
// the ports do and however many notes a block carries. This program counts every heap
// allocation in the process (the module's own C++ runtime ends in malloc too), so it is built
// only where no sanitizer owns the allocator.
#include "bench/alloc_counter.h"
#include "tests/lv2/lv2_host.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

constexpr const char* kBundle = QUILLMONT_LV2_BUNDLE;

TEST(Lv2RealTime, RunAllocatesNothingWhileNotesAndPortsChange) {
    const lv2test::Bundle bundle(kBundle);
    lv2test::Instance plug(bundle, 48000.0);
    plug.control(0) = 0.0f; // Max time: a note every 10 samples
    plug.activate();
    // Past the first interval, drawn at creation; the first run also passes all seven ports.
    plug.runOnly(48000);

    constexpr std::uint32_t kLengths[] = {1, 7, 64, 333, 1024, 4096};
    std::uint32_t bytesWritten = 0;
    const std::uint64_t before = quill_bench_allocation_count();
    for (int block = 0; block < 600; ++block) {
        // A different value on some port at every block start.
        plug.control(static_cast<std::size_t>(block % 7)) = static_cast<float>(block % 100);
        plug.control(0) = static_cast<float>(block % 3);
        const LV2_Atom& out = plug.runOnly(kLengths[block % 6]);
        bytesWritten += out.type == plug.sequenceType() ? out.size : 0;
    }
    const std::uint64_t allocations = quill_bench_allocation_count() - before;

    EXPECT_EQ(allocations, 0u);
    EXPECT_GT(bytesWritten, 600u * sizeof(LV2_Atom_Sequence_Body)) << "no event was written";
}

} // namespace
