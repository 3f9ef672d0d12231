// The account of a headless run: each operation the tool ran, how it ended as its screen showed it (the
// last line above the return prompt), and the files it wrote on the SD card.
#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/sd_write_log.h"
#include "os/display.h"

namespace hzn::host {

enum class Outcome { Done, Failed, Cancelled, Unfinished };

/// "done", "failed", "cancelled" or "unfinished".
const char* outcomeName(Outcome outcome);

/// What one operation came to.
struct OperationRecord {
    std::string title; ///< the operation's first line
    Outcome outcome = Outcome::Unfinished;
    std::string lastLine;      ///< the last line it printed
    SdWriteLog::Changes files; ///< what it wrote, resized or deleted, with the sizes it left
};

/// The line an operation's screen ends with before the return prompt, or nothing when the screen does not
/// end with the prompt as the tool prints it (faint, the last thing on the screen).
std::optional<std::string> lineBeforePrompt(const os::Screen& screen);

/// How an operation ended, from the line it ended with: "Done!" is its success line, "Cancelled" the
/// user's cancel; any other line says why it failed.
Outcome outcomeOfLine(const std::string& line);

/// Follows the screens a run presents. An operation begins with a screen whose first row is its title
/// (faint, as the tool prints it) and ends with the first screen that ends with the return prompt; a menu
/// (the tool's name in cyan on the first row) ends what is running. Safe to use from any thread.
class RunReport {
  public:
    explicit RunReport(std::shared_ptr<SdWriteLog> log) : log_(std::move(log)) {}

    void presented(const os::Screen& screen);
    /// The operations so far; one still running is included as unfinished, with what it wrote so far.
    std::vector<OperationRecord> operations() const;
    /// True when every operation so far ended with its success line.
    bool allDone() const;
    /// The report as a JSON document, with the run's exit status.
    std::string json(int status) const;

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<SdWriteLog> log_;
    std::vector<OperationRecord> done_;
    std::optional<OperationRecord> running_;
    std::string runningLastLine_;
    bool ended_ = false; ///< the last operation's prompt is still on the screen
};

} // namespace hzn::host
