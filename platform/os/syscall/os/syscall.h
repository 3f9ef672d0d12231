// The system calls: everything the system library asks of the console. Synchronous requests on session
// handles, closing handles and connecting to named services; the framebuffer and vertical sync; the
// controller; the applet's state. The system library includes no other header of the console.
#pragma once
#include <array>

#include "hzn/types.h"

namespace hzn::os {

// The framebuffer: 80x45 character cells.
enum class Colour : u8 { Default = 0, Red, Green, Cyan };

struct CellAttrs {
    Colour fg = Colour::Default;
    bool faint = false;
    bool reverse = false;
    bool operator==(const CellAttrs&) const = default;
};

struct Cell {
    char ch = ' ';
    CellAttrs attrs;
    bool operator==(const Cell&) const = default;
};

constexpr int kColumns = 80;
constexpr int kRows = 45;
using Screen = std::array<std::array<Cell, kColumns>, kRows>;

} // namespace hzn::os

namespace hzn::sys {

/// Sends the request in `message` (the calling thread's IPC_MESSAGE_BUFFER_SIZE-byte message buffer) on
/// `session` and waits for the reply, which overwrites it. KernelError_InvalidHandle for an unknown handle.
Result sendSyncRequest(Handle session, void* message);

/// Closes a handle; closing the last handle of a session ends it.
Result closeHandle(Handle handle);

/// Opens a session with the named service ("fsp-srv"). HznError_NotInitialized when no console runs.
Result connectToService(const char* name, Handle& out);

/// Presents `frame` on the display.
void presentFrame(const os::Screen& frame);

/// Blocks until the display's next vertical sync.
void waitForVsync();

/// One sample of the controller: the buttons held now, and those of them not held at the sample before.
struct ControllerSample {
    u64 held = 0;
    u64 down = 0;
};
ControllerSample sampleController();

/// False once the program must quit: the system asked it to, or its input has ended.
bool appletMainLoop();

} // namespace hzn::sys
