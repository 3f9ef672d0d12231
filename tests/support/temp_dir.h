// A temporary directory for a test: fresh under $TMPDIR (or /tmp), removed with everything in it, also
// trees deeper than PATH_MAX.
#pragma once
#include <filesystem>
#include <string>

namespace testsupport {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

  private:
    std::filesystem::path path_;
};

} // namespace testsupport
