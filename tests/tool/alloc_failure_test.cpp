// Buffers that cannot be allocated: each operation says so, releases what it took and fails.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "support/cases.h"
#include "support/tool_fixture.h"

#include "dumper.h"
#include "fsext.h"

namespace {
size_t g_failSize = 0;  ///< a nothrow array allocation of this many bytes fails; 0 for none
size_t g_countSize = 0; ///< nothrow array allocations of this many bytes are counted in g_counted
size_t g_counted = 0;
} // namespace

// The operations take their buffers with the nothrow forms (transfer buffers page-aligned); every other
// allocation is left alone.
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    if (g_failSize != 0 && size == g_failSize) {
        return nullptr;
    }
    try {
        return ::operator new[](size);
    } catch (...) {
        return nullptr;
    }
}

void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    if (g_failSize != 0 && size == g_failSize) {
        return nullptr;
    }
    g_counted += size == g_countSize;
    try {
        return ::operator new[](size, alignment);
    } catch (...) {
        return nullptr;
    }
}

namespace {

struct AllocCase {
    const char* name;
    size_t failSize;
    std::function<bool(FsDeviceOperator&)> operation;
    std::string lastLine; ///< the last line printed
};

using testsupport::PrintTo;

class AllocFailure : public tooltest::ToolTest, public ::testing::WithParamInterface<AllocCase> {
  protected:
    void TearDown() override {
        g_failSize = 0;
        tooltest::ToolTest::TearDown();
    }
};

TEST_P(AllocFailure, EndsTheOperation) {
    const AllocCase& c = GetParam();
    boot();
    writeSdFile(programPath("game.xci"), std::vector<u8>(40000, 0x11));
    FsDeviceOperator op{};
    ASSERT_EQ(fsOpenDeviceOperator(&op), 0u);
    FsFileSystem fs{};
    ASSERT_TRUE(openPartitionFs(&fs, &op, 1));
    ASSERT_GE(fsdevMountDevice("gamecard", fs), 0);
    consoleClear();
    const size_t handles = sys().kernel().handleCount();

    g_failSize = c.failSize;
    EXPECT_FALSE(c.operation(op));
    g_failSize = 0;

    std::vector<std::string> lines = tooltest::screenLines(cells());
    while (!lines.empty() && lines.back().empty()) {
        lines.pop_back();
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.lastLine) << text();
    EXPECT_EQ(sys().kernel().handleCount(), handles);
    EXPECT_EQ(programFile("game.xci"), std::vector<u8>(40000, 0x11)); // an image is never cut short
    fsdevUnmountDevice("gamecard");
    fsDeviceOperatorClose(&op);
}

const AllocCase kAllocCases[] = {
    {"raw_dump", 1048576, [](FsDeviceOperator& op) { return dumpPartitionRaw(op, 1); },
     "Failed to allocate memory!"},
    {"certificate", 1048576, [](FsDeviceOperator& op) { return dumpGameCertificate(op, 0); },
     "Failed to allocate memory!"},
    {"image_step_two", 1048576,
     [](FsDeviceOperator& op) {
         ImageCursor image;
         u32 handle = 0;
         fsDeviceOperatorGetGameCardHandle(&op, &handle);
         image.handle = handle;
         return dumpGameCartridge(op, 1, 2, false, image);
     },
     "Failed to allocate memory!"},
    {"certificate_patch", 512, [](FsDeviceOperator&) { return removeCertificate(); },
     "Failed to allocate memory!"},
    {"certificate_patch_of_an_incomplete_image", 512,
     [](FsDeviceOperator&) { return removeCertificateFromIncompleteImage(); }, "Failed to allocate memory!"},
    {"file_copy", 1048576, [](FsDeviceOperator&) { return copyFile("gamecard://a.bin", "/a.bin", true); },
     "Failed to allocate memory"},
    {"tree_dump", 4096, [](FsDeviceOperator&) { return copyDirectory("gamecard:/", "/dump_1", true); },
     "Failed to allocate memory"},
    {"tree_dump_transfer", 1048576,
     [](FsDeviceOperator&) { return copyDirectory("gamecard:/", "/dump_1", true); },
     "Failed to allocate memory"},
};

INSTANTIATE_TEST_SUITE_P(Buffers, AllocFailure, ::testing::ValuesIn(kAllocCases), testsupport::caseName);

class TransferBuffer : public tooltest::ToolTest {};

// A tree dump copies all its files through one transfer buffer, taken at the first file.
TEST_F(TransferBuffer, OneForAWholeTreeDump) {
    tooltest::ListingTree tree;
    tree.dirs[""] = {{"a.bin", hzn::os::EntryType::File, 3},
                     {"d", hzn::os::EntryType::Directory, 0},
                     {"b.bin", hzn::os::EntryType::File, 2}};
    tree.dirs["d"] = {{"c.bin", hzn::os::EntryType::File, 1}};
    tree.files["a.bin"] = {1, 2, 3};
    tree.files["b.bin"] = {4, 5};
    tree.files["d/c.bin"] = {6};
    boot(config({tooltest::listingCard(tree)}));
    FsDeviceOperator op{};
    ASSERT_EQ(fsOpenDeviceOperator(&op), 0u);
    FsFileSystem fs{};
    ASSERT_TRUE(openPartitionFs(&fs, &op, 1));
    ASSERT_GE(fsdevMountDevice("gamecard", fs), 0);
    g_countSize = 1048576;
    g_counted = 0;
    EXPECT_TRUE(copyDirectory("gamecard:/", "/dump_1", true));
    g_countSize = 0;
    EXPECT_EQ(g_counted, 1u);
    EXPECT_EQ(sd().fileSize("dump_1/d/c.bin"), 1);
    fsdevUnmountDevice("gamecard");
    fsDeviceOperatorClose(&op);
}

} // namespace
