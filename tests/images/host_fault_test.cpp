// The image commands under host I/O faults (support/host_fault_loop.h): each run fails one call (the 1st,
// 2nd, ... open, stat, read, write, sync, truncate, link, rename, unlink or close, the cache's database's
// among them) until a run no longer reaches it. After every run: the command succeeded with the output of a
// run without faults, or it failed with status 2 and said why; the input is as it was (or, trimmed in
// place, a sound image on the way to trimmed); no temporary or partial output is left; no descriptor
// leaked; a cache is left usable or absent. Memory leaks show under the sanitizers' leak checker.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "images/card/image_contents.h"
#include "images/commands/image_check.h"
#include "images/commands/image_info.h"
#include "images/commands/image_ls.h"
#include "images/commands/image_mount.h"
#include "images/reading/image_io.h"
#include "images/commands/image_trim.h"
#include "images/reading/split_image.h"
#include "support/image_files.h"
#include "support/cases.h"
#include "support/host_fault_loop.h"

namespace images_test {
namespace {

namespace tool = cardimages;
namespace io = cardimages::io;

enum class Command { Info, Ls, Mount, Check, CheckJobs, CheckDat, CheckCache, TrimOut, TrimInPlace };

/// The images CheckJobs checks at once: the image given this many times, on as many jobs.
constexpr int kJobs = 8;

const char* commandName(Command c) {
    switch (c) {
    case Command::Info:
        return "info";
    case Command::Ls:
        return "ls";
    case Command::Mount:
        return "mount";
    case Command::Check:
        return "check";
    case Command::CheckJobs:
        return "check --jobs 8";
    case Command::CheckDat:
        return "check --dat";
    case Command::CheckCache:
        return "check --cache";
    case Command::TrimOut:
        return "trim -o";
    case Command::TrimInPlace:
        break;
    }
    return "trim --in-place";
}

/// How the image is stored: one file, or parts of `partSize` bytes; `padding` bytes of 0xFF follow the data
/// (in parts of the data end's size, so that whole parts hold only padding).
enum class Split { None, EndInFirstPart, EndInsideLaterPart, EndOnPartBoundary };

/// Where the output goes: a file system with unnamed files, one without them, one without them and without
/// an exclusive rename (the calls fail every time, as they do there).
enum class Publish { Unnamed, Renamed, Linked };

/// The cache check --cache is given: none there yet, one holding the image's verdict, one holding another
/// image's alone.
enum class Cache { New, Holding, Other };

/// What the image is: a card as the tool dumps it (parts game.xci, game.xci1, ...), the same with its
/// parts named game.xc0, game.xc1, ..., a card with its key area in front, or a partition image.
enum class Form { Card, XcParts, KeyArea, Partition };

struct FaultCase {
    const char* name;
    Command command;
    Split split;
    Publish publish = Publish::Unnamed;
    Form form = Form::Card;
    Cache cache = Cache::New;
};

using testsupport::PrintTo;

struct Outcome {
    int status = -1;
    std::string out, err;
};

/// check's options for these runs: no progress; JSON or text; the DAT when given.
tool::CheckOptions checkOptions(std::optional<std::string> dat, bool json = false) {
    tool::CheckOptions o;
    if (dat) {
        o.dats = {*dat};
    }
    o.format = json ? tool::CheckFormat::Json : tool::CheckFormat::Text;
    o.quiet = true;
    return o;
}

/// A partition image of two files.
Bytes partitionImage() {
    std::vector<fixtures::XciFile> files(2);
    files[0] = {"program.dat", fixtures::noise(300000, 4)};
    files[1] = {"meta", fixtures::noise(2, 5)};
    return fixtures::buildHfs0(files);
}

class HostFaults : public ::testing::TestWithParam<FaultCase> {
  protected:
    void SetUp() override {
        const Form form = GetParam().form;
        Bytes img = form == Form::Partition ? partitionImage() : mediumImage();
        dataEnd = form == Form::Partition ? img.size() : Layout{img}.dataEnd();
        const Split split = GetParam().split;
        partSize = split == Split::EndInFirstPart       ? dataEnd + 0x1000
                   : split == Split::EndInsideLaterPart ? dataEnd / 3 + 0x1000
                   : split == Split::EndOnPartBoundary  ? dataEnd / 2
                                                        : 0;
        img.resize(dataEnd + (partSize ? 2 * partSize + 0x800 : 0x30000), 0xFF);
        if (form == Form::KeyArea) {
            const Bytes keyArea = fixtures::noise(0x1000, 8);
            img.insert(img.begin(), keyArea.begin(), keyArea.end());
        }
        image = img;
        if (form == Form::XcParts) {
            for (size_t at = 0, n = 0; at < img.size(); at += partSize, n++) {
                const size_t end = std::min(img.size(), at + partSize);
                writeBytes(dir / ("game.xc" + std::to_string(n)),
                           Bytes(img.begin() + long(at), img.begin() + long(end)));
            }
        } else {
            writeImage(dir, img, partSize);
        }
        if (GetParam().command == Command::CheckDat) {
            writeDat();
        }
        original = filesIn(dir);
        if (GetParam().command == Command::CheckCache) {
            fs::create_directory(cacheDir);
            if (GetParam().cache == Cache::Other) {
                writeBytes(cacheTmp.path() / "other.xci", mediumImage());
            }
            if (GetParam().cache != Cache::New) {
                std::ostringstream out, err;
                tool::CheckOptions o = cacheOptions();
                ASSERT_EQ(tool::runCheck({GetParam().cache == Cache::Holding
                                              ? path("game.xci")
                                              : (cacheTmp.path() / "other.xci").string()},
                                         o, out, err),
                          0)
                    << err.str();
            }
            originalCache = filesIn(cacheDir);
        }
    }

