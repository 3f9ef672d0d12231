// The copy engine: the bytes of a range of a source, in the kernel or through memory where the kernel cannot;
// a hasher that sees every byte it asks for; and no output named unless complete, checked and new.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "images/output/copy_engine.h"
#include "support/images_support.h"

namespace images_test {
namespace {

namespace io = cardimages::io;
using cardimages::CopyEngine;
using cardimages::CopyRequest;
using cardimages::CopyResult;
using cardimages::CopyStep;

/// The source: the bytes of two files one after the other, read through memory with every read counted.
class TwoFiles : public hzn::format::ByteSource {
  public:
    TwoFiles(const fs::path& dir, std::uint64_t firstSize, std::uint64_t size) {
        bytes_ = fixtures::noise(size_t(size), 7);
        writeBytes(dir / "a", Bytes(bytes_.begin(), bytes_.begin() + long(firstSize)));
        writeBytes(dir / "b", Bytes(bytes_.begin() + long(firstSize), bytes_.end()));
        for (const char* name : {"a", "b"}) {
            fds_.emplace_back(::open((dir / name).c_str(), O_RDONLY | O_CLOEXEC));
        }
        const int fds[] = {fds_[0].get(), fds_[1].get()};
        const std::uint64_t sizes[] = {firstSize, size - firstSize};
        pieces = cardimages::consecutivePieces(fds, sizes);
    }
    std::uint64_t size() const override { return bytes_.size(); }
    bool readAt(std::uint64_t off, std::span<std::uint8_t> dst) override {
        reads++;
        if (!hzn::format::rangeInside(off, dst.size(), size())) {
            return false;
        }
        std::memcpy(dst.data(), bytes_.data() + off, dst.size());
        return true;
    }
    Bytes range(std::uint64_t off, std::uint64_t len) const {
        return Bytes(bytes_.begin() + long(off), bytes_.begin() + long(off + len));
    }

    std::vector<cardimages::SourcePiece> pieces;
    int reads = 0;

  private:
    Bytes bytes_;
    std::vector<io::UniqueFd> fds_;
};

class CopyEngineTest : public ImageToolTest {
  protected:
    void TearDown() override { io::setFaultHook({}); }

    /// The output's place: `name` in the test's directory.
    io::Place place(const std::string& name) {
        io::Place p;
        std::string why;
        EXPECT_TRUE(io::openPlace((dir / name).string(), O_RDONLY, p, why)) << why;
        return p;
    }

