// The files a run writes on the SD card: the host's SD card, seen through a layer that notes every file
// created, written, resized or deleted, with its size.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "os/sdcard.h"

namespace hzn::host {

/// The files changed on the SD card since the last take. Safe to use from any thread.
class SdWriteLog {
  public:
    /// Path (relative to the SD card's root) to the file's size, or nothing when it was deleted.
    using Changes = std::map<std::string, std::optional<u64>>;

    void sized(std::string_view path, u64 size);
    void deleted(std::string_view path);
    /// The changes noted since the last take.
    Changes take();
    /// The changes noted since the last take, which stay noted.
    Changes peek() const;

  private:
    mutable std::mutex mutex_;
    Changes changes_;
};

/// `sd` with every change to its files noted in `log`.
std::shared_ptr<os::SdCard> loggingWrites(std::shared_ptr<os::SdCard> sd, std::shared_ptr<SdWriteLog> log);

} // namespace hzn::host