    void TearDown() override { io::setFaultHook({}); }

    // A DAT with an entry of the image's size and digests among others.
    void writeDat() {
        std::ostringstream out, err;
        ASSERT_EQ(tool::runCheck({path("game.xci")}, checkOptions({}, true), out, err), 0) << err.str();
        const nlohmann::json d = nlohmann::json::parse(out.str())["digests"];
        std::ofstream(dir / "game.dat")
            << "<?xml version=\"1.0\"?>\n<datafile><header><name>t</name></header>\n"
            << "<game name=\"other\"><rom name=\"x.xci\" size=\"512\" crc=\"00000000\"/></game>\n"
            << "<game name=\"test\"><rom name=\"game.xci\" size=\"" << image.size() << "\" crc=\""
            << d["crc32"].get<std::string>() << "\" sha1=\"" << d["sha1"].get<std::string>()
            << "\"/></game>\n"
            << "</datafile>\n";
    }

    std::string path(const std::string& name) const { return (dir / name).string(); }

    tool::CheckOptions cacheOptions() const {
        tool::CheckOptions o = checkOptions({});
        o.cache = (cacheDir / "cache.db").string();
        return o;
    }

    /// What a reader through the mount gets: the tree the mount serves built in this process, and the first
    /// bytes of every file of it read as the mount reads them, a line each ("/secure/meta: 700 bytes, ...",
    /// or "... cannot be read").
    Outcome mountReads() const {
        std::ostringstream err;
        Outcome r;
        tool::ImageContents contents;
        if ((r.status = contents.open(imagePath(), err)) == 0) {
            std::vector<std::string> leftOut;
            const tool::MountTree tree(contents.file(), imagePath(), contents.keyArea(), contents.analysis(),
                                       leftOut);
            std::vector<std::string> dirs{"/"};
            while (!dirs.empty()) {
                const std::string at = dirs.back();
                dirs.pop_back();
                for (const std::string& name : tree.find(at)->children) {
                    const std::string child = at == "/" ? "/" + name : at + "/" + name;
                    const tool::MountTree::Node* n = tree.find(child);
                    if (n->dir) {
                        dirs.push_back(child);
                        continue;
                    }
                    // A form padded to the card's full size is long: its first MiBs show what the view does.
                    Bytes b(size_t(std::min<uint64_t>(n->bytes->size(), 4 << 20)));
                    r.out += child +
                             (n->bytes->readAt(0, b) ? ": " + std::to_string(std::hash<std::string>{}(
                                                                  std::string(b.begin(), b.end())))
                                                     : ": cannot be read") +
                             "\n";
                }
            }
        }
        r.err = err.str();
        return r;
    }
    /// The path of the image: of its first part.
    std::string imagePath() const { return path(GetParam().form == Form::XcParts ? "game.xc0" : "game.xci"); }

