// Helpers shared by the whole-program tests: files, menu navigation, and running
// the built carddump program as a user would.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace progtest {

namespace fs = std::filesystem;

using testsupport::TempDir;

std::vector<uint8_t> readFile(const fs::path& p);
void writeFile(const fs::path& p, const std::vector<uint8_t>& data);
void writeText(const fs::path& p, const std::string& text);

/// The main menu's rows, in order.
inline const std::vector<std::string> kMainMenu = {
    "[QORB] Dump Game Cartridge (Full with Certificate exfat)",
    "[QORB] Dump Game Cartridge (Full without Certificate exfat)",
    "[QORB] Dump Game Cartridge (Full with Certificate fat32 2gb Splitted)",
    "[QORB] Dump Game Cartridge (Full without Certificate fat32 Splitted)",
    "[QORB] Dump Game Certificate",
    "Dump Partition 0 (SysUpdate)",
    "Dump Partition 1 (Normal)",
    "Dump Partition 2 (Secure)",
    "Raw Dump Partition 0 (SysUpdate)",
    "Raw Dump Partition 1 (Normal)",
    "Raw Dump Partition 2 (Secure)",
    "View files on Game Card (SysUpdate)",
    "View files on Game Card (Normal)",
    "View files on Game Card (Secure)",
};
inline const std::string kPrompt = "Press any button to return to menu";

/// Script tokens that move the main-menu selection from row 0 down to `row` (a push and a release each).
std::string keysToRow(int row);

/// The lines of a screen text, without their line breaks.
std::vector<std::string> lines(const std::string& screen);
/// The last non-empty line of a screen text.
std::string lastLine(const std::string& screen);
/// True when `needle` is one of the screen's lines, exactly.
bool hasLine(const std::string& screen, const std::string& needle);

/// Whether a screen line matches what a test expects: equal; or, when `want` ends in "*", beginning with
/// the rest; or, when `want` begins with "~", containing the rest.
bool lineMatches(const std::string& got, const std::string& want);
/// The screen's lines up to its last non-empty one.
std::vector<std::string> shownLines(const std::string& screen);
/// "" when the screen shows exactly the expected lines (matched with lineMatches), else both side by side.
std::string screenMismatch(const std::string& screen, const std::vector<std::string>& want);

/// Expects a screen text to show exactly the given lines (see screenMismatch).
#define EXPECT_SCREEN(text, ...)                                                                             \
    do {                                                                                                     \
        std::string mismatch_ = progtest::screenMismatch(text, __VA_ARGS__);                                 \
        EXPECT_TRUE(mismatch_.empty()) << mismatch_;                                                         \
    } while (0)

struct ProcessResult {
    int status = -1; ///< exit status, or -1 when the program did not exit normally
    int signal = 0;  ///< the signal that ended it, when one did
    std::string out, err;
};

/// The built carddump program, started with `args` and its standard input read from `stdinPath`; killed
/// when it is still running at destruction.
class Carddump {
  public:
    explicit Carddump(const std::vector<std::string>& args, const std::string& stdinPath = "/dev/null");
    ~Carddump();
    Carddump(const Carddump&) = delete;
    Carddump& operator=(const Carddump&) = delete;
    void signal(int sig);
    /// Waits for the program to end: its exit status and output.
    ProcessResult wait();

  private:
    TempDir tmp_;
    std::string outPath_, errPath_;
    pid_t pid_ = -1;
};

/// Runs the built carddump program with `args` and returns its exit status and output.
ProcessResult runCarddump(const std::vector<std::string>& args, const std::string& stdinPath = "/dev/null");

/// The SD card directory in which the program writes its relative files.
inline fs::path programDir(const fs::path& sdRoot) {
    return sdRoot / "switch" / "carddump";
}

} // namespace progtest
