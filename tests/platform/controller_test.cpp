// The controller's edge logic and the system library's input and applet calls over it.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "hzn/applet.h"
#include "hzn/hid.h"
#include "os/controller.h"
#include "os/sdcard.h"
#include "os/system.h"
#include "support/console_fixture.h"

namespace hzn::os {
namespace {

// Plays back a fixed list of key masks, one per scan. Past the end it returns 0, so nothing is
// held, and it counts as exhausted as soon as the last entry has been handed out, not one scan
// later. The applet loop test depends on that moment.
class ListSource : public InputSource {
  public:
    explicit ListSource(std::vector<u64> scans) : scans_(std::move(scans)) {}
    u64 nextScan() override { return next_ < scans_.size() ? scans_[next_++] : 0; }
    bool exhausted() const override { return next_ >= scans_.size(); }

  private:
    std::vector<u64> scans_;
    size_t next_ = 0;
};

TEST(Controller, DownIsHeldNowAndNotAtThePreviousScan) {
    struct Step {
        u64 held, down;
    };
    // Down is what is held now minus what was held at the scan before. In the last step the stick
    // direction carries over from the step before, so only KEY_PLUS is new. Nothing counts as held
    // before the first scan, which makes its KEY_A new.
    const std::vector<Step> steps = {
        {KEY_A, KEY_A},         // pressed
        {KEY_A, 0},             // still held: not new
        {KEY_A | KEY_B, KEY_B}, // only the new one
        {0, 0},                 // released
        {KEY_B, KEY_B},         // pressed again
        {KEY_LSTICK_UP | KEY_LSTICK_DOWN, KEY_LSTICK_UP | KEY_LSTICK_DOWN},
        {KEY_LSTICK_DOWN | KEY_PLUS, KEY_PLUS},
    };
    std::vector<u64> scans;
    for (const Step& s : steps) {
        scans.push_back(s.held);
    }
    ListSource source(scans);
    Controller c;
    c.setSource(&source);
    for (size_t i = 0; i < steps.size(); ++i) {
        c.scan();
        EXPECT_EQ(c.keysHeld(), steps[i].held) << "scan " << i;
        EXPECT_EQ(c.keysDown(), steps[i].down) << "scan " << i;
        // Reading the new keys does not use them up, so several callers can ask between two scans.
        EXPECT_EQ(c.keysDown(), c.keysDown()) << "unchanged until the next scan";
    }
    EXPECT_EQ(c.scanCount(), steps.size());
}

TEST(Controller, WithoutSourceNothingIsHeld) {
    ListSource source({KEY_A});
    Controller c;
    c.setSource(&source);
    c.scan();
    // KEY_A is held when the source is taken away. The next scan must release it rather than keep
    // the old mask, and it still counts as a scan.
    c.setSource(nullptr);
    c.scan();
    EXPECT_EQ(c.keysHeld(), 0u);
    EXPECT_EQ(c.keysDown(), 0u);
    EXPECT_EQ(c.scanCount(), 2u);
}

class InputApi : public testsupport::ConsoleTest {
  protected:
    void SetUp() override { create(); }
};

TEST_F(InputApi, TheFirstControllerAnswersForPlayerOneAndHandheld) {
    ListSource source({KEY_A | KEY_DUP});
    sys().controller().setSource(&source);
    hidScanInput();
    for (HidControllerID id : {CONTROLLER_P1_AUTO, CONTROLLER_PLAYER_1, CONTROLLER_HANDHELD}) {
        EXPECT_EQ(hidKeysDown(id), KEY_A | KEY_DUP) << id;
        EXPECT_EQ(hidKeysHeld(id), KEY_A | KEY_DUP) << id;
    }
    EXPECT_EQ(hidKeysDown(HidControllerID(1)), 0u); // player 2: no controller
    // The source has no entries left, so this scan reads 0 and both held and new keys clear.
    hidScanInput();
    EXPECT_EQ(hidKeysDown(CONTROLLER_P1_AUTO), 0u);
    EXPECT_EQ(hidKeysHeld(CONTROLLER_P1_AUTO), 0u);
}

TEST_F(InputApi, AppletLoopEndsWhenInputIsUsedUpOrQuitIsAsked) {
    EXPECT_TRUE(appletMainLoop()); // no source: runs on
    ListSource source({KEY_A});
    sys().controller().setSource(&source);
    EXPECT_TRUE(appletMainLoop());
    hidScanInput(); // the last scan the source has
    EXPECT_FALSE(appletMainLoop());

    // Two scans are still unread when quit is asked for, so only the request can end the loop. A
    // fresh source also lets the loop run again after the used-up one had ended it.
    ListSource endless({KEY_A, KEY_B});
    sys().controller().setSource(&endless);
    EXPECT_TRUE(appletMainLoop());
    sys().applet().requestQuit();
    EXPECT_FALSE(appletMainLoop());
}

} // namespace
} // namespace hzn::os
