// A file named on the command line that a run writes (--report, --trace). The name keeps the file it held
// until the new one is whole: the new one is written beside it as a temporary, synced, then renamed over
// it. A name that is a symbolic link, or anything but a regular file, is refused before anything is written.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "hzn/types.h"
#include "images/output/output_file.h"

namespace hzn::host {

class ReplacedFile {
  public:
    /// Checks `path` (missing, or a regular file that is no link) and creates the temporary beside it,
    /// named `tempPrefix`XXXXXX.tmp where the file system has no unnamed files. False and why otherwise;
    /// `refused` tells a name that cannot take the file from a directory that cannot be written.
    bool open(const std::string& path, const std::string& tempPrefix, std::string& err, bool& refused);
    bool isOpen() const { return file_ != nullptr; }
    /// Appends `bytes` to the new file. False and why.
    bool append(std::string_view bytes, std::string& err);
    /// Puts the new file in place of the old. False and why; the temporary is then removed.
    bool publish(std::string& err);

  private:
    std::unique_ptr<cardimages::OutputFile> file_;
    u64 size_ = 0;
};

} // namespace hzn::host
