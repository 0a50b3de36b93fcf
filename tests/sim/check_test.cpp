// The checking mode (preset check) finds races, reads of unwritten elements and accesses past an array's end,
// naming the threads and source lines, and stays silent where barriers, shuffles or copies make the code correct.
#if defined(KIVO_SIM_CHECK)
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "check/kernels.h"
#include "kivo_sim.h"
#include "support/device_buffer.h"

namespace {

using kivo_check_test::Case;

std::vector<std::string> g_findings;
void collect(const char* message) { g_findings.emplace_back(message); }

// The faults of one launch of `c`, and what it stored in *values.
std::vector<std::string> findings(Case c, std::vector<float>* values = nullptr) {
    g_findings.clear();
    kivo::sim::set_fault_handler(&collect);
    kivo_test::DeviceBuffer<float> out(64);
    kivo_check_test::run(c, out.data());
    if (values != nullptr) *values = out.download();
    kivo::sim::clear_faults();
    (void)cudaGetLastError();
    return g_findings;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(Check, ReportsARaceWithBothThreadsAndLines) {
    const std::vector<std::string> f = findings(Case::MissingBarrier);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_TRUE(has(f[0], "race on element 1 of the shared array float [64]")) << f[0];
    EXPECT_TRUE(has(f[0], "thread (0, 0, 0) writes it at kernels.cpp:")) << f[0];
    EXPECT_TRUE(has(f[0], "thread (1, 0, 0) reads it at kernels.cpp:")) << f[0];
}

TEST(Check, BarriersAndShufflesOrderTheAccesses) {
    EXPECT_TRUE(findings(Case::WithBarrier).empty());
    EXPECT_TRUE(findings(Case::ShuffleOrdersLanes).empty());
}

TEST(Check, ReportsReadsOfUnwrittenElementsAndTheirCopies) {
    for (const Case c : {Case::Unwritten, Case::CopiesUnwritten}) {
        const std::vector<std::string> f = findings(c);
        ASSERT_EQ(f.size(), 1u);
        EXPECT_TRUE(has(f[0], "uninitialised read of element 0 of the shared array float [64]")) << f[0];
        EXPECT_TRUE(has(f[0], "thread (0, 0, 0) reads it at kernels.cpp:")) << f[0];
    }
}

TEST(Check, ReportsAWritePastTheEnd) {
    const std::vector<std::string> f = findings(Case::PastEnd);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_TRUE(has(f[0], "out-of-bounds write of the shared array float [64]")) << f[0];
    EXPECT_TRUE(has(f[0], "(element 64 of 64) by thread (0, 0, 0)")) << f[0];
}

// What an earlier block left is never read: the unwritten elements read as all bits set.
TEST(Check, ArraysThatMayReadUnwrittenElementsReadAllBitsSet) {
    std::vector<float> values;
    EXPECT_TRUE(findings(Case::MayReadUnwritten, &values).empty());
    for (const float v : values) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        EXPECT_EQ(bits, 0xFFFFFFFFu);
    }
}

// An entry's kernel may write its outputs only, and read them only where this call wrote them.
TEST(Check, ReportsGlobalAccessesOutsideTheEntrysBuffers) {
    EXPECT_TRUE(findings(Case::EntryCopies).empty());
    const std::pair<Case, std::string> cases[] = {
        {Case::WritesPastOutput,
         "write outside the buffers test_entry was given: thread (0, 0, 0) writes 4 bytes at kernels.cpp:"},
        {Case::WritesToInput, "write to the input in (32 elements of 4 bytes) of test_entry, element 0: thread (0, 0, 0)"},
        {Case::ReadsOutputFirst, "read of element 0 of the output out (16 elements of 4 bytes) of test_entry before "
                                 "anything of this call wrote it: thread (0, 0, 0) reads it at kernels.cpp:"},
    };
    for (const auto& [c, text] : cases) {
        const std::vector<std::string> f = findings(c);
        ASSERT_EQ(f.size(), 1u);
        EXPECT_TRUE(has(f[0], text)) << f[0];
    }
    EXPECT_TRUE(has(findings(Case::WritesPastOutput)[0],
                    "0 bytes past the end of the output out (16 elements of 4 bytes) (element 16)"));
}

}  // namespace
#endif
