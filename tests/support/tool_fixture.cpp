/*
 * Supplies in-process tests with scripted buttons, small cards and a prepared console. QueueInput
 * hands out one held-button value per scan. A listing card serves a ListingTree read-only, passing
 * from ListingCard through ListingFileSystem to MemoryFile. ToolTest either boots a console with
 * graphics and text output ready for direct calls, or runs the whole program through its entry
 * point; both attach the input once the system exists.
 */
#include "support/tool_fixture.h"

#include <algorithm>

#include <hzn/console.h>
#include <hzn/gfx.h>
#include <hzn/runtime.h>
#include <hzn/stdio_functions.h>

#include "support/sd_files.h"

namespace tooltest {

// Adds the same held value for several scans with no release after it, unlike press.
QueueInput& QueueInput::hold(u64 held, size_t times) {
    scans_.insert(scans_.end(), times, held);
    return *this;
}

QueueInput& QueueInput::press(u64 buttons, size_t times) {
    for (size_t i = 0; i < times; ++i) {
        scans_.push_back(buttons);
        // The empty scan is the release that separates one press from the next: two presses of a
        // button give held, 0, held, 0.
        scans_.push_back(0);
    }
    return *this;
}

u64 QueueInput::nextScan() {
    if (scans_.empty()) {
        // When the script has run out, every further scan reports no buttons held.
        return 0;
    }
    const u64 held = scans_.front();
    scans_.pop_front();
    return held;
}

std::shared_ptr<hzn::os::Card> smallCard(u64 partition0Size, u64 partition1Size) {
    hzn::os::SyntheticCardLayout layout;
    layout.partition0Size = partition0Size;
    layout.partition1Size = partition1Size;
    layout.files[0] = {{"update.bin", 1000}};
    layout.files[1] = {{"a.bin", 3000}, {"dir/b.bin", 5000}, {"dir/sub/c.bin", 10}};
    layout.files[2] = {{"s.bin", 700}};
    return hzn::os::makeSyntheticCard(layout);
}

namespace {

// A read-only view of bytes that belong to the file system's tree. It keeps a reference, so the
// file system must outlive each file opened from it.
class MemoryFile : public hzn::os::File {
  public:
    explicit MemoryFile(const std::vector<u8>& bytes) : bytes_(bytes) {}
    Result read(u64 off, std::span<u8> dst, u64& got) override {
        // Reading is cut at the end of the data: 8 bytes asked at offset 6 of a 10-byte file give
        // 4. At the end or beyond, the count is 0 and the result is still success.
        got = off < bytes_.size() ? std::min<u64>(dst.size(), bytes_.size() - off) : 0;
        std::copy_n(bytes_.begin() + long(off), got, dst.begin());
        return 0;
    }
    Result write(u64, std::span<const u8>, u64& written) override {
        written = 0;
        return FSRESULT(FsError_ReadOnly);
    }
    Result getSize(u64& size) override {
        size = bytes_.size();
        return 0;
    }
    Result setSize(u64) override { return FSRESULT(FsError_ReadOnly); }

