// The bytes of an image kept in an archive, as a ByteStream: its member, or its split parts joined in part
// order, decompressed by a thread of their own while the reader of the stream works on the bytes before.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "images/reading/archive_reader.h"
#include "images/reading/byte_stream.h"

namespace cardimages {

/// One member of an archive: its name, its place among the archive's headers (0 the first; two members may
/// share a name) and the size its header states.
struct MemberRef {
    std::string name;
    size_t index = 0;
    std::uint64_t size = 0;
};

/// An image kept in an archive: the archive's path as given and the members holding its parts, in order.
struct ArchivedImage {
    std::string archive;
    std::vector<MemberRef> parts;
    /// The image's path in output: ARCHIVE/MEMBER (for the folder form, the folder holding the parts).
    std::string path;
};

class MemberStream : public ByteStream {
  public:
    /// A stream of `image`'s parts; nothing is opened or read before the first read().
    explicit MemberStream(ArchivedImage image);
    ~MemberStream() override;
    MemberStream(const MemberStream&) = delete;
    MemberStream& operator=(const MemberStream&) = delete;

    std::uint64_t size() const override { return size_; }
    std::optional<size_t> read(std::span<std::uint8_t> dst) override;
    const std::string& error() const override { return error_; }

    /// What the archive's own checksums said of the parts read whose bytes differ from them ("" when
    /// none did): valid once read() has returned 0.
    const std::string& checksumFailure() const { return checksum_; }
    /// Bytes read from the archive's file so far (by the decompressing thread too).
    std::uint64_t fileBytesRead() const { return fileRead_.load(); }

  private:
    struct Block {
        std::vector<std::uint8_t> data;
        size_t length = 0;
    };
    /// Fills `b` with the next bytes of the parts; false at the end or on an error (then said in error_).
    bool fill(Block& b);
    /// Positions the reader at the header of part `p`, checking that it is still the member listed.
    bool openPart(size_t p);
    void produce();

    ArchivedImage image_;
    std::uint64_t size_ = 0;
    std::unique_ptr<ArchiveReader> reader_;
    size_t readerAt_ = 0; ///< the index of the member whose header reader_ read last
    size_t part_ = 0;
    bool inPart_ = false;
    std::uint64_t partRead_ = 0;
    std::atomic<std::uint64_t> fileRead_{0};
    std::uint64_t readerBase_ = 0; ///< file bytes of the readers closed before reader_

    // Shared with the decompressing thread, under mutex_.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<Block>> full_, free_;
    bool ended_ = false, failed_ = false, stop_ = false;
    std::string producerError_, producerChecksum_;

    bool started_ = false, threaded_ = false, done_ = false;
    std::unique_ptr<Block> current_;
    size_t currentAt_ = 0;
    std::string error_, checksum_;
    std::jthread thread_;
};

/// The first regular member named `member` of the archive `archive`: false and why when the archive cannot
/// be read or holds none.
bool findMember(const std::string& archive, const std::string& member, MemberRef& out, std::string& err);

/// Opens the member `member` of the archive `archive` as a stream (the first member of that name): nullptr
/// and why when the archive cannot be read or holds no such member.
std::unique_ptr<MemberStream> openMember(const std::string& archive, const std::string& member,
                                         std::string& err);

} // namespace cardimages
