// sort --move interrupted at any moment while it writes a trimmed dump as the full form its DAT lists:
// SIGINT, SIGTERM, SIGHUP and SIGKILL sent after delays spread over the run. Afterwards the dump is complete
// in its source or its output (or both), the output is absent or whole, and a signal that can be taken
// leaves no temporary file and ends the run with 128 + the signal.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

#include "cardformat/card_layout.h"
#include "images/commands/image_sort.h"
#include "support/child_run.h"
#include "support/image_files.h"

namespace images_test {
namespace {

namespace tool = cardimages;
using Clock = std::chrono::steady_clock;

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGKILL};
constexpr int kDelays = 4; ///< Runs per signal, sent at 0, 1/3, ... of a whole run's time

/// Whether the file `p` is `head` followed by 0xFF up to `size` bytes, read a piece at a time.
bool isPadded(const fs::path& p, const Bytes& head, uint64_t size) {
    std::ifstream in(p, std::ios::binary);
    std::vector<char> buf(1 << 20);
    uint64_t at = 0;
    while (in.read(buf.data(), std::streamsize(buf.size())) || in.gcount() > 0) {
        for (std::streamsize i = 0; i < in.gcount(); i++, at++) {
            const uint8_t want = at < head.size() ? head[at] : 0xFF;
            if (uint8_t(buf[size_t(i)]) != want) {
                return false;
            }
        }
    }
    return at == size;
}

TEST(SortSignal, AMoveLeavesTheDumpWholeInItsSourceOrItsOutput) {
    testsupport::TempDir tmp;
    const fs::path dir = tmp.path();
    const StoredForm src = storeForm(dir / "in", kForms[2]);
    const Files parts = filesIn(dir / "in");
    const uint64_t full = hzn::format::fullImageSizeOf(1);
    {
        // The full form's SHA-1, by the system's tools: the image's bytes, then 0xFF up to the full size.
        writeBytes(dir / "joined", src.bytes);
        const std::string sum = "(cat joined; head -c " + std::to_string(full - src.bytes.size()) +
                                " /dev/zero | tr '\\0' '\\377') | sha1sum > sum";
        ASSERT_EQ(std::system(("cd " + dir.string() + " && " + sum).c_str()), 0);
        const std::string sha1 = slurp(dir / "sum").substr(0, 40);
        std::ofstream(dir / "game.dat") << "<datafile><header><name>D</name></header><game name=\"G\"><rom "
                                           "name=\"g.xci\" size=\""
                                        << full << "\" sha1=\"" << sha1 << "\"/></game></datafile>\n";
    }
    const fs::path out = dir / "out" / "D" / "g.xci";
    const auto run = [&] {
        tool::SortOptions opts;
        opts.check.dats = {(dir / "game.dat").string()};
        opts.check.quiet = true;
        opts.out = (dir / "out").string();
        opts.mode = tool::SortMode::Move;
        std::ostringstream o, e;
        return tool::runSort({(dir / "in" / src.path).string()}, opts, o, e);
    };
    const auto reset = [&] {
        fs::remove_all(dir / "out");
        restore(dir / "in", parts);
    };
    const auto verify = [&](int sig) {
        const Files now = filesIn(dir / "in");
        const bool sourceWhole = now == parts;
        const bool outputWhole = fs::exists(out) && isPadded(out, src.bytes, full);
        EXPECT_TRUE(sourceWhole || outputWhole);
        EXPECT_TRUE(!fs::exists(out) || outputWhole) << "a partial output under its name";
        for (const auto& [name, bytes] : now) {
            EXPECT_EQ(bytes, parts.at(name)) << name << " changed";
        }
        if (fs::exists(dir / "out" / "D")) {
            for (const auto& e : fs::directory_iterator(dir / "out" / "D")) {
                const std::string n = e.path().filename().string();
                EXPECT_TRUE(n == "g.xci" || (sig == SIGKILL && n.starts_with("carddump-sort-"))) << n;
            }
        }
    };
    reset();
    const Clock::time_point t0 = Clock::now();
    ASSERT_EQ(testsupport::finishChild(testsupport::startChild(run)), 0);
    const Clock::duration whole = Clock::now() - t0;
    verify(0);
    EXPECT_TRUE(filesIn(dir / "in").empty());
    int stopped = 0;
    for (const int sig : kSignals) {
        for (int i = 0; i < kDelays; i++) {
            reset();
            const int s = testsupport::interruptedChild(run, sig, whole * i / (kDelays - 1));
            SCOPED_TRACE("signal " + std::to_string(sig) + " after " + std::to_string(i) + "/" +
                         std::to_string(kDelays - 1) + " of the run: status " + std::to_string(s));
            EXPECT_TRUE(s == 0 || s == 128 + sig);
            stopped += s != 0;
            verify(sig);
        }
    }
    EXPECT_GT(stopped, 0) << "no run was interrupted";
}

} // namespace
} // namespace images_test
