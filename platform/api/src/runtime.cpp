// The runtime around the program's main: start-up and shut-down.
#include "hzn/runtime.h"

#include <string>
#include <string_view>

#include "hzn/fs.h"
#include "hzn/fs_dev.h"
#include "hzn/path.h"
#include "hzn/internal/library_state.h"

namespace {

/// The directory of a program file on the SD card as a device path ("sdmc:/switch/carddump/x.nro" →
/// "sdmc:/switch/carddump/"), or "" when the program does not lie on the SD card.
std::string programDirectory(const char* programPath) {
    const auto dir = hzn::path::programDirectory(programPath ? programPath : "");
    return dir ? "sdmc:" + std::string(*dir) : std::string();
}

} // namespace

extern "C" {

void hznRuntimeStartup(const char* programPath) {
    hzn::api::resetDisplay();
    hzn::api::resetInput();
    hzn::api::resetFsClient();
    hzn::api::resetDevices();
    fsInitialize();
    fsdevMountSdmc();
    const std::string dir = programDirectory(programPath);
    if (dir.empty() || fsdevChdir(dir.c_str()) != 0) {
        fsdevChdir("sdmc:/");
    }
}

void hznRuntimeShutdown(void) {
    fsdevUnmountAll();
    fsExit();
}

int hznRuntimeRun(int (*main)(int, char**), int argc, char** argv) {
    hznRuntimeStartup(argc > 0 ? argv[0] : nullptr);
    const int status = main(argc, argv);
    hznRuntimeShutdown();
    return status;
}

} // extern "C"