    /// The names in the test's directory but the source's parts.
    std::vector<std::string> outputs() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) {
            const std::string n = e.path().filename().string();
            if (n != "a" && n != "b") {
                names.push_back(n);
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

// The range crosses from one file into the next. Where the kernel cannot copy between the files, it is
// asked once for the whole engine, and every byte goes through memory; where it can, nothing is read
// through memory but what the hasher wants as copied. Either way the output holds the range and the hasher
// sees its first bytes, in order. The second copy reads back into buffers the hasher lends (smaller than
// asked for), and gives it those very buffers.
TEST_F(CopyEngineTest, CopiesInTheKernelOrThroughMemoryWhereItCannot) {
    constexpr std::uint64_t kFirst = (3u << 20) + 0x1234, kOffset = 0x2200, kLength = (5u << 20) + 0x777;
    TwoFiles src(dir, kFirst, kFirst + (3u << 20));
    struct Case {
        int refusal;
        std::uint64_t hashed;
        bool readBack;
    };
    const Case cases[] = {{0, 0, false},
                          {0, 0x10000, false},
                          {0, (4u << 20) + 5, true},
                          {EXDEV, 0, false},
                          {EINVAL, 0x10000, false},
                          {ENOSYS, 0, false},
                          {EOPNOTSUPP, 0x3000, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.refusal ? std::strerror(c.refusal) : "the kernel copies") + ", " +
                     std::to_string(c.hashed) + " bytes hashed" + (c.readBack ? " read back" : ""));
        int copies = 0, reads = 0;
        io::setFaultHook([&](io::Call call) {
            copies += call == io::Call::Copy;
            reads += call == io::Call::Read;
            return call == io::Call::Copy ? c.refusal : 0;
        });
        CopyEngine engine;
        for (const std::string name : {"one", "two"}) {
            src.reads = 0;
            Bytes seen;
            std::uint64_t next = kOffset, progress = 0;
            CopyRequest r;
            r.source = &src;
            r.offset = kOffset;
            r.length = kLength;
            r.pieces = src.pieces;
            r.hashed = c.hashed;
            r.readBack = c.readBack;
            Bytes lent(300 << 10);
            size_t lentGiven = 0, othersGiven = 0;
            r.hash = [&](std::uint64_t at, std::span<const std::uint8_t> b) {
                EXPECT_EQ(at, next);
                next += b.size();
                seen.insert(seen.end(), b.begin(), b.end());
                (b.data() == lent.data() && b.size() <= lent.size() ? lentGiven : othersGiven)++;
            };
            if (name == "two") {
                r.hashBuffer = [&](size_t n) { return std::span(lent).first(std::min(n, lent.size())); };
            }
            r.progress = [&](std::uint64_t n) { progress += n; };
            const CopyResult res = engine.copy(r, place(name), "copy-test-");
            const bool readsBack = c.readBack && c.refusal == 0 && c.hashed > 0;
            // Every read-back in a buffer lent, each at most what it holds; bytes copied through memory
            // never.
            EXPECT_EQ(lentGiven > 0, name == "two" && readsBack);
            EXPECT_EQ(othersGiven > 0, c.hashed > 0 && !(name == "two" && readsBack));
            ASSERT_TRUE(res.ok()) << int(res.step) << " " << res.why;
            EXPECT_EQ(readBytes(dir / name), src.range(kOffset, kLength));
            EXPECT_EQ(seen, src.range(kOffset, c.hashed));
            EXPECT_EQ(progress, kLength);
            EXPECT_EQ(src.reads == 0, c.refusal == 0 && (c.hashed == 0 || c.readBack)) << src.reads;
        }
        // Each file of the source in pieces of its own; a refusal is asked once.
        EXPECT_EQ(copies, c.refusal ? 1 : 4 + (c.hashed && c.readBack ? 2 : 0));
        EXPECT_EQ(reads > 0, c.readBack && c.refusal == 0);
        EXPECT_EQ(outputs(), (std::vector<std::string>{"one", "two"}));
        fs::remove(dir / "one");
        fs::remove(dir / "two");
    }
}

// What may not be named never is: not when the check says no (a digest that differs), not in place of a
// file that appeared meanwhile, not after a failed write or copy; and nothing is left under a temporary
// name either, with unnamed files or without them.
TEST_F(CopyEngineTest, NamesNothingThatIsNotCompleteCheckedAndNew) {
    TwoFiles src(dir, 0x30000, 0x50000);
    const Bytes before = fixtures::noise(100, 3);
    struct Case {
        const char* name;
        CopyStep step;
        io::Call fault;
        int error; ///< 0 injects nothing
        bool readBack;
    };
    const Case cases[] = {
        {"the digest differs", CopyStep::Check, io::Call::Copy, 0, true},
        {"the digest of the bytes as copied differs", CopyStep::Check, io::Call::Copy, 0, false},
        {"the name appeared meanwhile", CopyStep::Publish, io::Call::Copy, 0, true},
        {"the disk is full", CopyStep::Write, io::Call::Write, ENOSPC, false},
        {"the kernel copy fails", CopyStep::Copy, io::Call::Copy, EIO, true},
        {"the source cannot be read", CopyStep::Read, io::Call::Copy, EXDEV, true}};
    for (const bool unnamed : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (unnamed ? ", unnamed" : ", under a temporary name"));
            io::setFaultHook([&](io::Call call) {
                return call == io::Call::TmpFile && !unnamed ? EOPNOTSUPP : call == c.fault ? c.error : 0;
            });
            CopyRequest r;
            r.source = &src;
            r.length = c.step == CopyStep::Read ? src.size() + 1 : src.size();
            r.pieces = src.pieces;
            r.hashed = r.length;
            r.readBack = c.readBack;
            Bytes seen;
            r.hash = [&](std::uint64_t, std::span<const std::uint8_t> b) {
                seen.insert(seen.end(), b.begin(), b.end());
            };
            // The digest the check compares: here the bytes themselves, against those expected, which differ
            // from the source's in one byte in the first case.
            Bytes expected = src.range(0, src.size());
            expected[0x3FFFF] ^= c.step == CopyStep::Check ? 1 : 0;
            r.check = [&](std::string& why) {
                if (c.step == CopyStep::Publish) {
                    writeBytes(dir / "out", before);
                }
                why = "the digest differs";
                return seen == expected;
            };
            const CopyResult res = CopyEngine().copy(r, place("out"), "copy-test-");
            io::setFaultHook({});
            EXPECT_EQ(res.step, c.step);
            EXPECT_EQ(res.exists, c.step == CopyStep::Publish);
            if (c.step == CopyStep::Publish) {
                EXPECT_EQ(readBytes(dir / "out"), before);
                EXPECT_EQ(outputs(), std::vector<std::string>{"out"});
                fs::remove(dir / "out");
            }
            EXPECT_EQ(outputs(), std::vector<std::string>{});
            fs::remove(dir / "out");
        }
    }
}

} // namespace
} // namespace images_test
