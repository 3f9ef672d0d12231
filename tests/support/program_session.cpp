/*
 * Runs the program in-process on an emulated console and copies what the run left behind into the
 * session. Faults and scripted keys are parsed first, then the console is built and run to its
 * end, and the screen, counters and request log are read out before the console goes away. The
 * queries below filter those copies, while checkContent compares a file on the SD card with an
 * expected pattern and imageCard turns image bytes into a card.
 */
#include "support/program_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "host/screen_output.h"
#include "host/script.h"
#include "hzn/debug.h"
#include "hzn/runtime.h"
#include "hzn/stdio_functions.h"
#include "os/fault_plan.h"
#include "os/request_log.h"
#include "os/system.h"
#include "support/program_support.h"
#include "support/screen.h"

namespace progtest {

using namespace hzn;

// A malformed fault or key script fails the test and returns before the console is built, leaving
// the results of an earlier run in place.
Session& Session::run() {
    os::SystemConfig cfg;
    cfg.cards = cards;
    cfg.startWithCard = startWithCard;
    cfg.sd = sd;
    for (const auto& f : faults) {
        std::string err;
        auto fault = os::parseFault(f, err);
        if (!fault) {
            ADD_FAILURE() << "bad fault form " << f << ": " << err;
            return *this;
        }
        cfg.faults.push_back(*fault);
    }
    std::string err;
    auto script = host::ScriptInput::parse(keys, err);
    if (!script) {
        ADD_FAILURE() << "bad script " << keys << ": " << err;
        return *this;
    }
    os::System sys(cfg);
    script->attach(&sys.slot());
    sys.controller().setSource(&*script);
    transcript.clear();
    os::Screen last{};
    if (record) {
        sys.display().onPresent = [&](const os::Screen& s) {
            for (int r = 0; r < os::kRows; ++r) {
                // Only rows that changed since the previous frame are looked at, so the transcript
                // grows with what was redrawn.
                if (s[r] == last[r]) {
                    continue;
                }
                std::string line;
                for (const auto& cell : s[r]) {
                    line += cell.ch;
                }
                // On a blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the
                // whole line is erased and then skipped as empty.
                line.erase(line.find_last_not_of(' ') + 1);
                if (!line.empty() && (transcript.empty() || transcript.back() != line)) {
                    transcript.push_back(line);
                }
            }
            last = s;
        };
    }
    os::RunResult rr = sys.run(hznRuntimeEntry<hznMain>);
    status = rr.status;
    leaks = rr.leaks;
    openStreams = hzn_open_stream_count();
    screen = sys.display().presented();
    text = host::screenText(screen);
    scans = sys.controller().scanCount();
    presents = sys.display().presentCount();
    requests.clear();
    for (const auto& e : sys.requestLog().records()) {
        requests.push_back(Request{e.interface, u32(e.command), os::describeCommand(e), e.args, e.path,
                                   e.result, e.session, e.opened, e.faults});
    }
    cardHandle = sys.slot().handle();
    // The hook refers to the local `last`, which is destroyed before `sys`, so it is detached
    // here.
    sys.display().onPresent = nullptr;
    sys.controller().setSource(nullptr);
    return *this;
}

std::vector<Request> Session::requestsOf(const std::string& iface, u32 cmd) const {
    std::vector<Request> out;
    for (const auto& r : requests) {
        // The interface matches on any part of its name, the command only exactly.
        if (r.cmd == cmd && r.interface.find(iface) != std::string::npos) {
            out.push_back(r);
        }
    }
    return out;
}

std::vector<std::string> Session::transcriptOf(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : transcript) {
        if (l.rfind(prefix, 0) == 0) {
            out.push_back(l);
        }
    }
    return out;
}

std::string Session::selected() const {
    return testsupport::selectedText(screen);
}

// Returns an empty string when the file matches, otherwise a description of the first difference.
std::string checkContent(os::MemorySdCard& sd, const std::string& path, u64 size,
                         const PatternContent& want) {
    s64 have = sd.fileSize(path);
    if (have < 0) {
        return path + " does not exist";
    }
    if (u64(have) != size) {
        return path + " holds " + std::to_string(have) + " bytes, not " + std::to_string(size);
    }
    // The order matters: headers overwrite the pattern, and the 0xFF range overwrites both.
    auto expectedAt = [&](u64 off, std::span<u8> dst) {
        os::fillSynthetic(want.seed, want.sourceOffset + off, dst);
        os::applySyntheticHeaders(want.headers, want.sourceOffset + off, dst);
        for (u64 i = 0; i < dst.size(); ++i) {
            if (off + i >= want.ffBegin && off + i < want.ffEnd) {
                dst[i] = 0xFF;
            }
        }
    };
    u64 next = 0;
    for (const auto& e : sd.extents(path)) {
        std::string where = path + " extent at " + std::to_string(e.fileOffset);
        if (e.fileOffset != next) {
            return where + ": not contiguous";
        }
        next = e.fileOffset + e.length;
        // Both ranges are half-open: an extent ending exactly at ffBegin does not touch the range.
        bool touchesFf = e.fileOffset < want.ffEnd && next > want.ffBegin;
        // A pattern extent is judged by its seed and source offset without reading its bytes,
        // which keeps huge files cheap to check.
        if (e.pattern && !touchesFf) {
            if (e.seed != want.seed || e.sourceOffset != want.sourceOffset + e.fileOffset) {
                return where + ": pattern of seed " + std::to_string(e.seed) + " at " +
                       std::to_string(e.sourceOffset) + ", expected seed " + std::to_string(want.seed) +
                       " at " + std::to_string(want.sourceOffset + e.fileOffset);
            }
            continue;
        }
        // Other extents are compared in steps of at most 1 MiB: one of 2.5 MiB takes reads of 1, 1
        // and 0.5 MiB.
        constexpr u64 kStep = 1 << 20;
        std::vector<u8> exp;
        for (u64 off = e.fileOffset; off < next; off += kStep) {
            u64 n = std::min(kStep, next - off);
            auto got = readRange(sd, path, off, n);
            exp.resize(n);
            expectedAt(off, exp);
            if (got != exp) {
                auto mis = std::mismatch(got.begin(), got.end(), exp.begin(), exp.end());
                return path + ": bytes differ at " + std::to_string(off + (mis.first - got.begin()));
            }
        }
    }
    // Catches extents that stop short of the size or run past it; an empty file without extents
    // passes with 0.
    if (next != size) {
        return path + ": extents end at " + std::to_string(next);
    }
    return "";
}

// The directory is static, so the image files stay until the program exits, and the counter gives
// each its own name (card0.xci, card1.xci). A failed open fails the test but still returns the
// null card.
std::shared_ptr<os::Card> imageCard(const std::vector<u8>& bytes) {
    static TempDir dir;
    static std::atomic<int> counter{0};
    auto path = dir / ("card" + std::to_string(counter++) + ".xci");
    writeFile(path, bytes);
    std::string err;
    auto card = os::openImageCard(path.string(), err);
    EXPECT_TRUE(card) << err;
    return card;
}

} // namespace progtest
