// The image commands under host I/O faults: each run fails one call (the 1st, 2nd, ... open, stat, read,
// write, sync, truncate, link, rename, unlink or close) until a run no longer reaches it. After every run:
// the command succeeded with the output of a run without faults, or it failed with status 2 and said why;
// the input is as it was (or, trimmed in place, a sound image on the way to trimmed); no temporary or
// partial output is left; no descriptor leaked. Memory leaks show under the sanitizers' leak checker.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "images/commands/image_check.h"
#include "images/commands/image_info.h"
#include "images/reading/image_io.h"
#include "images/commands/image_trim.h"
#include "images/reading/split_image.h"
#include "support/image_files.h"
#include "support/cases.h"

namespace images_test {
namespace {

namespace tool = cardimages;
namespace io = cardimages::io;

enum class Command { Info, Check, CheckJobs, CheckDat, TrimOut, TrimInPlace };

/// The images CheckJobs checks at once: the image given this many times, on as many jobs.
constexpr int kJobs = 8;

const char* commandName(Command c) {
    switch (c) {
    case Command::Info:
        return "info";
    case Command::Check:
        return "check";
    case Command::CheckJobs:
        return "check --jobs 8";
    case Command::CheckDat:
        return "check --dat";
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

/// What the image is: a card as the tool dumps it (parts game.xci, game.xci1, ...), the same with its
/// parts named game.xc0, game.xc1, ..., a card with its key area in front, or a partition image.
enum class Form { Card, XcParts, KeyArea, Partition };

struct FaultCase {
    const char* name;
    Command command;
    Split split;
    Publish publish = Publish::Unnamed;
    Form form = Form::Card;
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

    Outcome run() {
        std::ostringstream out, err;
        Outcome r;
        switch (GetParam().command) {
        case Command::Info:
            r.status = tool::runInfo(imagePath(), false, true, out, err);
            break;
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

    testsupport::TempDir tmp;
    const fs::path dir = tmp.path();
    Bytes image;
    uint64_t dataEnd = 0, partSize = 0;
    Files original;
};

TEST_P(HostFaults, EveryFailedCallIsReportedAndLosesNothing) {
    io::setFaultHook([&](io::Call c) { return missing(c); });
    const Outcome clean = run();
    io::setFaultHook({});
    ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
    const Files after = filesIn(dir);

    if (GetParam().command == Command::CheckJobs) {
        // No thread at all: the run goes on, one image at a time, and says why.
        io::setFaultHook([](io::Call c) { return c == io::Call::Thread ? EAGAIN : 0; });
        const Outcome r = run();
        io::setFaultHook({});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, clean.out);
        EXPECT_EQ(r.err, "carddump: only 0 of 8 jobs could start (a thread: " +
                             std::string(std::strerror(EAGAIN)) + "); checking one image at a time\n");
    }

    std::map<io::Call, int> points;
    int halfway = 0; // runs that ended with the image between untrimmed and trimmed
    for (const io::Call call : io::kCalls) {
        // Several images at once fail alone; of them, only what threads do is of interest here.
        if (GetParam().command == Command::CheckJobs && call != io::Call::Thread) {
            continue;
        }
        for (int n = 1;; n++) {
            restore(dir, original);
            int seen = 0;
            io::setFaultHook([&](io::Call c) { return c == call && ++seen == n ? EIO : missing(c); });
            const int fds = openDescriptors();
            const Outcome r = run();
            io::setFaultHook({});
            if (seen < n) {
                break;
            }
            points[call]++;
            const std::string where = std::string(io::callName(call)) + " #" + std::to_string(n);
            SCOPED_TRACE(where + "\n" + r.out + r.err);
            EXPECT_EQ(openDescriptors(), fds);
            if (call == io::Call::Thread) {
                // The machine's limit: fewer jobs or a digest made on the reading thread, never a failure.
                EXPECT_EQ(r.status, 0);
                // The first thread is a job's; later ones are jobs' or digests', as the threads run.
                const std::string fewer =
                    GetParam().command == Command::CheckJobs ? "only 7 of 8" : "only 0 of 1";
                const size_t said =
                    r.err.find(fewer + " jobs could start (a thread: " + std::strerror(EIO) + ")");
                EXPECT_TRUE(n == 1 ? said != std::string::npos : said != std::string::npos || r.err.empty())
                    << r.err;
            }
            if (r.status == 0) {
                // The failure was worked around: then the run is the same as without it.
                EXPECT_EQ(r.out, clean.out);
                EXPECT_EQ(filesIn(dir), after);
                continue;
            }
            EXPECT_EQ(r.status, 2);
            EXPECT_NE(r.err.find(std::strerror(EIO)), std::string::npos);
            EXPECT_EQ(r.out.find(": OK"), std::string::npos);
            EXPECT_EQ(r.out, "");
            if (const Files now = filesIn(dir);
                GetParam().command == Command::TrimInPlace && now != original) {
                expectSoundImage(now);
                halfway += now.size() != original.size() && now.size() != after.size();
            } else {
                EXPECT_EQ(now, original);
            }
        }
    }
    int total = 0;
    std::string byCall;
    for (const auto& [call, count] : points) {
        total += count;
        byCall += std::string(byCall.empty() ? "" : ", ") + io::callName(call) + " " + std::to_string(count);
    }
    std::cout << "[fault points] " << commandName(GetParam().command) << ", " << GetParam().name << ": "
              << total << " (" << byCall << ")\n";
    if (GetParam().command == Command::CheckJobs) {
        EXPECT_GT(points[io::Call::Thread], kJobs) << "the workers, then each image's digests";
    } else {
        EXPECT_GT(points[io::Call::Read], 0);
    }
    if (GetParam().command == Command::TrimInPlace) {
        EXPECT_EQ(points[io::Call::Truncate] > 0, GetParam().split != Split::EndOnPartBoundary);
        EXPECT_EQ(points[io::Call::Unlink] > 0, GetParam().split != Split::None);
        EXPECT_EQ(halfway > 0, GetParam().split != Split::None);
    }
    if (GetParam().command == Command::TrimOut) {
        EXPECT_GT(points[io::Call::Copy], 0) << "the kernel copies the bytes";
        EXPECT_GT(points[GetParam().publish == Publish::Renamed ? io::Call::Rename : io::Call::Link], 0);
    }
}

const FaultCase kCases[] = {
    {"InfoSingle", Command::Info, Split::None},
    {"InfoSplit", Command::Info, Split::EndInsideLaterPart},
    {"InfoXcParts", Command::Info, Split::EndInsideLaterPart, Publish::Unnamed, Form::XcParts},
    {"InfoKeyArea", Command::Info, Split::None, Publish::Unnamed, Form::KeyArea},
    {"InfoPartition", Command::Info, Split::None, Publish::Unnamed, Form::Partition},
    {"CheckSingle", Command::Check, Split::None},
    {"CheckSplit", Command::Check, Split::EndInsideLaterPart},
    {"CheckXcParts", Command::Check, Split::EndInsideLaterPart, Publish::Unnamed, Form::XcParts},
    {"CheckJobs", Command::CheckJobs, Split::None},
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
