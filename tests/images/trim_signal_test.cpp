// trim interrupted at any moment: SIGINT, SIGTERM, SIGHUP and SIGKILL sent after delays spread over the
// run. Afterwards the input is untouched or trimmed, never anything in between that fails check, and OUT is
// absent or complete; a signal that can be taken leaves no temporary file either, and ends the process with
// status 128 + the signal.
#include <fcntl.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <set>
#include <sstream>
#include <thread>

#include "images/reading/image_io.h"
#include "images/commands/image_trim.h"
#include "images/reading/split_image.h"
#include "support/child_run.h"
#include "support/image_files.h"
#include "support/trim_forms.h"
#include "support/cases.h"

namespace images_test {
namespace {

namespace tool = cardimages;
namespace io = cardimages::io;
using Clock = std::chrono::steady_clock;

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGKILL};
constexpr uint64_t kToolPart = 2147483648; ///< the parts the dump tool writes for a FAT32 SD card
constexpr int kDelays = 6; ///< Runs per signal, sent at 0, 1/5, ... of a whole run's time and a little after

using testsupport::finishChild;
using testsupport::interruptedChild;
using testsupport::startChild;

/// The carddump program with `args`, run in `dir`.
std::function<int()> program(const fs::path& dir, std::vector<std::string> args) {
    return [dir, args]() mutable {
        if (::chdir(dir.c_str()) != 0) {
            return 126;
        }
        std::vector<char*> argv;
        std::string prog = CARDDUMP_BIN;
        argv.push_back(prog.data());
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        ::execv(prog.c_str(), argv.data());
        return 127;
    };
}

Clock::duration timed(const std::function<int()>& run, int& status) {
    const Clock::time_point t0 = Clock::now();
    status = finishChild(startChild(run));
    return Clock::now() - t0;
}

/// A sound image whose data runs `dataSize` bytes (the tests' own image, then zeros that no hash covers),
/// followed by `padding` bytes of 0xFF.
Bytes longImage(size_t dataSize, size_t padding) {
    Bytes img = sampleImage();
    img.resize(dataSize, 0);
    fixtures::put64(img, 0x118, dataSize / 0x200 - 1);
    img.resize(dataSize + padding, 0xFF);
    return img;
}

class TrimSignal : public ImageToolTest {
  protected:
    void TearDown() override { io::setFaultHook({}); }

    /// Sends every signal after each delay to the run made by `run`, with `reset` before each; `verify`
    /// judges the state left with the run's status.
    void interruptEverywhere(const std::function<int()>& run, const std::function<void()>& reset,
                             const std::function<void(int status, int sig)>& verify) {
        reset();
        int status = 0;
        const Clock::duration whole = timed(run, status);
        ASSERT_EQ(status, 0);
        verify(0, 0);
        int stopped = 0;
        for (const int sig : kSignals) {
            for (int i = 0; i < kDelays; i++) {
                reset();
                const int s = interruptedChild(run, sig, whole * i / (kDelays - 1));
                SCOPED_TRACE("signal " + std::to_string(sig) + " after " + std::to_string(i) + "/" +
                             std::to_string(kDelays - 1) + " of the run: status " + std::to_string(s));
                EXPECT_TRUE(s == 0 || s == 128 + sig);
                stopped += s != 0;
                verify(s, sig);
            }
        }
        EXPECT_GT(stopped, 0) << "no run was interrupted";
    }

    /// The names in the directory.
    std::set<std::string> names() const {
        std::set<std::string> n;
        for (const auto& e : fs::directory_iterator(dir)) {
            n.insert(e.path().filename().string());
        }
        return n;
    }

