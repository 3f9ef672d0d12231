// Every operation of the main menu, and the browser, run again and again with one injected failure: at the
// 1st, 2nd, 3rd ... request of each kind the operation sends, and at the 1st, 2nd, 3rd ... write to the SD
// card, until a run no longer reaches the failure. A clean run first finds the kinds; kinds that only
// failure paths send join in as the loop meets them. After every run: no handle, stream, directory or heap
// block is left, the screen names the failure and shows "Done!" only over the same files a clean run
// writes, the rows without the certificate leave none of it in game.xci unless the screen says blanking
// it failed, and the same operation then works.
#include <gtest/gtest.h>

#include <hzn/debug.h>
#include <hzn/hid.h>
#include <hzn/runtime.h>
#include <hzn/stdio_functions.h>

#include <cctype>
#include <deque>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tool/heap_blocks.h"
#include "support/cases.h"
#include "support/tool_fixture.h"
#include "hzn/internal/library_state.h"

namespace {

namespace os = hzn::os;
using testsupport::screenLines;
using testsupport::selectedRow;

constexpr int kFirstRowLine = 3;
constexpr u64 kMaxScans = 4000;     // a run that needs more is stuck
constexpr u64 kMaxOccurrence = 500; // no operation here sends that many requests of one kind
const char* const kPrompt = "Press any button to return to menu";
const char* const kFirstMainRow = "[QORB] Dump Game Cartridge (Full with Certificate exfat)";
constexpr size_t kCertificateOffset = 28672, kCertificateEnd = 29184;

using Files = std::map<std::string, std::vector<u8>>;

/// Every file on the SD card with its content.
void collectFiles(os::MemorySdCard& sd, const std::string& dir, Files& out) {
    std::vector<os::DirEntry> entries;
    if (sd.listDirectory(dir, entries) != 0) {
        return;
    }
    for (const os::DirEntry& e : entries) {
        const std::string path = dir.empty() ? e.name : dir + "/" + e.name;
        if (e.type == os::EntryType::Directory) {
            out[path + "/"];
            collectFiles(sd, path, out);
        } else {
            sd.readWhole(path, out[path]);
        }
    }
}

bool isMainMenu(const os::Screen& screen) {
    return screenLines(screen)[kFirstRowLine] == kFirstMainRow;
}

bool showsPrompt(const os::Screen& screen) {
    for (const std::string& line : screenLines(screen)) {
        if (line.find(kPrompt) != std::string::npos) {
            return true;
        }
    }
    return false;
}

/// The last thing an operation printed before its return prompt.
std::string outcomeOf(const os::Screen& screen) {
    const std::vector<std::string> lines = screenLines(screen);
    for (size_t i = 0; i < lines.size(); ++i) {
        const size_t at = lines[i].find(kPrompt);
        if (at == std::string::npos) {
            continue;
        }
        if (at > 0) {
            return lines[i].substr(0, at);
        }
        for (size_t j = i; j-- > 0;) {
            if (!lines[j].empty()) {
                return lines[j];
            }
        }
        return "";
    }
    return "";
}

/// The line names a failure: the operations' failure lines all hold one of these words.
bool isFailureLine(const std::string& line) {
    std::string lower = line;
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    for (const char* word : {"fail", "error", "refus", "too long", "not enough", "cancel"}) {
        if (lower.find(word) != std::string::npos) {
            return true;
        }
    }
    return false;
}

bool endsDone(const std::string& line) {
    return line.size() >= 5 && line.compare(line.size() - 5, 5, "Done!") == 0;
}

/// Two listings show the same rows. The card line is left out: a failed card probe shows the card as
/// absent there, which is how the menu names that failure.
bool sameListing(const os::Screen& a, const os::Screen& b) {
    for (int i = 0; i < os::kRows; ++i) {
        if (i != 1 && a[i] != b[i]) {
            return false;
        }
    }
    return true;
}

std::string text(const os::Screen& screen) {
    return tooltest::screenText(screen);
}

/// What one stage of an operation left: the screen, and whether the failure had been injected by then.
struct Stage {
    os::Screen screen{};
    bool afterFault = false;
};

/// Plays the user: moves to the row and presses A with the fault plan running, follows the operation to
/// its end (in the browser: into the first directory, back up with "..", out with B), pauses the plan,
/// returns to the menu and runs the same row once more, then quits with PLUS. Everything it keeps is plain
/// data, so that the heap holds after the run what it held before.
class User : public os::InputSource {
  public:
    static constexpr int kStages = 3; // browser: root listing, subdirectory, root again
    struct Pass {
        Stage stages[kStages];
        int stageCount = 0;
        os::Screen end{};             ///< the screen when the operation was over
        bool filesMatch = false;      ///< the SD card then held exactly the files of the clean run
        bool certificateKept = false; ///< game.xci then held certificate bytes that are not 0xFF
        size_t handles = 0, streams = 0;
    };

