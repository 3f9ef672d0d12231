// Verifying an image read once, in order: for every image (well formed, damaged, hostile, in every form)
// the verdict and analysis equal those of the same bytes verified as a file, whatever sizes the stream's
// reads come in; a header the read has gone by fails, named; a stream that fails or is stopped says so.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "cardformat/card_layout.h"
#include "images/card/image_verify.h"
#include "images/card/stream_verify.h"
#include "images/reading/image_source.h"
#include "support/cases.h"
#include "support/host_fault_loop.h"
#include "support/image_files.h"

namespace images_test {
namespace {

namespace tool = cardimages;
using hzn::format::hexString;

/// A byte vector read in chunks whose sizes cycle through `sizes`; with `failAt`, the read that reaches
/// that offset fails. Counts what was read.
class MemoryStream : public tool::ByteStream {
  public:
    MemoryStream(const Bytes& bytes, std::vector<size_t> sizes, std::optional<uint64_t> failAt = {})
        : bytes_(bytes), sizes_(std::move(sizes)), failAt_(failAt) {}
    std::uint64_t size() const override { return bytes_.size(); }
    std::optional<size_t> read(std::span<std::uint8_t> dst) override {
        size_t n = std::min({dst.size(), sizes_[next_++ % sizes_.size()], size_t(bytes_.size() - pos_)});
        if (failAt_ && pos_ + n > *failAt_) {
            error_ = "inflate: invalid block";
            return std::nullopt;
        }
        std::copy_n(bytes_.begin() + long(pos_), n, dst.begin());
        pos_ += n;
        return n;
    }
    const std::string& error() const override { return error_; }
    uint64_t pos() const { return pos_; }

  private:
    const Bytes& bytes_;
    std::vector<size_t> sizes_;
    std::optional<uint64_t> failAt_;
    size_t next_ = 0;
    uint64_t pos_ = 0;
    std::string error_;
};

/// A file read with read(2), as it comes.
class FileStream : public tool::ByteStream {
  public:
    explicit FileStream(const fs::path& p) : fd_(::open(p.c_str(), O_RDONLY)), size_(fs::file_size(p)) {}
    ~FileStream() override { ::close(fd_); }
    std::uint64_t size() const override { return size_; }
    std::optional<size_t> read(std::span<std::uint8_t> dst) override {
        const ssize_t n = ::read(fd_, dst.data(), dst.size());
        if (n < 0) {
            error_ = std::strerror(errno);
            return std::nullopt;
        }
        return size_t(n);
    }
    const std::string& error() const override { return error_; }

