/*
 * Serves the members of an archive that hold one image as a single run of bytes. The first read()
 * starts a thread running produce(), which takes blocks from free_, has fill() decompress into
 * them and queues them on full_; read() copies out of one block at a time and hands it back once
 * used up. mutex_ guards both queues, ended_ and stop_, and changed_ wakes the side that waits.
 * When the thread cannot be started, read() calls fill() itself. openMember() makes a one-part
 * stream of a member that findMember() has looked up by name.
 */
#include "images/reading/member_stream.h"

#include <algorithm>
#include <cstring>

namespace cardimages {

namespace {

/// The decompressing thread runs this far ahead of the reader of the stream, at most.
constexpr size_t kBlockSize = 1 << 20;
// The block the reader is working on is one of these, so a stream buffers 4 MiB at most.
constexpr size_t kBlocks = 4;

std::string bytesText(std::uint64_t n) {
    return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

/// Why a member's header says it cannot be read as it was listed; "" when it can.
std::string headerProblem(const MemberHeader& h, const MemberRef& ref) {
    // Compared before anything else: the archive is opened anew for reading, and another member
    // may now stand at the listed index.
    if (h.name != ref.name || !h.regular) {
        return "no longer in the archive (it changed since it was listed)";
    }
    if (h.encrypted) {
        return "an encrypted member: not read";
    }
    if (!h.sized) {
        return "its header states no size: not read";
    }
    if (h.size > kMaxMemberBytes) {
        return "its header states " + bytesText(h.size) + ", more than the " + bytesText(kMaxMemberBytes) +
               " read from an archive";
    }
    // size_ was summed from the listed sizes, so a member of another size would break the length
    // the stream has announced.
    if (h.size != ref.size) {
        return "its size changed since it was listed";
    }
    return "";
}

} // namespace

MemberStream::MemberStream(ArchivedImage image) : image_(std::move(image)) {
    for (const MemberRef& p : image_.parts) {
        size_ += p.size;
    }
}

MemberStream::~MemberStream() {
    {
        // Set under mutex_, so that the thread cannot miss it between testing its condition and
        // going to sleep. It looks at stop_ only between blocks, so the join may last until the
        // block in hand is filled.
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool MemberStream::openPart(size_t p) {
    const MemberRef& ref = image_.parts[p];
    // readerAt_ counts the headers read, so after member 2 it is 3. A part at index 3 is reached
    // by reading on; one at index 1 or 2 lies behind and needs a new reader.
    if (!reader_ || readerAt_ >= ref.index + 1) {
        // A part stored before the one read last: the archive's headers are read again from the first.
        if (reader_) {
            // Keeps the bytes of the reader about to be dropped, so that fileRead_ stays a total
            // over the readers.
            readerBase_ += reader_->fileBytesRead();
        }
        reader_ = std::make_unique<ArchiveReader>();
        readerAt_ = 0;
        std::string err;
        const ArchiveReader::Opened o = reader_->open(image_.archive, err);
        if (o != ArchiveReader::Opened::Archive) {
            producerError_ =
                o == ArchiveReader::Opened::Failed ? err : image_.archive + ": no longer an archive";
            return false;
        }
    }
    MemberHeader h;
    while (readerAt_ <= ref.index) {
        std::string err;
        const int r = reader_->next(h, err);
        fileRead_ = readerBase_ + reader_->fileBytesRead();
        if (r <= 0) {
            producerError_ = r < 0 ? err : "no longer in the archive (it changed since it was listed)";
            return false;
        }
        readerAt_++;
    }
    if (const std::string why = headerProblem(h, ref); !why.empty()) {
        producerError_ = why;
        return false;
    }
    return true;
}

// Goes on to the next part when one ends, so a block may hold bytes of several. False can come
// with bytes in `b`, those decoded before the end or the error, and they are still handed on. When
// the last byte exactly fills the block the result is true, and the next call finds the end with a
// length of 0.
bool MemberStream::fill(Block& b) {
    b.length = 0;
    while (b.length < b.data.size()) {
        if (!inPart_) {
            if (part_ == image_.parts.size()) {
                return false;
            }
            if (!openPart(part_)) {
                failed_ = true;
                return false;
            }
            inPart_ = true;
            partRead_ = 0;
        }
        const MemberRef& ref = image_.parts[part_];
        std::string err, checksum;
        const long n = reader_->read(std::span(b.data).subspan(b.length), err, checksum);
        fileRead_ = readerBase_ + reader_->fileBytesRead();
        if (n < 0) {
            producerError_ = err;
            failed_ = true;
            return false;
        }
        partRead_ += std::uint64_t(n);
        // Checked before b.length grows, so the bytes of a read that passes the stated size are
        // not handed on.
        if (partRead_ > ref.size) {
            producerError_ = "more bytes than the " + bytesText(ref.size) + " its header states";
            failed_ = true;
            return false;
        }
        b.length += size_t(n);
        // Only at the end of the member can it be found too short. A checksum that differs is
        // noted, not treated as an error, and the stream goes on.
        if (n == 0) {
            if (partRead_ != ref.size) {
                producerError_ =
                    bytesText(partRead_) + ", fewer than the " + bytesText(ref.size) + " its header states";
                failed_ = true;
                return false;
            }
            if (!checksum.empty()) {
                producerChecksum_ += (producerChecksum_.empty() ? "" : "; ") +
                                     (image_.parts.size() > 1 ? ref.name + ": " : std::string()) + checksum;
            }
            inPart_ = false;
            part_++;
        }
    }
    return true;
}

void MemberStream::produce() {
    for (;;) {
        std::unique_ptr<Block> b;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stop_ || !free_.empty(); });
            if (stop_) {
                return;
            }
            b = std::move(free_.front());
            free_.pop_front();
        }
        // failed_, producerError_ and producerChecksum_ are the thread's until it says it ended.
        const bool more = fill(*b);
        {
            std::lock_guard lock(mutex_);
            if (b->length > 0) {
                full_.push_back(std::move(b));
            }
            // Set in the same locked step as the push: a reader that finds full_ empty and ended_
            // true knows nothing more comes, and may then read failed_, part_ and the messages.
            ended_ = !more;
        }
        changed_.notify_all();
        if (!more) {
            return;
        }
    }
}

// Copies from one block per call, so it may give fewer bytes than `dst` holds before the end.
// Bytes decoded ahead of an error are given first; nullopt follows, and is repeated on later
// calls.
std::optional<size_t> MemberStream::read(std::span<std::uint8_t> dst) {
    if (!started_) {
        started_ = true;
        if (size_ > kMaxMemberBytes) {
            error_ = "its members state " + bytesText(size_) + ", more than the " +
                     bytesText(kMaxMemberBytes) + " read from an archive";
            done_ = failed_ = true;
        } else {
            for (size_t i = 0; i < kBlocks; i++) {
                free_.push_back(std::make_unique<Block>(Block{std::vector<std::uint8_t>(kBlockSize), 0}));
            }
            // Without a thread the bytes are decompressed as they are asked for.
            threaded_ = io::startThread([this] { produce(); }, thread_) == 0;
        }
    }
    for (;;) {
        if (current_ && currentAt_ < current_->length) {
            const size_t n = std::min(dst.size(), current_->length - currentAt_);
            std::memcpy(dst.data(), current_->data.data() + currentAt_, n);
            currentAt_ += n;
            return n;
        }
        if (done_) {
            if (failed_) {
                return std::nullopt;
            }
            return 0;
        }
        currentAt_ = 0;
        if (!threaded_) {
            // Without a thread one block is enough: the others are freed and this one is filled
            // again and again.
            if (!current_) {
                current_ = std::move(free_.front());
                free_.clear();
            }
            if (!fill(*current_)) {
                done_ = true;
            }
        } else {
            std::unique_lock lock(mutex_);
            if (current_) {
                free_.push_back(std::move(current_));
                changed_.notify_all();
            }
            changed_.wait(lock, [&] { return !full_.empty() || ended_; });
            if (!full_.empty()) {
                current_ = std::move(full_.front());
                full_.pop_front();
            } else {
                done_ = true;
            }
        }
        if (done_) {
            checksum_ = producerChecksum_;
            // A failure does not move part_ on, so it still indexes the part to name.
            error_ = failed_ ? (image_.parts.size() > 1 && part_ < image_.parts.size()
                                    ? image_.parts[part_].name + ": " + producerError_
                                    : producerError_)
                             : "";
        }
    }
}

bool findMember(const std::string& archive, const std::string& member, MemberRef& out, std::string& err) {
    ArchiveReader reader;
    const ArchiveReader::Opened o = reader.open(archive, err);
    if (o == ArchiveReader::Opened::NotArchive) {
        err = archive + ": not a zip or 7z archive";
    }
    if (o != ArchiveReader::Opened::Archive) {
        return false;
    }
    MemberHeader h;
    // Counts members that are not regular too, as openPart() does when it looks for the member
    // again.
    for (size_t index = 0; index < kMaxArchiveMembers; index++) {
        std::string why;
        const int r = reader.next(h, why);
        if (r < 0) {
            err = archive + ": " + why;
            return false;
        }
        if (r == 0) {
            break;
        }
        if (h.name == member && h.regular) {
            out = {member, index, h.size};
            return true;
        }
    }
    err = archive + ": no member named " + member;
    return false;
}

std::unique_ptr<MemberStream> openMember(const std::string& archive, const std::string& member,
                                         std::string& err) {
    MemberRef ref;
    if (!findMember(archive, member, ref, err)) {
        return nullptr;
    }
    // An encrypted member is still found; headerProblem() turns it down at the first read().
    return std::make_unique<MemberStream>(ArchivedImage{archive, {std::move(ref)}, archive + "/" + member});
}

} // namespace cardimages