    /// OUT is absent or the trimmed image; a SIGKILL may leave a temporary file under its own name.
    void expectNoPartialOutput(const Bytes& trimmed, int sig, const std::set<std::string>& inputs) {
        std::set<std::string> left = names();
        if (left.count("out.xci")) {
            EXPECT_EQ(readBytes(dir / "out.xci"), trimmed);
            left.erase("out.xci");
        }
        for (const std::string& n : left) {
            if (!inputs.count(n)) {
                EXPECT_TRUE(sig == SIGKILL && n.starts_with("carddump-trim-") && n.ends_with(".tmp")) << n;
                fs::remove(dir / n);
            }
        }
    }
};

TEST_F(TrimSignal, OutputOfASingleImageIsAbsentOrComplete) {
    const Bytes img = longImage(32 << 20, 0x10000);
    writeBytes(dir / "game.xci", img);
    const Bytes trimmed(img.begin(), img.end() - 0x10000);
    interruptEverywhere(
        program(dir, {"trim", "game.xci", "-o", "out.xci", "--quiet"}), [&] { fs::remove(dir / "out.xci"); },
        [&](int, int sig) {
            EXPECT_EQ(readBytes(dir / "game.xci"), img);
            // With an unnamed file even SIGKILL leaves nothing behind.
            EXPECT_LE(names().size(), 2u);
            expectNoPartialOutput(trimmed, sig, {"game.xci"});
        });
}

// In a child of the test, with parts of a few MiB and, in turn, a file system with unnamed files and one
// without them (a temporary name beside OUT).
TEST_F(TrimSignal, OutputOfASplitImageIsAbsentOrComplete) {
    const size_t partSize = 8 << 20;
    const Bytes img = longImage(30 << 20, partSize);
    writeImage(dir, img, partSize);
    const std::set<std::string> inputs = names();
    const Files original = filesIn(dir);
    const Bytes trimmed(img.begin(), img.end() - long(partSize));
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed" : "named");
        if (!unnamed) {
            io::setFaultHook([](io::Call c) { return c == io::Call::TmpFile ? EOPNOTSUPP : 0; });
        }
        const std::string out = (dir / "out.xci").string();
        interruptEverywhere(
            [&] {
                std::ostringstream o, e;
                return tool::runTrim((dir / "game.xci").string(), {out, false, true}, o, e);
            },
            [&] { fs::remove(dir / "out.xci"); },
            [&](int, int sig) {
                expectNoPartialOutput(trimmed, sig, inputs);
                EXPECT_EQ(filesIn(dir).size(), original.size() + fs::exists(dir / "out.xci"));
                for (const auto& [name, bytes] : original) {
                    EXPECT_EQ(readBytes(dir / name), bytes) << name;
                }
            });
    }
}

TEST_F(TrimSignal, ASingleImageInPlaceIsUntouchedOrTrimmed) {
    const Bytes img = longImage(0x200000, 32 << 20);
    const Bytes trimmed(img.begin(), img.begin() + 0x200000);
    interruptEverywhere(
        program(dir, {"trim", "game.xci", "--in-place", "--quiet"}),
        [&] { writeBytes(dir / "game.xci", img); },
        [&](int, int) {
            const Bytes now = readBytes(dir / "game.xci");
            EXPECT_TRUE(now == img || now == trimmed) << now.size();
            EXPECT_EQ(names().size(), 1u);
            EXPECT_EQ(carddump({"check", "game.xci"}).status, 0);
        });
}

/// A split image as sparse files: parts of `part` bytes named as `naming` says (the tool's own 2 GiB ones
/// among them), the card behind a key area when `keyArea`; the holes are data no hash covers, and 0xFF
/// follows the data end.
struct BigSplit {
    const char* name;
    uint64_t dataEnd;
    uint64_t size;
    Naming naming = Naming::Numbered;
    uint64_t part = kToolPart;
    uint64_t keyArea = 0;
};

using testsupport::PrintTo;

class TrimSignalBigSplit : public TrimSignal, public ::testing::WithParamInterface<BigSplit> {
  protected:
    /// Where the parts are: the folder of the folder form, else the test's directory.
    fs::path partsDir() const { return GetParam().naming == Naming::Folder ? dir / "game.xci" : dir; }
    /// The path trim and check are given.
    std::string imagePath() const { return GetParam().naming == Naming::Xc ? "game.xc0" : "game.xci"; }
    std::string part(uint64_t n) const { return partNameIn(GetParam().naming, n); }

