// Helpers for the tool's module tests: an emulated console to call the modules in, scripted buttons, and
// the screen as text.
#pragma once
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hzn/internal/library_state.h"
#include "hzn/types.h"
#include "os/card.h"
#include "os/fault_plan.h"
#include "os/kernel.h"
#include "os/request_log.h"
#include "os/sdcard.h"
#include "os/system.h"
#include "support/console_fixture.h"
#include "support/screen.h"

namespace tooltest {

/// The buttons held at each scan, in order. Exhausted once every entry was used; later scans see none.
class QueueInput : public hzn::os::InputSource {
  public:
    /// `held` for `times` scans.
    QueueInput& hold(u64 held, size_t times = 1);
    /// A push and a release: `buttons` at one scan, nothing at the next.
    QueueInput& press(u64 buttons, size_t times = 1);
    u64 nextScan() override;
    bool exhausted() const override { return scans_.empty(); }
    size_t remaining() const { return scans_.size(); }

  private:
    std::deque<u64> scans_;
};

using testsupport::screenLines;
using testsupport::screenText;

/// A synthetic card with small storage partitions and a few files in each file-system partition.
std::shared_ptr<hzn::os::Card> smallCard(u64 partition0Size = 0x10000, u64 partition1Size = 0x30000);

/// A file tree served exactly as given, names included: directory paths ("" the root, "a/b") with their
/// entries in order, and file contents by path.
struct ListingTree {
    std::map<std::string, std::vector<hzn::os::DirEntry>> dirs;
    std::map<std::string, std::vector<u8>> files;
};
/// A card whose three file-system partitions all serve `tree`; its storage partitions read as zeros.
std::shared_ptr<hzn::os::Card> listingCard(ListingTree tree);

/// One emulated console per test, its controller following `input`. `boot` starts it as the runtime does
/// before main and brings up the display and console, so the tool's modules can be called directly; `run`
/// runs the whole program.
class ToolTest : public testsupport::ConsoleTest {
  protected:
    hzn::os::SystemConfig config(std::vector<std::shared_ptr<hzn::os::Card>> cards = {},
                                 std::vector<hzn::os::Fault> faults = {});
    /// Starts a console with `cfg` (its SD card is sd()) and brings up the display and the text console.
    void boot(hzn::os::SystemConfig cfg);
    void boot() { boot(config({smallCard()})); }
    /// Runs the whole program on a new console with `cfg` and input.
    hzn::os::RunResult run(hzn::os::SystemConfig cfg);
    /// Writes a whole file on the SD card (parents created).
    void writeSdFile(const std::string& path, const std::vector<u8>& bytes);

    const hzn::os::Screen& cells() { return hzn::api::screenConsole().cells(); }
    std::string text() { return screenText(cells()); }
    /// The content of a file in the program's directory on the SD card ("out.bin" ...).
    std::vector<u8> programFile(const std::string& name);
    static std::string programPath(const std::string& name) { return "switch/carddump/" + name; }

    QueueInput input;
};

} // namespace tooltest
