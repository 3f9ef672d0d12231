/*
 * Streams zip and 7z members out of one file through libarchive, which pulls the file's bytes by
 * callbacks that read, seek and skip on this object's own position. open() must succeed first;
 * next() then moves to a member and read() hands out its decompressed bytes in order until 0. A
 * host read error is kept in readErrno_ by the read callback, and the public calls look at it
 * before libarchive's own status, so a failing disk is not reported as a damaged archive.
 */
#include "images/reading/archive_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <stdio.h>

#include <algorithm>
#include <cstring>

namespace cardimages {

namespace {

/// How much of the archive's file one read takes: a listing reads this much at each member it looks at.
constexpr size_t kFileChunk = 128 << 10;

// The text belongs to libarchive and may be null or empty, so it is copied here, with `otherwise`
// standing in.
std::string archiveError(archive* a, const char* otherwise) {
    const char* e = archive_error_string(a);
    return e != nullptr && *e != '\0' ? e : otherwise;
}

} // namespace

void ArchiveReader::Free::operator()(archive* a) const {
    archive_read_free(a);
}

ArchiveReader::ArchiveReader() = default;
ArchiveReader::~ArchiveReader() = default;

ArchiveReader::Opened ArchiveReader::open(const std::string& path, std::string& err) {
    if (!io::openRegularFile(path, fd_, size_, err)) {
        return Opened::Failed;
    }
    a_.reset(archive_read_new());
    if (!a_ || archive_read_support_format_zip(a_.get()) != ARCHIVE_OK ||
        archive_read_support_format_7zip(a_.get()) != ARCHIVE_OK ||
        archive_read_set_callback_data(a_.get(), this) != ARCHIVE_OK ||
        archive_read_set_read_callback(a_.get(), readCallback) != ARCHIVE_OK ||
        archive_read_set_seek_callback(a_.get(), seekCallback) != ARCHIVE_OK ||
        archive_read_set_skip_callback(a_.get(), skipCallback) != ARCHIVE_OK) {
        err = path + ": out of memory for the archive reader";
        return Opened::Failed;
    }
    // Sized before opening, since archive_read_open1 already calls readCallback, which hands out
    // pointers into this buffer.
    buf_.resize(kFileChunk);
    // Opening tells the format from the first bytes (and, for a zip, its end).
    if (archive_read_open1(a_.get()) != ARCHIVE_OK) {
        if (readErrno_ != 0) {
            err = path + ": cannot read: " + std::strerror(readErrno_);
            return Opened::Failed;
        }
        // No format recognised means neither reader claimed the bytes; past this point the file
        // did look like an archive, so failing is an error.
        if (archive_format(a_.get()) == 0) {
            return Opened::NotArchive;
        }
        err = path + ": a damaged " + formatName() + " archive: " + archiveError(a_.get(), "cannot be read");
        return Opened::Failed;
    }
    return Opened::Archive;
}

int ArchiveReader::next(MemberHeader& h, std::string& err) {
    // True only for a member of which nothing was taken: no bytes copied, no block waiting, and
    // its end not reached.
    if (entered_ && memberAt_ == 0 && blockLeft_ == 0 && !blockEnd_ &&
        (archive_format(a_.get()) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_7ZIP) {
        // The 7z reader (libarchive 3.6) cannot go past a compressed member none of whose data was taken:
        // the next member's data then reads as truncated. One block taken first lets it.
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        archive_read_data_block(a_.get(), &block, &size, &offset);
    }
    entered_ = true;
    // The old block's memory is libarchive's and does not outlive the next header call, so the
    // pointer is dropped first.
    block_ = nullptr;
    blockLeft_ = 0;
    blockEnd_ = false;
    memberAt_ = 0;
    checksum_.clear();
    archive_entry* e = nullptr;
    const int r = archive_read_next_header(a_.get(), &e);
    if (r == ARCHIVE_EOF) {
        return 0;
    }
    if (readErrno_ != 0) {
        err = std::string("cannot read: ") + std::strerror(readErrno_);
        return -1;
    }
    // A warning still comes with a usable header, so only worse results end the listing.
    if ((r != ARCHIVE_OK && r != ARCHIVE_WARN) || e == nullptr) {
        err = "a damaged " + std::string(formatName()) +
              " archive: " + archiveError(a_.get(), "its headers cannot be read (truncated?)");
        return -1;
    }
    const char* name = archive_entry_pathname(e);
    h.name = name != nullptr ? name : "";
    h.sized = archive_entry_size_is_set(e) != 0;
    // An unset or negative size becomes 0; h.sized tells an unset size from a stated 0.
    h.size = h.sized && archive_entry_size(e) > 0 ? std::uint64_t(archive_entry_size(e)) : 0;
    h.regular = archive_entry_filetype(e) == AE_IFREG;
    h.encrypted = archive_entry_is_encrypted(e) != 0;
    return 1;
}

long ArchiveReader::read(std::span<std::uint8_t> dst, std::string& err, std::string& checksum) {
    // Blocks are taken as the archive gives them: a checksum's verdict may come with the last one, which
    // archive_read_data would drop with its count.
    while (blockLeft_ == 0 && !blockEnd_) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int r = archive_read_data_block(a_.get(), &block, &size, &offset);
        if (readErrno_ != 0) {
            err = std::string("cannot read: ") + std::strerror(readErrno_);
            return -1;
        }
        if (r == ARCHIVE_EOF) {
            blockEnd_ = true;
            break;
        }
        if (r == ARCHIVE_WARN) {
            // The archive's checksum of the member disagrees with the bytes read.
            checksum_ = archiveError(a_.get(), "its checksum does not match");
        } else if (r != ARCHIVE_OK) {
            err = archiveError(a_.get(), "cannot be decompressed");
            return -1;
        }
        // memberAt_ counts bytes already copied out, so a block must start exactly there: after
        // 65536 bytes, one at offset 131072 would leave a hole and is refused.
        if (size > 0 && (offset < 0 || std::uint64_t(offset) != memberAt_)) {
            err = "its bytes are not stored in order (a sparse member)";
            return -1;
        }
        block_ = static_cast<const std::uint8_t*>(block);
        blockLeft_ = size;
    }
    if (blockLeft_ == 0) {
        checksum = checksum_;
        return 0;
    }
    // A block larger than `dst` is served over several calls: 100000 bytes into a 65536-byte `dst`
    // give 65536, then 34464. `dst` must not be empty, as the 0 returned would look like the
    // member's end.
    const size_t n = std::min(blockLeft_, dst.size());
    std::memcpy(dst.data(), block_, n);
    block_ += n;
    blockLeft_ -= n;
    memberAt_ += n;
    return long(n);
}

const char* ArchiveReader::formatName() const {
    return a_ && (archive_format(a_.get()) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_7ZIP ? "7z" : "zip";
}

long ArchiveReader::readCallback(archive*, void* self, const void** buf) {
    ArchiveReader& r = *static_cast<ArchiveReader*>(self);
    std::uint64_t got = 0;
    std::span<std::uint8_t> dst(reinterpret_cast<std::uint8_t*>(r.buf_.data()), r.buf_.size());
    if (const int e = io::read(r.fd_.get(), r.pos_, dst, got)) {
        r.readErrno_ = e;
        return -1;
    }
    r.pos_ += got;
    // Counts bytes read again after a seek back, so it can exceed the file's size.
    r.fileRead_ += got;
    *buf = r.buf_.data();
    return long(got);
}

std::int64_t ArchiveReader::seekCallback(archive*, void* self, std::int64_t off, int whence) {
    ArchiveReader& r = *static_cast<ArchiveReader*>(self);
    // SEEK_END counts from the size taken at open(): in a 1000-byte file, offset -22 gives 978.
    const std::int64_t base = whence == SEEK_SET   ? 0
                              : whence == SEEK_CUR ? std::int64_t(r.pos_)
                                                   : std::int64_t(r.size_);
    const std::int64_t to = base + off;
    if (to < 0) {
        return ARCHIVE_FATAL;
    }
    r.pos_ = std::uint64_t(to);
    return to;
}

std::int64_t ArchiveReader::skipCallback(archive*, void* self, std::int64_t n) {
    ArchiveReader& r = *static_cast<ArchiveReader*>(self);
    if (n < 0) {
        return 0;
    }
    const std::uint64_t left = r.size_ > r.pos_ ? r.size_ - r.pos_ : 0;
    // Never goes past the end: at 900 of 1000, a request for 500 skips 100 and reports 100.
    const std::uint64_t skip = std::min<std::uint64_t>(std::uint64_t(n), left);
    r.pos_ += skip;
    return std::int64_t(skip);
}

} // namespace cardimages