    void writeParts() {
        const BigSplit& b = GetParam();
        fs::create_directories(partsDir());
        Bytes head(b.keyArea, 0x5A);
        Bytes card = sampleImage();
        card[hzn::format::kCardSizeAt] = hzn::format::smallestCardHolding(b.dataEnd - b.keyArea)->code;
        fixtures::put64(card, 0x118, (b.dataEnd - b.keyArea) / 0x200 - 1);
        head.insert(head.end(), card.begin(), card.end());
        for (uint64_t start = 0, n = 0; start < b.size; start += b.part, n++) {
            const uint64_t size = std::min(b.size - start, b.part);
            const int fd = ::open((partsDir() / part(n)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::ftruncate(fd, off_t(size)), 0);
            if (n == 0) {
                ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), ssize_t(head.size()));
            }
            const uint64_t from = std::max(b.dataEnd, start);
            const Bytes ff(start + size - std::min(from, start + size), 0xFF);
            if (!ff.empty()) {
                ASSERT_EQ(::pwrite(fd, ff.data(), ff.size(), off_t(from - start)), ssize_t(ff.size()));
            }
            ::close(fd);
        }
    }

    /// The bytes of the parts as they are, joined.
    Bytes joinedParts() const {
        Bytes all;
        for (size_t n = 0; fs::exists(partsDir() / part(n)); n++) {
            const Bytes b = readBytes(partsDir() / part(n));
            all.insert(all.end(), b.begin(), b.end());
        }
        return all;
    }

    /// The part sizes as they are.
    std::vector<uint64_t> partSizes() const {
        std::vector<uint64_t> s;
        for (size_t n = 0; fs::exists(partsDir() / part(n)); n++) {
            s.push_back(fs::file_size(partsDir() / part(n)));
        }
        return s;
    }
};

// Every state must be one of the sound ones: as written, with the parts wholly past the data end removed
// from the last one on, or trimmed, and no part behind a missing one. An image small enough to be read
// whole in a moment passes check; of one at the tool's own part sizes, `info` reads the padding as all
// 0xFF.
TEST_P(TrimSignalBigSplit, InPlaceEveryStateIsASoundImage) {
    const BigSplit& b = GetParam();
    writeParts();
    const std::vector<uint64_t> written = partSizes();
    std::set<std::vector<uint64_t>> sound;
    for (std::vector<uint64_t> s = written;; s.pop_back()) {
        sound.insert(s);
        const uint64_t total = std::accumulate(s.begin(), s.end(), uint64_t(0));
        if (total - s.back() < b.dataEnd) {
            s.back() -= total - b.dataEnd;
            sound.insert(s);
            break;
        }
    }
    const bool checked = b.size < kToolPart;
    const Bytes original = checked ? joinedParts() : Bytes{};
    std::set<std::vector<uint64_t>> seen;
    interruptEverywhere(
        program(dir, {"trim", imagePath(), "--in-place", "--quiet"}), [&] { writeParts(); },
        [&](int, int) {
            const std::vector<uint64_t> now = partSizes();
            EXPECT_TRUE(sound.count(now)) << now.size() << " parts";
            EXPECT_EQ(namesIn(partsDir()).size(), now.size()) << "a part is left behind a missing one";
            const bool first = seen.insert(now).second;
            if (checked) {
                // The bytes left are the first ones written, and each state passes check (judged once).
                const Bytes left = joinedParts();
                EXPECT_TRUE(left.size() <= original.size() &&
                            std::equal(left.begin(), left.end(), original.begin()));
                if (first) {
                    const Result check = carddump({"check", imagePath()});
                    EXPECT_EQ(check.status, 0) << check.out << check.err;
                }
                return;
            }
            const Result info = carddump({"info", imagePath(), "--json"});
            ASSERT_EQ(info.status, 0) << info.err;
            const nlohmann::json j = info.json();
            EXPECT_EQ(j["size"], std::accumulate(now.begin(), now.end(), uint64_t(0)));
            EXPECT_TRUE(j["state"] == "trimmed" || j.value("padding_blank", false)) << j.dump();
        });
    EXPECT_TRUE(seen.count(written));
}

constexpr uint64_t kMiB = 1 << 20;

INSTANTIATE_TEST_SUITE_P(
    ImageTool, TrimSignalBigSplit,
    ::testing::Values(BigSplit{"EndInTheSecondPart", (4ull << 30) - 0x10000, (4ull << 30) + 0x10000},
                      BigSplit{"EndInTheFirstPart", (2ull << 30) - 0x10000, (2ull << 30) + 0x20000},
                      BigSplit{"EndOnAPartBoundary", 2ull << 30, (2ull << 30) + 0x20000},
                      BigSplit{"XcEndInTheSecondPart", 2 * kMiB - 0x10000, 4 * kMiB + 0x8000, Naming::Xc,
                               kMiB},
                      BigSplit{"FolderEndOnAPartBoundary", 2 * kMiB, 3 * kMiB + 0x8000, Naming::Folder, kMiB},
                      BigSplit{"KeyAreaEndInTheFirstPart", 0x1000 + kMiB, 5 * kMiB + 0x1000, Naming::Numbered,
                               2 * kMiB, 0x1000}),
    testsupport::caseName);

} // namespace
} // namespace images_test