  private:
    int fd_;
    std::uint64_t size_;
    std::string error_;
};

/// Every field of an analysis that output or the checks depend on, one per line.
std::string describe(const tool::CardAnalysis& a) {
    std::ostringstream s;
    s << "kind " << int(a.kind) << " key area " << a.keyArea << " size " << a.imageSize << " data end "
      << a.dataEnd << " state " << int(a.state) << " certificate " << int(a.certificate) << "\n";
    if (a.header) {
        const hzn::format::CardHeader& h = *a.header;
        s << "header " << h.secureAreaStart << " " << h.backupAreaStart << " " << int(h.keyIndex) << " "
          << int(h.cardSize) << " " << int(h.version) << " " << int(h.flags) << " " << h.packageId << " "
          << h.validDataEnd << " " << h.rootOffset << " " << h.rootSize << " " << int(h.rootHash[0]) << "\n";
    }
    for (const tool::PartitionInfo& p : a.partitions) {
        s << "partition " << p.name << " " << p.offset << " " << p.size << " " << p.headerSize << " "
          << p.hashedSize << " " << p.overlaps << " [" << p.problem << "]\n";
        for (const tool::FileInfo& f : p.files) {
            s << "  file " << f.name << " " << f.offset << " " << f.size << " " << f.hashedSize << " "
              << f.overlaps << "\n";
        }
    }
    for (const tool::Check& c : a.checks) {
        s << "check " << c.what << " " << c.ok << " " << c.detail << "\n";
    }
    for (const tool::HashedRegion& r : a.regions) {
        s << "region " << r.what << " " << r.offset << " " << r.size << " " << int(r.expected[31]) << "\n";
    }
    return s.str();
}

std::string describe(const tool::ImageVerdict& v) {
    std::ostringstream s;
    s << describe(v.analysis) << "ok " << v.ok << " failed " << v.failed << "\n";
    for (const tool::Check& c : v.checks) {
        s << "verdict " << c.what << " " << c.ok << " " << c.detail << "\n";
    }
    for (const tool::FormDigests& f : v.forms) {
        s << "form " << tool::formName(f.changes) << " " << f.size << " " << f.digests.crc32 << " "
          << f.digests.md5 << " " << f.digests.sha1 << " " << f.digests.sha256 << "\n";
    }
    s << "digests " << v.digests.crc32 << " " << v.digests.md5 << " " << v.digests.sha1 << " "
      << v.digests.sha256 << "\n";
    return s.str();
}

/// Every form there is, the full ones' padding hashed for their CRC32 alone (as a DAT entry of another
/// CRC32 asks).
const tool::FormPolicy kEveryForm{[](std::uint64_t) { return true; }, false,
                                  [](std::uint64_t, const std::string&) { return false; }};

/// The image `img` written to `dir` (in parts of `partSize`, 0: one file) and verified as check does.
struct FileVerdict {
    tool::ImageVerdict verdict;
    tool::CardAnalysis analysis; ///< analyzeImage's
    std::vector<tool::ImagePart> parts;
    std::uint64_t keyArea = 0;
    tool::ImageKind kind = tool::ImageKind::Card;
};

FileVerdict verifyFile(const fs::path& dir, const Bytes& img, size_t partSize, const tool::FormPolicy& policy,
                       const tool::PaddingWatch& padding = {}) {
    const std::string path = (dir / storeImage(dir, img, partSize, Naming::Numbered)).string();
    tool::ImageSource src;
    FileVerdict f;
    std::string err;
    EXPECT_TRUE(src.open(path, err)) << err;
    EXPECT_TRUE(tool::analyzeImage(src, f.analysis, err)) << err;
    EXPECT_TRUE(tool::verifyImage(src.file(), src.keyArea(), f.analysis, src.parts(), policy, "", false,
                                  f.verdict, err, padding))
        << err;
    f.parts = src.parts();
    f.keyArea = src.keyArea();
    f.kind = src.kind();
    return f;
}

/// A change to the sample card (or its replacement).
using Change = std::function<void(Bytes&)>;

struct ImageCase {
    const char* name;
    Change make;
    size_t partSize = 0;
};

void flipFileByte(Bytes& b) {
    b[Layout{b}.fileData(2, 0) + 7] ^= 0x40;
}

/// A root of `count` entries, every one of them the secure partition, over the sample card's root: in a
/// stream the same header is read again and again from the bytes kept of it.
Change manyPartitionsOverSecure(int count) {
    return [count](Bytes& img) {
        const Layout l{img};
        const uint64_t secure = l.partition(2);
        const uint64_t secureSize = le64(img, Hfs0At{img, l.rootOffset()}.entry(2) + 8);
        Bytes root(0x10 + 0x40 * size_t(count), 0);
        std::string strings;
        for (int i = 0; i < count; ++i) {
            fixtures::put32(root, 0x10 + 0x40 * size_t(i) + 16, uint32_t(strings.size()));
            strings += "p" + std::to_string(i) + '\0';
        }
        const uint64_t rootData = l.rootOffset() + root.size() + strings.size();
        for (int i = 0; i < count; ++i) {
            fixtures::put64(root, 0x10 + 0x40 * size_t(i), secure - rootData);
            fixtures::put64(root, 0x10 + 0x40 * size_t(i) + 8, secureSize);
        }
        std::memcpy(root.data(), "HFS0", 4);
        fixtures::put32(root, 4, uint32_t(count));
        fixtures::put32(root, 8, uint32_t(strings.size()));
        root.insert(root.end(), strings.begin(), strings.end());
        ASSERT_LT(rootData, secure);
        std::copy(root.begin(), root.end(), img.begin() + long(l.rootOffset()));
        fixtures::put64(img, 0x138, root.size());
        rehashRoot(img);
    };
}

const ImageCase kImages[] = {
    {"Trimmed", [](Bytes&) {}},
    {"Untrimmed", [](Bytes& b) { b.resize(b.size() + 0x30000, 0xFF); }},
    {"UntrimmedPaddingNotBlank",
     [](Bytes& b) {
         b.resize(b.size() + 0x30000, 0xFF);
         b[b.size() - 5] = 0;
     }},
    {"Split", [](Bytes&) {}, 0x13000},
    {"KeyArea",
     [](Bytes& b) {
         const Bytes key = fixtures::noise(0x1000, 77);
         b.insert(b.begin(), key.begin(), key.end());
     }},
    {"KeyAreaUntrimmed",
     [](Bytes& b) {
         b.resize(b.size() + 0x250000, 0xFF); // past a chunk of the digests' ring
         const Bytes key = fixtures::noise(0x1000, 77);
         b.insert(b.begin(), key.begin(), key.end());
     }},
    {"CertificateBlanked", [](Bytes& b) { std::fill_n(b.begin() + 0x7000, 0x200, 0xFF); }},
    {"Partition", [](Bytes& b) { b = Bytes(b.begin() + long(Layout{b}.partition(2)), b.end()); }},
    {"PartitionFileFlipped",
     [](Bytes& b) {
         flipFileByte(b);
         b = Bytes(b.begin() + long(Layout{b}.partition(2)), b.end());
     }},
    {"FileHashedBytesFlipped", flipFileByte},
    {"PartitionHeaderHashWrong",
     [](Bytes& b) {
         b[Hfs0At{b, Layout{b}.rootOffset()}.entry(1) + 32] ^= 1;
     }},
    {"RootHashWrong", [](Bytes& b) { b[0x140] ^= 1; }},
    {"Incomplete", [](Bytes& b) { b.resize(b.size() - 0x30000); }},
    {"EndsInsideRootHeader", [](Bytes& b) { b.resize(Layout{b}.rootOffset() + 0x20); }},
    {"EndsInsideCertificate", [](Bytes& b) { b.resize(0x7100); }},
    {"HeaderOnly", [](Bytes& b) { b.resize(0x200); }},
    {"TooSmallForAHeader", [](Bytes& b) { b.resize(0x80); }},
    {"Empty", [](Bytes& b) { b.clear(); }},
    {"NotAnImage", [](Bytes& b) { b = fixtures::noise(0x30000, 5); }},
    {"PartitionPastTheEnd",
     [](Bytes& b) {
         fixtures::put64(b, Hfs0At{b, Layout{b}.rootOffset()}.entry(1), 0x7FFFFFFF0000ull);
         rehashRoot(b);
     }},
    {"RootPastTheEnd", [](Bytes& b) { fixtures::put64(b, 0x130, 0x10000000); }},
    {"RootInsideTheCertificate", [](Bytes& b) { fixtures::put64(b, 0x130, 0x7000); }},
    {"PartitionsShareBytes",
     [](Bytes& b) {
         const Hfs0At root{b, Layout{b}.rootOffset()};
         fixtures::put64(b, root.entry(1), le64(b, root.entry(0)));
         fixtures::put64(b, root.entry(1) + 8, le64(b, root.entry(0) + 8));
         rehash(b);
     }},
    {"FilesShareBytes", [](Bytes& b) { pointFile(b, 1, 1, 0, 0x1000); }},
    {"FilePastItsPartition",
     [](Bytes& b) {
         fixtures::put64(b, Hfs0At{b, Layout{b}.partition(1)}.entry(1), 0x7000000);
         rehash(b);
     }},
    {"ManyPartitionsOverOne", manyPartitionsOverSecure(40)},
    {"RootPastTheBudget",
     [](Bytes& b) {
         const uint32_t count = 70000; // 64 bytes each: more than the 4 MiB of partition headers read
         Bytes root(0x10 + 0x40 * size_t(count) + 0x200, 0);
         std::memcpy(root.data(), "HFS0", 4);
         fixtures::put32(root, 4, count);
         fixtures::put32(root, 8, 0x200);
         b.resize(std::max(b.size(), 0xF000 + root.size()), 0xFF);
         std::copy(root.begin(), root.end(), b.begin() + 0xF000);
         fixtures::put64(b, 0x138, root.size());
     }},
    {"PartitionHeaderTooLarge", [](Bytes& b) { fixtures::put32(b, Layout{b}.partition(1) + 8, 0x7FFFFFF); }},
};

using testsupport::PrintTo;

class StreamVerify : public ImageToolTest, public ::testing::WithParamInterface<ImageCase> {};

Bytes imageOf(const ImageCase& c) {
    Bytes img = sampleImage();
    c.make(img);
    return img;
}

// The stream's verdict is the file's, field for field, whatever sizes its reads come in; the analysis
// alone is analyzeImage's.
TEST_P(StreamVerify, VerdictIsTheFilesOfTheSameBytes) {
    const Bytes img = imageOf(GetParam());
    const FileVerdict file = verifyFile(dir, img, GetParam().partSize, kEveryForm);
    const std::string expected = describe(file.verdict);
    const std::vector<std::vector<size_t>> readSizes = {{1}, {7, 4096, 1, 65537}, {size_t(3) << 20}};
    for (const std::vector<size_t>& sizes : readSizes) {
        SCOPED_TRACE("reads of " + std::to_string(sizes[0]) + " bytes first");
        MemoryStream in(img, sizes);
        tool::StreamForm form;
        tool::ImageVerdict v;
        std::string err;
        ASSERT_EQ(tool::verifyStream(in, file.parts, kEveryForm, form, v, err), tool::StreamResult::Verified)
            << err;
        EXPECT_EQ(in.pos(), img.size());
        EXPECT_EQ(form.keyArea, file.keyArea);
        EXPECT_EQ(form.kind, file.kind);
        EXPECT_EQ(describe(v), expected);

        MemoryStream again(img, sizes);
        tool::CardAnalysis a;
        ASSERT_TRUE(tool::analyzeStream(again, form, a, err)) << err;
        EXPECT_EQ(describe(a), describe(file.analysis));
    }
    // The whole image goes through in one pass over a file too.
    writeBytes(dir / "whole.xci", img);
    FileStream in(dir / "whole.xci");
    tool::StreamForm form;
    tool::ImageVerdict v;
    std::string err;
    ASSERT_EQ(tool::verifyStream(in, file.parts, kEveryForm, form, v, err), tool::StreamResult::Verified)
        << err;
    EXPECT_EQ(describe(v), expected);
}

INSTANTIATE_TEST_SUITE_P(ImageTool, StreamVerify, ::testing::ValuesIn(kImages), testsupport::caseName);

/// The sample card with its root listing the normal partition before the update partition, whose header
/// lies before normal's: sound as a file, but read in order normal's header takes the pass past update's.
Bytes partitionsOutOfOrder() {
    Bytes img = sampleImage();
    const Hfs0At root{img, Layout{img}.rootOffset()};
    std::swap_ranges(img.begin() + long(root.entry(0)), img.begin() + long(root.entry(1)),
                     img.begin() + long(root.entry(1)));
    rehashRoot(img);
    return img;
}

// A header that lies before bytes the pass has gone by fails its check, saying why; the rest of the verdict
// is the file's. A well-formed card never has this: every case above goes through in one pass.
TEST_F(ImageToolTest, StreamHeaderBehindThePassFailsNamed) {
    const Bytes img = partitionsOutOfOrder();
    const FileVerdict file = verifyFile(dir, img, 0, kEveryForm);
    EXPECT_TRUE(file.verdict.ok);
    const uint64_t update = Layout{img}.partition(1); // entry 1 is update's now
    const std::string detail = "partition header at " + hexString(update) + ": lies before " +
                               hexString(Hfs0At{img, Layout{img}.partition(0)}.data()) +
                               ", where the read of the image had gone: cannot be read in one pass";
    MemoryStream in(img, {4096});
    tool::StreamForm form;
    tool::ImageVerdict v;
    std::string err;
    ASSERT_EQ(tool::verifyStream(in, file.parts, kEveryForm, form, v, err), tool::StreamResult::Verified)
        << err;
    ASSERT_EQ(v.failed, 1u) << describe(v);
    EXPECT_EQ(v.checks[0].what, "update");
    EXPECT_EQ(v.checks[0].detail, detail);
    ASSERT_EQ(v.analysis.partitions.size(), 3u);
    EXPECT_EQ(v.analysis.partitions[1].problem, detail);
    EXPECT_TRUE(v.analysis.partitions[1].files.empty());
    // Every form's digests are the file's all the same.
    ASSERT_EQ(v.forms.size(), file.verdict.forms.size());
    for (size_t i = 0; i < v.forms.size(); i++) {
        EXPECT_EQ(v.forms[i].digests.sha256, file.verdict.forms[i].digests.sha256);
        EXPECT_EQ(v.forms[i].digests.md5, file.verdict.forms[i].digests.md5);
    }
    MemoryStream again(img, {4096});
    tool::CardAnalysis a;
    ASSERT_TRUE(tool::analyzeStream(again, form, a, err)) << err;
    const auto updateCheck = std::find_if(a.checks.begin(), a.checks.end(),
                                          [](const tool::Check& k) { return k.what == "update"; });
    ASSERT_NE(updateCheck, a.checks.end());
    EXPECT_FALSE(updateCheck->ok);
    EXPECT_EQ(updateCheck->detail, detail);
    a.checks.clear(); // the verdict holds them apart
    EXPECT_EQ(describe(a), describe(v.analysis));
}

// A read that fails, wherever it is, makes the stream unreadable there: the error names the offset and
// the stream's own words. analyzeStream fails only where it reads, which ends at the last header.
TEST_F(ImageToolTest, StreamReadFailureNamesItsOffset) {
    const Bytes img = sampleImage();
    const Layout l{img};
    const uint64_t lastHeaderEnd = Hfs0At{img, l.partition(2)}.data();
    struct Failure {
        uint64_t at;
        bool inHeaders;
    };
    for (const Failure f : {Failure{0, true}, Failure{0x100, true}, Failure{0x1200, true},
                            Failure{0x8200, true}, Failure{l.rootOffset() + 0x10, true},
                            Failure{l.partition(2) + 0x20, true}, Failure{lastHeaderEnd, false},
                            Failure{l.fileData(2, 0) + 0x1000, false}, Failure{img.size() - 1, false}}) {
        SCOPED_TRACE(f.at);
        const std::string expected =
            "read error at offset " + std::to_string(f.at) + ": inflate: invalid block";
        MemoryStream in(img, {1}, f.at);
        tool::StreamForm form;
        tool::ImageVerdict v;
        std::string err;
        EXPECT_EQ(tool::verifyStream(in, {}, kEveryForm, form, v, err), tool::StreamResult::Unreadable);
        EXPECT_EQ(err, expected);
        EXPECT_TRUE(v.checks.empty() && v.forms.empty());

        MemoryStream headers(img, {1}, f.at);
        tool::CardAnalysis a;
        err.clear();
        EXPECT_EQ(tool::analyzeStream(headers, form, a, err), !f.inHeaders) << err;
        if (f.inHeaders) {
            EXPECT_EQ(err, expected);
        } else {
            EXPECT_EQ(headers.pos(), lastHeaderEnd);
            EXPECT_EQ(a.partitions.size(), 3u);
        }
    }
}

/// A stream whose container claims more bytes than it holds; its reads end early, with no error.
class ShortStream : public MemoryStream {
  public:
    using MemoryStream::MemoryStream;
    std::uint64_t size() const override { return MemoryStream::size() + 0x1000; }
};

TEST_F(ImageToolTest, StreamEndingEarlyIsUnreadable) {
    const Bytes img = sampleImage();
    ShortStream in(img, {65536});
    tool::StreamForm form;
    tool::ImageVerdict v;
    std::string err;
    EXPECT_EQ(tool::verifyStream(in, {}, kEveryForm, form, v, err), tool::StreamResult::Unreadable);
    EXPECT_EQ(err, "read error at offset " + std::to_string(img.size()) + ": the stream ends before its " +
                       std::to_string(img.size() + 0x1000) + " bytes");
}

// The watch hears of every chunk taken; false stops the pass at once: nothing more is read.
TEST_F(ImageToolTest, StreamWatchStopsThePass) {
    const Bytes img = sampleImage();
    for (const uint64_t limit :
         {uint64_t(0x100), uint64_t(0x9000), uint64_t(img.size() / 2), uint64_t(img.size())}) {
        SCOPED_TRACE(limit);
        MemoryStream in(img, {4096});
        uint64_t told = 0;
        tool::StreamWatch watch;
        watch.read = [&](uint64_t n) {
            told += n;
            return told < limit;
        };
        tool::StreamForm form;
        tool::ImageVerdict v;
        std::string err;
        const tool::StreamResult r = tool::verifyStream(in, {}, kEveryForm, form, v, err, watch);
        EXPECT_EQ(r, tool::StreamResult::Stopped);
        EXPECT_EQ(told, in.pos());
        EXPECT_GE(in.pos(), limit);
        EXPECT_LT(in.pos(), limit + 4096);
    }
}

// A full form's padding hashed for all its digests: the same digests, and the watch hears of the same
// padding, as for the file.
TEST_F(ImageToolTest, StreamHashesThePaddingOfFullForms) {
    const Bytes img = sampleImage();
    uint64_t filePlanned = 0, fileHashed = 0;
    const tool::FormPolicy every{{}, true, {}};
    const FileVerdict file = verifyFile(
        dir, img, 0, every, {[&](uint64_t n) { filePlanned += n; }, [&](uint64_t n) { fileHashed += n; }});
    uint64_t planned = 0, hashed = 0;
    tool::StreamWatch watch;
    watch.padding = {[&](uint64_t n) { planned += n; }, [&](uint64_t n) { hashed += n; }};
    MemoryStream in(img, {1 << 20});
    tool::StreamForm form;
    tool::ImageVerdict v;
    std::string err;
    ASSERT_EQ(tool::verifyStream(in, file.parts, every, form, v, err, watch), tool::StreamResult::Verified)
        << err;
    EXPECT_EQ(describe(v), describe(file.verdict));
    EXPECT_GT(filePlanned, 0u);
    EXPECT_EQ(planned, filePlanned);
    EXPECT_EQ(hashed, fileHashed);
}

// A thread that cannot start: a digest's is made on the reading thread and the verdict is the same; the
// headers' says so, and the stream is unreadable.
TEST_F(ImageToolTest, StreamThreadThatCannotStart) {
    const Bytes img = sampleImage();
    const std::string clean = describe(verifyFile(dir, img, 0, kEveryForm).verdict);
    tool::StreamResult result{};
    tool::ImageVerdict v;
    std::string err;
    HostFaultLoop loop;
    loop.calls = {tool::io::Call::Thread};
    loop.run = [&] {
        MemoryStream in(img, {65536});
        tool::StreamForm form;
        v = {};
        err.clear();
        result = tool::verifyStream(in, {}, kEveryForm, form, v, err);
    };
    loop.check = [&](const FaultPoint& at) {
        if (at.n == 1) {
            EXPECT_EQ(result, tool::StreamResult::Unreadable);
            EXPECT_EQ(err, std::string("cannot start a thread for the headers: ") + std::strerror(EIO));
        } else {
            ASSERT_EQ(result, tool::StreamResult::Verified) << err;
            EXPECT_EQ(describe(v), clean);
        }
    };
    EXPECT_GT(reportFaultPoints("verifyStream", loop.drive()), 4);
}

} // namespace
} // namespace images_test
