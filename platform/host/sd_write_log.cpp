/*
 * Wraps an SD card so that changes to its files are carried out first and then noted in a locked
 * map from path to latest size. The card wrapper notes creations and deletions itself, and hands
 * out a file wrapper for files opened for writing, which notes their writes and resizes. Callers
 * get the results of the wrapped card or file unchanged. Only the last state of a path is kept, so
 * a file written and then deleted appears just as deleted.
 */
#include "host/sd_write_log.h"

#include <algorithm>
#include <utility>

namespace hzn::host {

void SdWriteLog::sized(std::string_view path, u64 size) {
    std::lock_guard lock(mutex_);
    changes_.insert_or_assign(std::string(path), size);
}

void SdWriteLog::deleted(std::string_view path) {
    std::lock_guard lock(mutex_);
    // The entry stays in the map without a size, which tells a deleted file from one that was not
    // touched.
    changes_.insert_or_assign(std::string(path), std::nullopt);
}

SdWriteLog::Changes SdWriteLog::take() {
    std::lock_guard lock(mutex_);
    // Reading and emptying happen under one lock, so a change from another thread lands either in
    // this result or in a later one.
    return std::exchange(changes_, {});
}

SdWriteLog::Changes SdWriteLog::peek() const {
    std::lock_guard lock(mutex_);
    return changes_;
}

namespace {

/// A file open for writing: each write or resize notes the file's size.
class LoggedFile : public os::File {
  public:
    LoggedFile(std::unique_ptr<os::File> inner, std::string path, SdWriteLog& log)
        : inner_(std::move(inner)), path_(std::move(path)), log_(log) {
        // Starts from the size the file already has, so that a write inside it does not note it as
        // shorter.
        if (R_FAILED(inner_->getSize(size_))) {
            size_ = 0;
        }
    }
    Result read(u64 off, std::span<u8> dst, u64& got) override { return inner_->read(off, dst, got); }
    Result write(u64 off, std::span<const u8> src, u64& written) override {
        const Result rc = inner_->write(off, src, written);
        // Judged by the bytes written, not by the result, so a write that fails part way is noted
        // too. In a file of 100 bytes, 10 bytes at offset 0 leave the size at 100, and 10 at
        // offset 95 make it 105.
        if (written > 0) {
            size_ = std::max(size_, off + written);
            log_.sized(path_, size_);
        }
        return rc;
    }
    Result getSize(u64& size) override { return inner_->getSize(size); }
    Result setSize(u64 size) override {
        const Result rc = inner_->setSize(size);
        // A resize that failed may still have changed the file: its size says what it holds.
        if (R_SUCCEEDED(rc)) {
            size_ = size;
        } else if (u64 now = 0; R_SUCCEEDED(inner_->getSize(now))) {
            size_ = now;
        }
        log_.sized(path_, size_);
        return rc;
    }
    Result flush() override { return inner_->flush(); }

  private:
    std::unique_ptr<os::File> inner_;
    std::string path_;
    // A plain reference: the log must outlive the files opened through the card.
    SdWriteLog& log_;
    u64 size_ = 0;
};

class LoggedSdCard : public os::SdCard {
  public:
    LoggedSdCard(std::shared_ptr<os::SdCard> inner, std::shared_ptr<SdWriteLog> log)
        : inner_(std::move(inner)), log_(std::move(log)) {}
    os::SdCardOptions& options() override { return inner_->options(); }
    Result createFile(std::string_view path) override {
        const Result rc = inner_->createFile(path);
        if (R_SUCCEEDED(rc)) {
            log_->sized(path, 0);
        }
        return rc;
    }
    Result createDirectory(std::string_view path) override { return inner_->createDirectory(path); }
    Result deleteFile(std::string_view path) override {
        const Result rc = inner_->deleteFile(path);
        if (R_SUCCEEDED(rc)) {
            log_->deleted(path);
        }
        return rc;
    }
    Result getEntryType(std::string_view path, os::EntryType& type) override {
        return inner_->getEntryType(path, type);
    }
    Result openFile(std::string_view path, u32 mode, std::unique_ptr<os::File>& out) override {
        const Result rc = inner_->openFile(path, mode, out);
        if (R_SUCCEEDED(rc) && (mode & os::OpenWrite) != 0) {
            out = std::make_unique<LoggedFile>(std::move(out), std::string(path), *log_);
        }
        return rc;
    }
    Result listDirectory(std::string_view path, std::vector<os::DirEntry>& out) override {
        return inner_->listDirectory(path, out);
    }
    Result getFreeSpace(u64& bytes) override { return inner_->getFreeSpace(bytes); }

  private:
    std::shared_ptr<os::SdCard> inner_;
    std::shared_ptr<SdWriteLog> log_;
};

} // namespace

std::shared_ptr<os::SdCard> loggingWrites(std::shared_ptr<os::SdCard> sd, std::shared_ptr<SdWriteLog> log) {
    return std::make_shared<LoggedSdCard>(std::move(sd), std::move(log));
}

} // namespace hzn::host
