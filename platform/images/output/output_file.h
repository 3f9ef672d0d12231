// A new file that appears under its name only complete and durable, and never in place of a file that
// exists: it is written unnamed (O_TMPFILE) or under a temporary name beside its name, synced, then linked
// or renamed there without replacing anything, and the directory is synced. Until then, SIGINT, SIGTERM and
// SIGHUP remove it (SignalPolicy); after a SIGKILL or a power cut, an unnamed file vanishes and a named one
// is left under its temporary name ("carddump-trim-XXXXXX.tmp" for trim's), never under the output's.
#pragma once
#include <sys/stat.h>

#include <string>

#include "images/reading/image_io.h"
#include "images/commands/signal_handlers.h"

namespace cardimages {

class OutputFile {
  public:
    /// `place`: the directory (opened for reading, so that it can be synced) and the name to publish under.
    /// `tempPrefix` begins the temporary name where the file system has no unnamed files.
    explicit OutputFile(io::Place place, std::string tempPrefix = "carddump-trim-")
        : place_(std::move(place)), tempPrefix_(std::move(tempPrefix)) {}
    /// Removes the file unless it was published.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    /// Creates the file, unnamed where the file system can link such a file later, else under a temporary
    /// name; open for reading too, so that what was written can be read back. False and why otherwise.
    bool create(std::string& err);
    int fd() const { return fd_.get(); }

    /// Syncs the file, gives it its name unless that name exists (`exists` is then set), and syncs the
    /// directory. False and why when any step fails: nothing is then left under either name.
    bool publish(std::string& err, bool& exists);
    /// Syncs the file and gives it its name in place of what the name holds (an unnamed file gets a
    /// temporary name first), then syncs the directory: the name holds the old file or the whole new one,
    /// never a part. False and why when a step fails (before the rename, the old file is left as it was).
    bool publishReplacing(std::string& err);

  private:
    void unpublish();
    bool nameTemporary(std::string& err);

    io::Place place_;
    std::string tempPrefix_;
    io::UniqueFd fd_;
    struct stat st_ {};
    std::string procPath_; ///< For an unnamed file: the /proc name that links it.
    std::string tempName_; ///< "" for an unnamed file, or once published
    bool published_ = false;
};

} // namespace cardimages
