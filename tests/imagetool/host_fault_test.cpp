// The image commands under host I/O faults: each run fails one call (the 1st, 2nd, ... open, stat, read,
// write, sync, truncate, link, rename, unlink or close) until a run no longer reaches it. After every run:
// the command succeeded with the output of a run without faults, or it failed with status 2 and said why;
// the input is as it was (or, trimmed in place, a sound image on the way to trimmed); no temporary or
// partial output is left; no descriptor leaked. Memory leaks show under the sanitizers' leak checker.
#include <dirent.h>

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "host/imagetool/image_check.h"
#include "host/imagetool/image_info.h"
#include "host/imagetool/image_io.h"
#include "host/imagetool/split_image.h"
#include "imagetool_support.h"

namespace imagetool_test {
namespace {

namespace tool = hzn::host::imagetool;
namespace io = hzn::host::imagetool::io;

using Files = std::map<std::string, Bytes>;

enum class Command { Info, Check, CheckDat };

const char* commandName(Command c) {
    switch (c) {
    case Command::Info:
        return "info";
    case Command::Check:
        return "check";
    case Command::CheckDat:
        break;
    }
    return "check --dat";
}

/// How the image is stored: one file, or parts of `partSize` bytes; `padding` bytes of 0xFF follow the data
/// (in parts of the data end's size, so that whole parts hold only padding).
enum class Split { None, EndInFirstPart, EndInsideLaterPart, EndOnPartBoundary };

struct FaultCase {
    const char* name;
    Command command;
    Split split;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

int openDescriptors() {
    int n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (d != nullptr && ::readdir(d) != nullptr) {
        n++;
    }
    ::closedir(d);
    return n;
}

Files filesIn(const fs::path& dir) {
    Files f;
    for (const auto& e : fs::directory_iterator(dir)) {
        f[e.path().filename().string()] = readBytes(e.path());
    }
    return f;
}

void restore(const fs::path& dir, const Files& files) {
    for (const auto& e : fs::directory_iterator(dir)) {
        fs::remove_all(e.path());
    }
    for (const auto& [name, bytes] : files) {
        writeBytes(dir / name, bytes);
    }
}

struct Outcome {
    int status = -1;
    std::string out, err;
};

class HostFaults : public ::testing::TestWithParam<FaultCase> {
  protected:
    void SetUp() override {
        Bytes img = sampleImage();
        dataEnd = Layout{img}.dataEnd();
        const Split split = GetParam().split;
        partSize = split == Split::EndInFirstPart       ? dataEnd + 0x1000
                   : split == Split::EndInsideLaterPart ? dataEnd / 3 + 0x1000
                   : split == Split::EndOnPartBoundary  ? dataEnd / 2
                                                        : 0;
        img.resize(dataEnd + (partSize ? 2 * partSize + 0x800 : 0x30000), 0xFF);
        image = img;
        if (partSize == 0) {
            writeBytes(dir / "game.xci", img);
        } else {
            tool::setMinFullPartSize(partSize);
            for (size_t at = 0, n = 0; at < img.size(); at += partSize, n++) {
                const size_t end = std::min(img.size(), at + partSize);
                writeBytes(dir / ("game.xci" + (n ? std::to_string(n) : "")),
                           Bytes(img.begin() + long(at), img.begin() + long(end)));
            }
        }
        if (GetParam().command == Command::CheckDat) {
            writeDat();
        }
        original = filesIn(dir);
    }

    void TearDown() override {
        io::setFaultHook({});
        tool::setMinFullPartSize(tool::kMinFullPartSize);
    }

    // A DAT with an entry of the image's size and digests among others.
    void writeDat() {
        std::ostringstream out, err;
        ASSERT_EQ(tool::runCheck({path("game.xci")}, {std::nullopt, true, true}, out, err), 0) << err.str();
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

    Outcome run() {
        std::ostringstream out, err;
        Outcome r;
        switch (GetParam().command) {
        case Command::Info:
            r.status = tool::runInfo(path("game.xci"), false, true, out, err);
            break;
        case Command::Check:
            r.status = tool::runCheck({path("game.xci")}, {std::nullopt, false, true}, out, err);
            break;
        case Command::CheckDat:
            r.status = tool::runCheck({path("game.xci")}, {path("game.dat"), false, true}, out, err);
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
    const Outcome clean = run();
    ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
    const Files after = filesIn(dir);

    std::map<io::Call, int> points;
    for (const io::Call call : io::kCalls) {
        for (int n = 1;; n++) {
            restore(dir, original);
            int seen = 0;
            io::setFaultHook([&](io::Call c) { return c == call && ++seen == n ? EIO : 0; });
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
            if (r.status == 0) {
                // The failure was worked around: then the run is the same as without it.
                EXPECT_EQ(r.out, clean.out);
                EXPECT_EQ(filesIn(dir), after);
                continue;
            }
            EXPECT_EQ(r.status, 2);
            EXPECT_NE(r.err.find(std::strerror(EIO)), std::string::npos);
            EXPECT_EQ(r.out.find(": OK"), std::string::npos);
            EXPECT_EQ(filesIn(dir), original);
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
    EXPECT_GT(points[io::Call::Read], 0);
}

INSTANTIATE_TEST_SUITE_P(ImageTool, HostFaults,
                         ::testing::Values(FaultCase{"InfoSingle", Command::Info, Split::None},
                                           FaultCase{"InfoSplit", Command::Info, Split::EndInsideLaterPart},
                                           FaultCase{"CheckSingle", Command::Check, Split::None},
                                           FaultCase{"CheckSplit", Command::Check, Split::EndInsideLaterPart},
                                           FaultCase{"CheckDatSingle", Command::CheckDat, Split::None},
                                           FaultCase{"CheckDatSplit", Command::CheckDat,
                                                     Split::EndInFirstPart}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace imagetool_test