    User(int row, bool browse, const Files* reference) : row_(row), browse_(browse), reference_(reference) {}
    void attach(os::System* system) { system_ = system; }

    u64 nextScan() override {
        if (++scans_ > kMaxScans) {
            stuck = true;
            return KEY_PLUS;
        }
        const os::Screen& screen = hzn::api::screenConsole().cells();
        if (released_) {
            released_ = false;
            return 0;
        }
        const u64 button = decide(screen);
        released_ = button != 0 && button != KEY_PLUS;
        return button;
    }

    Pass passes[2];
    bool stuck = false;
    size_t handlesBefore = 0, streamsBefore = 0;

  private:
    enum class Phase { Navigate, Operate, Return, Done };

    u64 decide(const os::Screen& screen) {
        os::FaultPlan& plan = system_->faults();
        switch (phase_) {
        case Phase::Navigate: {
            if (!isMainMenu(screen)) {
                return 0;
            }
            const int selected = selectedRow(screen) - kFirstRowLine;
            if (selected < row_) {
                return KEY_LSTICK_DOWN;
            }
            if (pass_ == 0) {
                handlesBefore = system_->kernel().handleCount();
                streamsBefore = hzn_open_stream_count();
                plan.setPaused(false);
            }
            phase_ = Phase::Operate;
            browseStage_ = 0;
            listed_ = false;
            return KEY_A;
        }
        case Phase::Operate:
            if (showsPrompt(screen) || isMainMenu(screen)) {
                plan.setPaused(true);
                finishPass(screen);
                if (++pass_ == 2) {
                    phase_ = Phase::Done;
                    return KEY_PLUS;
                }
                phase_ = Phase::Return;
                return decide(screen);
            }
            return browse_ ? browse(screen) : 0;
        case Phase::Return:
            if (isMainMenu(screen)) {
                phase_ = Phase::Navigate;
                return decide(screen);
            }
            return showsPrompt(screen) ? KEY_A : KEY_B;
        case Phase::Done:
            return KEY_PLUS;
        }
        return 0;
    }

    void finishPass(const os::Screen& screen) {
        Pass& p = passes[pass_];
        p.end = screen;
        Files files;
        collectFiles(dynamic_cast<os::MemorySdCard&>(system_->sd()), "", files);
        p.filesMatch = reference_ && files == *reference_;
        if (auto image = files.find("switch/carddump/game.xci"); image != files.end()) {
            for (size_t i = kCertificateOffset; i < image->second.size() && i < kCertificateEnd; ++i) {
                p.certificateKept = p.certificateKept || image->second[i] != 0xFF;
            }
        }
        p.handles = system_->kernel().handleCount();
        p.streams = hzn_open_stream_count();
    }

    void record(const os::Screen& screen) {
        Pass& p = passes[pass_];
        if (p.stageCount < kStages) {
            p.stages[p.stageCount].screen = screen;
            p.stages[p.stageCount].afterFault = system_->faults().hitCount() > 0;
            ++p.stageCount;
        }
    }

    /// The browser: into the first directory of the root listing, back up with "..", out with B.
    u64 browse(const os::Screen& screen) {
        const std::vector<std::string> lines = screenLines(screen);
        const int selected = selectedRow(screen) - kFirstRowLine;
        switch (browseStage_) {
        case 0: {
            if (!listed_) {
                record(screen);
                listed_ = true;
            }
            int target = -1;
            for (int i = kFirstRowLine; i < os::kRows && target < 0; ++i) {
                if (lines[i].size() > 1 && lines[i].back() == '/' && lines[i] != "../") {
                    target = i - kFirstRowLine;
                }
            }
            if (target < 0) {
                return KEY_B;
            }
            if (selected < target) {
                return KEY_LSTICK_DOWN;
            }
            browseStage_ = 1;
            listed_ = false;
            return KEY_A;
        }
        case 1:
            record(screen);
            browseStage_ = 2;
            if (selected >= 0 && lines[kFirstRowLine + selected] == "..") {
                return KEY_A;
            }
            return KEY_B;
        default:
            record(screen);
            return KEY_B;
        }
    }

