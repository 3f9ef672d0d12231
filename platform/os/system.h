// The emulated console as a whole: its kernel, services and devices, and the program it runs. The system
// library reaches it only through the system calls (os/syscall.h).
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "os/card.h"
#include "os/controller.h"
#include "os/display.h"
#include "os/fault_plan.h"
#include "os/sdcard.h"

namespace hzn::os {

class Kernel;
class FsService;
class RequestLog;

/// The card slot: empty or holding one card. Every insertion gets a new card handle.
class GameCardSlot {
  public:
    void setCards(std::vector<std::shared_ptr<Card>> cards) { cards_ = std::move(cards); }
    const std::vector<std::shared_ptr<Card>>& cards() const { return cards_; }
    void insert(size_t index); ///< Inserts cards()[index] (removing what is inserted).
    void insert(std::shared_ptr<Card> card);
    void eject();
    void toggle(); ///< Ejects, or inserts the card that was in last (the first one at start).
    bool inserted() const { return card_ != nullptr; }
    std::shared_ptr<Card> card() const { return card_; }
    u32 handle() const { return handle_; } ///< The current card's handle; stale after a removal.

  private:
    std::vector<std::shared_ptr<Card>> cards_;
    std::shared_ptr<Card> card_;
    size_t last_ = 0;
    u32 handle_ = 0;
    u32 nextHandle_ = 0x10000;
};

struct SystemConfig {
    std::vector<std::shared_ptr<Card>> cards; ///< Cards for the slot; the first is inserted at start.
    bool startWithCard = true;
    std::shared_ptr<SdCard> sd; ///< Required.
    /// The program's own file; its directory becomes the current directory (created when missing).
    std::string programPath = "sdmc:/switch/carddump/carddump.nro";
    std::vector<Fault> faults;
    VsyncMode vsync = VsyncMode::Instant;
};

struct RunResult {
    int status = 0;                 ///< main's result
    std::vector<std::string> leaks; ///< one line per kernel handle still open after shutdown
};

class System {
  public:
    explicit System(SystemConfig config);
    ~System();
    System(const System&) = delete;
    System& operator=(const System&) = delete;

    /// The system whose services the system library calls reach. One at a time.
    static System& current();
    static bool exists();

    const SystemConfig& config() const { return config_; }
    Kernel& kernel() { return *kernel_; }
    FsService& fs() { return *fs_; }
    RequestLog& requestLog() { return *log_; }
    FaultPlan& faults() { return faults_; }
    GameCardSlot& slot() { return slot_; }
    SdCard& sd() { return *config_.sd; }
    Display& display() { return display_; }
    Controller& controller() { return controller_; }
    Applet& applet() { return applet_; }

    /// Runs the program: its directory on the SD card is made (when missing) as installing it would have,
    /// then `entry` (the runtime's start around the program's main) gets argv[0] = the program's path.
    /// Reports the handles still open once it has returned.
    RunResult run(const std::function<int(int, char**)>& entry);

    /// Makes the program's directory on the SD card when missing; run() does it first.
    void installProgram();
    std::vector<std::string> openHandles() const;

  private:
    SystemConfig config_;
    std::unique_ptr<Kernel> kernel_;
    std::unique_ptr<RequestLog> log_;
    std::unique_ptr<FsService> fs_;
    FaultPlan faults_;
    GameCardSlot slot_;
    Display display_;
    Controller controller_;
    Applet applet_;
};

} // namespace hzn::os