    /// The errno value a call fails with on the file system of the case, or 0.
    int missing(io::Call c) const {
        const Publish p = GetParam().publish;
        if (c == io::Call::TmpFile && p != Publish::Unnamed) {
            return EOPNOTSUPP;
        }
        return c == io::Call::Rename && p == Publish::Linked ? EINVAL : 0;
    }

    /// Whether the files are a sound image on the way from the untrimmed one to the trimmed one: parts
    /// game.xci, game.xci1, ... (none missing, nothing else) holding the first bytes of the image, at least
    /// up to the data end, that `check` passes.
    void expectSoundImage(const Files& files) {
        Bytes joined;
        size_t parts = 0;
        for (; files.count(partName(parts)); parts++) {
            const Bytes& b = files.at(partName(parts));
            joined.insert(joined.end(), b.begin(), b.end());
        }
        EXPECT_EQ(parts, files.size()) << "a part is missing, or another file is left";
        EXPECT_GE(joined.size(), dataEnd);
        ASSERT_LE(joined.size(), image.size());
        EXPECT_TRUE(std::equal(joined.begin(), joined.end(), image.begin()));
        std::ostringstream out, err;
        EXPECT_EQ(tool::runCheck({path("game.xci")}, checkOptions({}), out, err), 0) << out.str();
    }

    /// After a run with the cache: its output is the image's verdict, from the cache or not; what it says
    /// of the cache is a warning; beside the cache no temporary file is left; and the cache is one that a
    /// run without faults uses without a word.
    void expectUsableCache(const FaultPoint& at, const Outcome& got, const std::string& uncachedOut) {
        // A verdict from the cache says when it was made; the rest is the verdict itself.
        const auto verdict = [](const std::string& out) {
            const size_t at = out.find("  from the cache: checked ");
            return at == std::string::npos ? out : out.substr(0, at) + out.substr(out.find('\n', at) + 1);
        };
        if (got.status == 0) {
            EXPECT_EQ(verdict(got.out), uncachedOut);
        }
        std::istringstream lines(got.err);
        for (std::string line; std::getline(lines, line);) {
            const bool fewerJobs = at.call == io::Call::Thread && line.starts_with("carddump: only ");
            if (!fewerJobs && (got.status == 0 || line.find(": cache ") != std::string::npos)) {
                EXPECT_EQ(line.rfind("carddump: cache ", 0), 0u) << line;
            }
        }
        // A temporary file is left only where its removal is the call that failed.
        for (const auto& [name, bytes] : filesIn(cacheDir)) {
            EXPECT_TRUE(name == "cache.db" || name == "cache.db-wal" || name == "cache.db-shm" ||
                        (at.call == io::Call::Unlink && name.starts_with("cache.db.new-")))
                << name;
        }
        std::ostringstream out, err;
        EXPECT_EQ(tool::runCheck({path("game.xci")}, cacheOptions(), out, err), 0);
        EXPECT_EQ(err.str(), "") << "the cache the run left";
        EXPECT_EQ(verdict(out.str()), uncachedOut);
    }

    Outcome run() {
        std::ostringstream out, err;
        Outcome r;
        switch (GetParam().command) {
        case Command::Info:
            r.status = tool::runInfo(imagePath(), false, true, out, err);
            break;
        case Command::Ls:
            r.status = tool::runLs(imagePath(), {}, false, out, err);
            break;
        case Command::Mount:
            return mountReads();
        case Command::Check:
            r.status = tool::runCheck({imagePath()}, checkOptions({}), out, err);
            break;
        case Command::CheckJobs: {
            tool::CheckOptions o = checkOptions({});
            o.jobs = kJobs;
            r.status = tool::runCheck(std::vector<std::string>(kJobs, imagePath()), o, out, err);
            break;
        }
        case Command::CheckDat:
            r.status = tool::runCheck({path("game.xci")}, checkOptions(path("game.dat")), out, err);
            break;
        case Command::CheckCache:
            r.status = tool::runCheck({path("game.xci")}, cacheOptions(), out, err);
            break;
        case Command::TrimOut:
            r.status = tool::runTrim(path("game.xci"), {path("out.xci"), false, true}, out, err);
            break;
        case Command::TrimInPlace:
            r.status = tool::runTrim(path("game.xci"), {std::nullopt, true, true}, out, err);
            break;
        }
        r.out = out.str();
        r.err = err.str();
        return r;
    }

