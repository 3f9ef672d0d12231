// Runs the tool in-process on an emulated console built for the test: cards, an SD card in memory, a
// fault plan and a script of buttons; returns what a whole-program test checks afterwards.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "os/card.h"
#include "os/display.h"
#include "os/sdcard.h"
#include "support/sd_files.h"

namespace progtest {

/// One request that reached the file-system service.
struct Request {
    std::string interface;
    u32 cmd = 0;
    std::string name; ///< the command's name, as the request log records it
    std::vector<u64> args;
    std::string path;
    Result result = 0;
    u64 session = 0, opened = 0;     ///< the session it came on, the one its reply handed out
    std::vector<std::string> faults; ///< the faults that acted on it
};

struct Session {
    // What the run starts with.
    std::vector<std::shared_ptr<hzn::os::Card>> cards;
    bool startWithCard = true;
    std::shared_ptr<hzn::os::MemorySdCard> sd = hzn::os::makeMemorySdCard();
    std::vector<std::string> faults; ///< fault plan forms, as on the command line
    std::string keys;                ///< script tokens
    bool record = false;             ///< keep the transcript of presented lines

    // What the run left.
    int status = 0;
    std::vector<std::string> leaks;
    size_t openStreams = 0;
    hzn::os::Screen screen{};
    std::string text;                    ///< final screen, 45 right-trimmed lines
    std::vector<Request> requests;       ///< request log, in order
    u64 scans = 0;                       ///< input scans made
    u64 presents = 0;                    ///< frames presented
    u32 cardHandle = 0;                  ///< the card handle of the slot at the end
    std::vector<std::string> transcript; ///< each new content of a screen line as presented, blanks left out

    /// Runs the program once; fails the current test when the script or a fault form is malformed.
    Session& run();

    /// Requests with the given command id on interfaces whose name contains `iface`.
    std::vector<Request> requestsOf(const std::string& iface, u32 cmd) const;
    /// Transcript entries that begin with `prefix`.
    std::vector<std::string> transcriptOf(const std::string& prefix) const;
    /// Every line text that was ever presented.
    std::set<std::string> everShown() const { return {transcript.begin(), transcript.end()}; }
    /// The text of the selected (reverse-video) line of the final screen, or "".
    std::string selected() const;
};

/// Where the program's relative output files land on the SD card (file-system path form).
inline const std::string kProgramDir = "switch/carddump";
inline std::string programFile(const std::string& name) {
    return kProgramDir + "/" + name;
}

using testsupport::makeDirs;
using testsupport::putFile;
using testsupport::readRange;

/// What a file is expected to hold: the synthetic pattern of `seed` from `sourceOffset` on, under a
/// synthetic card's `headers` (at their image offsets), optionally with a range [ffBegin, ffEnd) of 0xFF
/// bytes.
struct PatternContent {
    u16 seed;
    u64 sourceOffset;
    u64 ffBegin = 0, ffEnd = 0;
    std::vector<hzn::os::SyntheticHeader> headers = {};
};
/// Compares a (possibly multi-GiB) file of the memory SD card with its expected content, by its extents and
/// by reading literal runs. Returns "" when it matches, else what differs.
std::string checkContent(hzn::os::MemorySdCard& sd, const std::string& path, u64 size,
                         const PatternContent& want);

/// A card image file written to a temporary path and opened as a card.
std::shared_ptr<hzn::os::Card> imageCard(const std::vector<u8>& bytes);

} // namespace progtest
