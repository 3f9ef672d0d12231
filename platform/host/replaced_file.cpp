/*
 * Writes a new file beside an existing one and swaps it in at the end. A call to open checks the
 * target and creates the output, append adds bytes at a running offset, and publish replaces the
 * target. Both append and publish use the output without checking for it, so they need a
 * successful open first.
 */
#include "host/replaced_file.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "hzn/types.h"
#include "images/reading/image_io.h"

namespace hzn::host {

namespace io = cardimages::io;

bool ReplacedFile::open(const std::string& path, const std::string& tempPrefix, std::string& err,
                        bool& refused) {
    refused = false;
    io::Place place;
    if (!io::openPlace(path, O_RDONLY, place, err)) {
        return false;
    }
    struct stat st;
    if (const int e = io::statAt(place.dir.get(), place.name, st, false); e == 0) {
        refused = S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode);
        if (refused) {
            err = S_ISLNK(st.st_mode) ? "it is a symbolic link" : "it is not a regular file";
            return false;
        }
    } else if (e != ENOENT) {
        err = std::strerror(e);
        return false;
    }
    auto file = std::make_unique<cardimages::OutputFile>(std::move(place), tempPrefix);
    if (!file->create(err)) {
        return false;
    }
    // Stored only once created, so a failed open leaves isOpen as it was.
    file_ = std::move(file);
    size_ = 0;
    return true;
}

bool ReplacedFile::append(std::string_view bytes, std::string& err) {
    const auto* data = reinterpret_cast<const u8*>(bytes.data());
    if (const int e = io::write(file_->fd(), size_, std::span<const u8>(data, bytes.size()))) {
        err = std::strerror(e);
        return false;
    }
    // Advances only after a successful write.
    size_ += bytes.size();
    return true;
}

bool ReplacedFile::publish(std::string& err) {
    const bool ok = file_->publishReplacing(err);
    file_.reset();
    return ok;
}

} // namespace hzn::host