    testsupport::TempDir tmp, cacheTmp;
    const fs::path dir = tmp.path(), cacheDir = cacheTmp.path() / "cache";
    Bytes image;
    uint64_t dataEnd = 0, partSize = 0;
    Files original, originalCache;
};

TEST_P(HostFaults, EveryFailedCallIsReportedAndLosesNothing) {
    const Command command = GetParam().command;
    Outcome r;
    HostFaultLoop loop;
    loop.always = [&](io::Call c) { return missing(c); };
    // check reads the image and changes nothing of it; its cache keys verdicts by the image's identity,
    // which a rewritten image would not keep.
    loop.restore = [&] {
        if (command == Command::CheckCache) {
            restore(cacheDir, originalCache);
        } else {
            restore(dir, original);
        }
    };
    loop.run = [&] { r = run(); };
    loop.runClean();
    const Outcome clean = r;
    ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
    const Files after = filesIn(dir);

    if (command == Command::CheckJobs) {
        // No thread at all: the run goes on, one image at a time, and says why.
        io::setFaultHook([](io::Call c) { return c == io::Call::Thread ? EAGAIN : 0; });
        const Outcome none = run();
        io::setFaultHook({});
        EXPECT_EQ(none.status, 0) << none.err;
        EXPECT_EQ(none.out, clean.out);
        EXPECT_EQ(none.err, "carddump: only 0 of 8 jobs could start (a thread: " +
                                std::string(std::strerror(EAGAIN)) + "); checking one image at a time\n");
        // Several images at once fail alone; of them, only what threads do is of interest here.
        loop.calls = {io::Call::Thread};
    }
    // A run with the cache may find the verdict there or make it again: both are the image's.
    std::string uncachedOut;
    if (command == Command::CheckCache) {
        std::ostringstream out, err;
        ASSERT_EQ(tool::runCheck({path("game.xci")}, checkOptions({}), out, err), 0) << err.str();
        uncachedOut = out.str();
    }

    int halfway = 0; // runs that ended with the image between untrimmed and trimmed
    loop.check = [&](const FaultPoint& at) {
        SCOPED_TRACE(r.out + r.err);
        if (at.call == io::Call::Thread) {
            // The machine's limit: fewer jobs or a digest made on the reading thread, never a failure.
            EXPECT_EQ(r.status, 0);
            // The first thread is a job's; later ones are jobs' or digests', as the threads run.
            const std::string fewer = command == Command::CheckJobs ? "only 7 of 8" : "only 0 of 1";
            const size_t said =
                r.err.find(fewer + " jobs could start (a thread: " + std::strerror(EIO) + ")");
            EXPECT_TRUE(at.n == 1 ? said != std::string::npos : said != std::string::npos || r.err.empty())
                << r.err;
        }
        if (command == Command::CheckCache) {
            expectUsableCache(at, r, uncachedOut);
        }
        if (command == Command::Mount && r.status == 0) {
            // The tree is the same; a file whose bytes could not be read says so to its reader, never a
            // wrong byte.
            std::istringstream got(r.out), want(clean.out);
            std::string g, w;
            while (std::getline(want, w)) {
                ASSERT_TRUE(std::getline(got, g));
                if (g != w) {
                    EXPECT_EQ(g, w.substr(0, w.find(": ")) + ": cannot be read");
                }
            }
            EXPECT_FALSE(std::getline(got, g));
            EXPECT_EQ(filesIn(dir), after);
            return;
        }
        if (r.status == 0) {
            // The failure was worked around: then the run is the same as without it.
            if (command != Command::CheckCache) {
                EXPECT_EQ(r.out, clean.out);
            }
            EXPECT_EQ(filesIn(dir), after);
            return;
        }
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(std::strerror(EIO)), std::string::npos);
        // The failure is said once: a line that names the read that failed as its reason does not name
        // it again.
        std::istringstream lines(r.err);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_EQ(line.find(std::strerror(EIO)), line.rfind(std::strerror(EIO))) << line;
        }
        EXPECT_EQ(r.out.find(": OK"), std::string::npos);
        if (command != Command::Ls) {
            EXPECT_EQ(r.out, "");
        }
        if (const Files now = filesIn(dir); command == Command::TrimInPlace && now != original) {
            expectSoundImage(now);
            halfway += now.size() != original.size() && now.size() != after.size();
        } else {
            EXPECT_EQ(now, original);
        }
    };
    const std::map<io::Call, int> points = loop.drive();
    reportFaultPoints(commandName(command) + std::string(", ") + GetParam().name, points);
    const auto count = [&](io::Call c) { return points.count(c) ? points.at(c) : 0; };
    if (command == Command::CheckJobs) {
        EXPECT_GT(count(io::Call::Thread), kJobs) << "the workers, then each image's digests";
    } else {
        EXPECT_GT(count(io::Call::Read), 0);
    }
    if (command == Command::CheckCache) {
        // The database's own calls are in the loop: it is read, and a new verdict is written and synced.
        EXPECT_GT(count(io::Call::Open), 2);
        if (GetParam().cache != Cache::Holding) {
            EXPECT_GT(count(io::Call::Write), 0);
        }
    }
    if (command == Command::TrimInPlace) {
        EXPECT_EQ(count(io::Call::Truncate) > 0, GetParam().split != Split::EndOnPartBoundary);
        EXPECT_EQ(count(io::Call::Unlink) > 0, GetParam().split != Split::None);
        EXPECT_EQ(halfway > 0, GetParam().split != Split::None);
    }
    if (command == Command::TrimOut) {
        EXPECT_GT(count(io::Call::Copy), 0) << "the kernel copies the bytes";
        EXPECT_GT(count(GetParam().publish == Publish::Renamed ? io::Call::Rename : io::Call::Link), 0);
    }
}