  private:
    const std::vector<u8>& bytes_;
};

// Answers from the tree's two maps, with paths matched exactly as their keys are written. Listings
// come from dirs and contents from files, with no check that they agree, so a listing may name a
// file that cannot be opened.
class ListingFileSystem : public hzn::os::FileSystem {
  public:
    explicit ListingFileSystem(ListingTree tree) : tree_(std::move(tree)) {}
    Result createFile(std::string_view) override { return FSRESULT(FsError_ReadOnly); }
    Result createDirectory(std::string_view) override { return FSRESULT(FsError_ReadOnly); }
    Result getEntryType(std::string_view path, hzn::os::EntryType& type) override {
        if (tree_.dirs.count(std::string(path))) {
            type = hzn::os::EntryType::Directory;
        } else if (tree_.files.count(std::string(path))) {
            type = hzn::os::EntryType::File;
        } else {
            return FSRESULT(FsError_PathNotFound);
        }
        return 0;
    }
    // The open mode is ignored; an attempt to write is refused later by MemoryFile.
    Result openFile(std::string_view path, u32, std::unique_ptr<hzn::os::File>& out) override {
        auto it = tree_.files.find(std::string(path));
        if (it == tree_.files.end()) {
            return FSRESULT(FsError_PathNotFound);
        }
        out = std::make_unique<MemoryFile>(it->second);
        return 0;
    }
    Result listDirectory(std::string_view path, std::vector<hzn::os::DirEntry>& out) override {
        auto it = tree_.dirs.find(std::string(path));
        if (it == tree_.dirs.end()) {
            return FSRESULT(FsError_PathNotFound);
        }
        out = it->second;
        return 0;
    }
    Result getFreeSpace(u64& bytes) override {
        bytes = 0;
        return 0;
    }

  private:
    ListingTree tree_;
};

// Hands out the same file system for whichever partition is asked. Raw storage is 64 KiB of zeros
// for partitions 0 and 1, and empty for higher numbers.
class ListingCard : public hzn::os::Card {
  public:
    explicit ListingCard(ListingTree tree) : fs_(std::make_shared<ListingFileSystem>(std::move(tree))) {}
    std::string describe() const override { return "listing card"; }
    u64 storageSize(u32 partition) const override { return partition < 2 ? 0x10000 : 0; }
    Result readStorage(u32 partition, u64 off, std::span<u8> dst) override {
        // The offset is tested first so that the subtraction cannot wrap, and no sum can overflow.
        // At offset 0xFFF0 of a 0x10000-byte partition 0x10 bytes remain, so a read of 0x20 is
        // refused.
        if (off > storageSize(partition) || dst.size() > storageSize(partition) - off) {
            return FSRESULT(FsError_OutOfRange);
        }
        std::fill(dst.begin(), dst.end(), 0);
        return 0;
    }
    Result openFileSystem(u32, std::shared_ptr<hzn::os::FileSystem>& out) override {
        out = fs_;
        return 0;
    }

  private:
    std::shared_ptr<ListingFileSystem> fs_;
};

} // namespace

std::shared_ptr<hzn::os::Card> listingCard(ListingTree tree) {
    return std::make_shared<ListingCard>(std::move(tree));
}

hzn::os::SystemConfig ToolTest::config(std::vector<std::shared_ptr<hzn::os::Card>> cards,
                                       std::vector<hzn::os::Fault> faults) {
    hzn::os::SystemConfig cfg;
    // This must come before the move below, which takes the cards out of the parameter.
    cfg.startWithCard = !cards.empty();
    cfg.cards = std::move(cards);
    cfg.faults = std::move(faults);
    return cfg;
}

void ToolTest::boot(hzn::os::SystemConfig cfg) {
    start(std::move(cfg));
    // The system must be started before its controller can be given the fixture's input.
    sys().controller().setSource(&input);
    gfxInitDefault();
    consoleInit(nullptr);
}

hzn::os::RunResult ToolTest::run(hzn::os::SystemConfig cfg) {
    // Creates the system without starting it as boot does, because the program's entry point is
    // run below. The input is attached in between, since run returns only with the program's
    // result.
    create(std::move(cfg));
    sys().controller().setSource(&input);
    return sys().run(hznRuntimeEntry<hznMain>);
}

void ToolTest::writeSdFile(const std::string& path, const std::vector<u8>& bytes) {
    testsupport::putFile(sd(), path, bytes);
}

std::vector<u8> ToolTest::programFile(const std::string& name) {
    std::vector<u8> bytes;
    // EXPECT is used because ASSERT cannot return from a function with a value; after a failed
    // read the caller still receives a vector.
    EXPECT_TRUE(sd().readWhole(programPath(name), bytes)) << name;
    return bytes;
}

} // namespace tooltest
