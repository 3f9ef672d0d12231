// One emulated console per test, with an SD card in memory: the fixture the tests of the system library,
// its services and the tool's modules share.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "os/fault_plan.h"
#include "os/request_log.h"
#include "os/sdcard.h"
#include "os/system.h"

namespace testsupport {

/// Fault plan entries from their command-line forms; a malformed form fails the current test.
std::vector<hzn::os::Fault> parseFaults(const std::vector<std::string>& forms);

/// `create` makes the console (one exists at a time: a new one replaces the last); `start` also runs the
/// runtime's start-up, as running the program does before main. At the end of the test the runtime is shut
/// down and the console destroyed.
class ConsoleTest : public ::testing::Test {
  protected:
    void TearDown() override { destroy(); }

    /// Makes a console with `cfg`; its SD card is sd() unless `cfg` names one.
    void create(hzn::os::SystemConfig cfg = {});
    /// create, then the runtime's start-up (the service connected, "sdmc" mounted, the current directory
    /// set to the program's).
    void start(hzn::os::SystemConfig cfg = {});
    /// Shuts the runtime down when it was started.
    void stop();
    /// stop, then destroys the console.
    void destroy();
    /// The next console gets a new, empty SD card.
    void replaceSd() { sd_ = hzn::os::makeMemorySdCard(); }

    bool exists() const { return system_ != nullptr; }
    hzn::os::System& sys() { return *system_; }
    hzn::os::MemorySdCard& sd() { return *sd_; }
    hzn::os::RequestLog& log() { return system_->requestLog(); }
    hzn::os::GameCardSlot& slot() { return system_->slot(); }

  private:
    std::shared_ptr<hzn::os::MemorySdCard> sd_ = hzn::os::makeMemorySdCard();
    std::unique_ptr<hzn::os::System> system_;
    bool started_ = false;
};

} // namespace testsupport
