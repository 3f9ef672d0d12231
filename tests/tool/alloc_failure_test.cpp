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
size_t g_failSize = 0; ///< a nothrow array allocation of this many bytes fails; 0 for none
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
};

INSTANTIATE_TEST_SUITE_P(Buffers, AllocFailure, ::testing::ValuesIn(kAllocCases), testsupport::caseName);

} // namespace
