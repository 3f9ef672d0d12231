// The host program: the command line, the emulated console around the tool, the terminal or a script.
#pragma once

namespace hzn::os {
class System;
}

namespace hzn::host {

class FrontEnd;

/// Lets the terminal or the window show the console's presentations, drive its controller, quit it and
/// work its card slot.
void connectFrontEnd(FrontEnd& frontEnd, os::System& sys);

/// Runs carddump with these arguments and returns its exit status: the tool's result & 0xFF, or for a
/// host-side problem (reported on standard error) 1, or 2 for a bad option or script; headless, 3 when
/// an operation ended without its success line and 128 + N when signal N stopped the run.
int runHost(int argc, char** argv);

} // namespace hzn::host