const FaultCase kCases[] = {
    {"InfoSingle", Command::Info, Split::None},
    {"InfoSplit", Command::Info, Split::EndInsideLaterPart},
    {"InfoXcParts", Command::Info, Split::EndInsideLaterPart, Publish::Unnamed, Form::XcParts},
    {"InfoKeyArea", Command::Info, Split::None, Publish::Unnamed, Form::KeyArea},
    {"InfoPartition", Command::Info, Split::None, Publish::Unnamed, Form::Partition},
    {"LsSingle", Command::Ls, Split::None},
    {"LsSplit", Command::Ls, Split::EndInsideLaterPart},
    {"LsKeyArea", Command::Ls, Split::None, Publish::Unnamed, Form::KeyArea},
    {"MountSingle", Command::Mount, Split::None},
    {"MountXcParts", Command::Mount, Split::EndInsideLaterPart, Publish::Unnamed, Form::XcParts},
    {"MountKeyArea", Command::Mount, Split::None, Publish::Unnamed, Form::KeyArea},
    {"CheckSingle", Command::Check, Split::None},
    {"CheckSplit", Command::Check, Split::EndInsideLaterPart},
    {"CheckXcParts", Command::Check, Split::EndInsideLaterPart, Publish::Unnamed, Form::XcParts},
    {"CheckJobs", Command::CheckJobs, Split::None},
    {"CheckCacheNew", Command::CheckCache, Split::None, Publish::Unnamed, Form::Card, Cache::New},
    {"CheckCacheHolding", Command::CheckCache, Split::None, Publish::Unnamed, Form::Card, Cache::Holding},
    {"CheckCacheOther", Command::CheckCache, Split::None, Publish::Unnamed, Form::Card, Cache::Other},
    {"CheckDatSingle", Command::CheckDat, Split::None},
    {"CheckDatSplit", Command::CheckDat, Split::EndInFirstPart},
    {"TrimOutSingle", Command::TrimOut, Split::None},
    {"TrimOutSingleRenamed", Command::TrimOut, Split::None, Publish::Renamed},
    {"TrimOutSingleLinked", Command::TrimOut, Split::None, Publish::Linked},
    {"TrimOutSplit", Command::TrimOut, Split::EndInsideLaterPart},
    {"TrimOutSplitRenamed", Command::TrimOut, Split::EndOnPartBoundary, Publish::Renamed},
    {"TrimInPlaceSingle", Command::TrimInPlace, Split::None},
    {"TrimInPlaceSplitEndInFirstPart", Command::TrimInPlace, Split::EndInFirstPart},
    {"TrimInPlaceSplitEndInsideLaterPart", Command::TrimInPlace, Split::EndInsideLaterPart},
    {"TrimInPlaceSplitEndOnPartBoundary", Command::TrimInPlace, Split::EndOnPartBoundary},
};

INSTANTIATE_TEST_SUITE_P(ImageTool, HostFaults, ::testing::ValuesIn(kCases), testsupport::caseName);

} // namespace
} // namespace images_test