    int row_;
    bool browse_;
    const Files* reference_;
    os::System* system_ = nullptr;
    Phase phase_ = Phase::Navigate;
    int pass_ = 0;
    int browseStage_ = 0;
    bool listed_ = false;
    bool released_ = false;
    u64 scans_ = 0;
};

struct Operation {
    const char* name;
    int row;
    bool browse;
    bool withoutCertificate = false; ///< the image rows that blank the certificate
};

using testsupport::PrintTo;

/// One run of an operation with the given faults.
struct Outcome {
    User::Pass passes[2];
    bool stuck = false;
    bool hit = false;
    std::map<os::RequestKind, u64> requests;
    Files files; ///< the SD card's files after the run
    std::vector<std::string> leaks;
    size_t handlesBefore = 0, streamsBefore = 0, streamsAfter = 0;
    long heapBefore = 0, heapAfter = 0;
    int status = 0;
};

class FaultLoop : public ::testing::TestWithParam<Operation> {
  protected:
    Outcome runOnce(const std::vector<os::Fault>& faults, const Files* reference) {
        const Operation& op = GetParam();
        Outcome r;
        r.heapBefore = tooltest::liveHeapBlocks();
        {
            User user(op.row, op.browse, reference);
            auto sd = os::makeMemorySdCard();
            os::SystemConfig cfg;
            cfg.cards = {card_};
            cfg.sd = sd;
            cfg.faults = faults;
            os::System system(std::move(cfg));
            system.faults().setPaused(true);
            system.controller().setSource(&user);
            user.attach(&system);
            const os::RunResult result =
                system.run([](int argc, char** argv) { return hznRuntimeRun(hznMain, argc, argv); });
            r.status = result.status;
            r.leaks = result.leaks;
            r.hit = system.faults().hitCount() > 0;
            r.requests = system.faults().requestCounts();
            collectFiles(*sd, "", r.files);
            for (int i = 0; i < 2; ++i) {
                r.passes[i] = user.passes[i];
            }
            r.stuck = user.stuck;
            r.handlesBefore = user.handlesBefore;
            r.streamsBefore = user.streamsBefore;
            r.streamsAfter = hzn_open_stream_count();
        }
        // The blocks the results themselves hold do not count: a copy takes as many as they do.
        const long withResults = tooltest::liveHeapBlocks();
        Outcome kept = r;
        const long withCopy = tooltest::liveHeapBlocks();
        r = Outcome{};
        kept.heapAfter = withResults - (withCopy - tooltest::liveHeapBlocks());
        return kept;
    }

