// Files on an SD card (or any file system of the console) as tests set them up and read them back.
#pragma once
#include <string>
#include <vector>

#include "os/fs_backend.h"

namespace testsupport {

/// Makes a directory and its parents ("a/b/c": "a", "a/b", "a/b/c"); those that exist are kept.
void makeDirs(hzn::os::FileSystem& fs, const std::string& path);
/// Writes a whole file, its parents created; fails the current test when any byte is not written.
void putFile(hzn::os::FileSystem& fs, const std::string& path, const std::vector<u8>& data);
/// Up to `len` bytes at `off` of a file; empty when it cannot be read.
std::vector<u8> readRange(hzn::os::FileSystem& fs, const std::string& path, u64 off, u64 len);

} // namespace testsupport
