/*
 * Creates directories and files through the emulated file system's own interface and reads ranges
 * of them back.
 */
#include "support/sd_files.h"

#include <gtest/gtest.h>

#include <memory>

#include "hzn/path.h"

namespace testsupport {

void makeDirs(hzn::os::FileSystem& fs, const std::string& path) {
    std::string prefix;
    for (std::string_view comp : hzn::path::components(path)) {
        if (!prefix.empty()) {
            prefix += '/';
        }
        prefix += comp;
        // The result is ignored, so a parent that already exists does not stop the walk to the
        // deeper ones.
        fs.createDirectory(prefix);
    }
}

void putFile(hzn::os::FileSystem& fs, const std::string& path, const std::vector<u8>& data) {
    if (auto slash = path.rfind('/'); slash != std::string::npos) {
        makeDirs(fs, path.substr(0, slash));
    }
    fs.createFile(path);
    std::unique_ptr<hzn::os::File> f;
    // A failed ASSERT returns from this function only; the calling test goes on unless it checks
    // for the failure.
    ASSERT_EQ(fs.openFile(path, hzn::os::OpenWrite, f), 0u) << path;
    u64 written = 0;
    ASSERT_EQ(f->write(0, data, written), 0u) << path;
    ASSERT_EQ(written, data.size()) << path;
}

std::vector<u8> readRange(hzn::os::FileSystem& fs, const std::string& path, u64 off, u64 len) {
    std::unique_ptr<hzn::os::File> f;
    if (fs.openFile(path, hzn::os::OpenRead, f) != 0) {
        return {};
    }
    std::vector<u8> out(len);
    u64 got = 0;
    if (f->read(off, out, got) != 0) {
        return {};
    }
    // A range that runs past the end gives fewer bytes, so the buffer is cut to what was read.
    out.resize(got);
    return out;
}

} // namespace testsupport