    std::shared_ptr<os::Card> card_ = tooltest::smallCard();
};

/// What is wrong with one pass of the operation, or "".
std::string checkPass(const Operation& op, const User::Pass& p, const User::Pass& clean, bool faulted,
                      size_t handlesBefore, size_t streamsBefore) {
    std::ostringstream why;
    if (p.handles != handlesBefore) {
        why << "handles open before " << handlesBefore << ", after " << p.handles << "; ";
    }
    if (p.streams != streamsBefore) {
        why << "streams open before " << streamsBefore << ", after " << p.streams << "; ";
    }
    if (op.browse) {
        if (showsPrompt(p.end)) {
            if (!faulted) {
                why << "the browser did not open; ";
            } else if (!isFailureLine(outcomeOf(p.end))) {
                why << "no failure line before the prompt; ";
            }
        }
        for (int i = 0; i < p.stageCount; ++i) {
            if (i < clean.stageCount && sameListing(p.stages[i].screen, clean.stages[i].screen)) {
                continue;
            }
            if (!faulted || !p.stages[i].afterFault) {
                why << "listing " << i << " differs from the clean run's; ";
            } else if (!isFailureLine(text(p.stages[i].screen))) {
                why << "listing " << i << " is not the clean run's and names no failure; ";
            }
        }
        if (!faulted && p.stageCount != clean.stageCount) {
            why << "the browser went through " << p.stageCount << " listings, the clean run through "
                << clean.stageCount << "; ";
        }
        return why.str();
    }
    const std::string outcome = outcomeOf(p.end);
    // However the dump ended, the certificate is gone from what it wrote, unless blanking it failed and
    // the screen says so.
    if (op.withoutCertificate && p.certificateKept &&
        outcome.find("patch certificate") == std::string::npos &&
        outcome.find("Failed to open output file!") == std::string::npos) {
        why << "game.xci keeps certificate bytes; ";
    }
    if (!faulted) {
        if (p.end != clean.end) {
            why << "the screen differs from the clean run's; ";
        }
        if (!p.filesMatch) {
            why << "the files differ from the clean run's; ";
        }
        return why.str();
    }
    if (endsDone(outcome)) {
        if (!p.filesMatch) {
            why << "\"Done!\" over files that differ from the clean run's; ";
        }
    } else if (!isFailureLine(outcome)) {
        why << "the last line before the prompt names no failure; ";
    }
    return why.str();
}

std::string kindName(const std::optional<os::RequestKind>& kind) {
    return kind ? kind->first + ":" + std::to_string(kind->second) : "sd-write";
}

TEST_P(FaultLoop, EveryFailurePoint) {
    const Operation& op = GetParam();
    // A clean run: the files, the screens and the request kinds of the operation. It also takes whatever
    // the process allocates once, so that the runs after it start from the same heap.
    Outcome clean = runOnce({}, nullptr);
    clean = runOnce({}, &clean.files);
    ASSERT_FALSE(clean.stuck) << text(clean.passes[0].end);
    ASSERT_TRUE(clean.leaks.empty());
    ASSERT_EQ(
        checkPass(op, clean.passes[0], clean.passes[0], false, clean.handlesBefore, clean.streamsBefore), "")
        << text(clean.passes[0].end);
    ASSERT_TRUE(clean.passes[0].filesMatch);

    std::deque<std::optional<os::RequestKind>> work = {std::nullopt};
    std::set<os::RequestKind> seen;
    for (const auto& [kind, count] : clean.requests) {
        work.push_back(kind);
        seen.insert(kind);
    }
    std::map<std::string, u64> points;
    std::vector<std::string> problems;
    while (!work.empty()) {
        const std::optional<os::RequestKind> kind = work.front();
        work.pop_front();
        u64 n = 1;
        for (; n <= kMaxOccurrence; ++n) {
            os::Fault fault{};
            fault.kind = kind ? os::FaultKind::Request : os::FaultKind::SdWrite;
            fault.occurrence = n;
            if (kind) {
                fault.interface = kind->first;
                fault.command = kind->second;
            }
            const Outcome r = runOnce({fault}, &clean.files);
            for (const auto& [k, count] : r.requests) {
                if (seen.insert(k).second) {
                    work.push_back(k);
                }
            }
            std::ostringstream why;
            if (r.stuck) {
                why << "the run got stuck; ";
            }
            if (!r.leaks.empty()) {
                why << "leaked " << r.leaks.front() << "; ";
            }
            if (r.streamsAfter != 0) {
                why << r.streamsAfter << " streams open after the run; ";
            }
            if (r.heapAfter != r.heapBefore) {
                why << (r.heapAfter - r.heapBefore) << " heap blocks left; ";
            }
            if (r.status != 0) {
                why << "exit status " << r.status << "; ";
            }
            why << checkPass(op, r.passes[0], clean.passes[0], r.hit, r.handlesBefore, r.streamsBefore);
            const std::string second =
                checkPass(op, r.passes[1], clean.passes[0], false, r.handlesBefore, r.streamsBefore);
            if (!second.empty()) {
                why << "the next run of the operation: " << second;
            }
            if (!why.str().empty() && problems.size() < 8) {
                problems.push_back(
                    "--fault " + os::formatFault(fault) + ": " + why.str() + "\n" + text(r.passes[0].end) +
                    (op.browse && r.passes[0].stageCount > 0
                         ? "listing:\n" + text(r.passes[0].stages[r.passes[0].stageCount - 1].screen)
                         : ""));
            }
            if (!r.hit) {
                break;
            }
        }
        EXPECT_LE(n, kMaxOccurrence) << kindName(kind);
        if (n > 1) {
            points[kindName(kind)] = n - 1;
        }
    }
    u64 total = 0;
    std::ostringstream summary;
    for (const auto& [name, count] : points) {
        total += count;
        summary << " " << name << "=" << count;
    }
    std::cout << "[ fault points ] " << op.name << ": " << total << " (" << summary.str().substr(1) << ")\n";
    for (const std::string& p : problems) {
        ADD_FAILURE() << p;
    }
}

const Operation kOperations[] = {
    {"full_image", 0, false},       {"full_image_without_certificate", 1, false, true},
    {"full_image_fat32", 2, false}, {"full_image_without_certificate_fat32", 3, false, true},
    {"certificate", 4, false},      {"tree_update", 5, false},
    {"tree_normal", 6, false},      {"tree_secure", 7, false},
    {"raw_update", 8, false},       {"raw_normal", 9, false},
    {"raw_secure", 10, false},      {"browse_update", 11, true},
    {"browse_normal", 12, true},    {"browse_secure", 13, true},
};

INSTANTIATE_TEST_SUITE_P(Rows, FaultLoop, ::testing::ValuesIn(kOperations), testsupport::caseName);

} // namespace
