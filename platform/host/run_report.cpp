#include "host/run_report.h"

#include "cli/json_text.h"

namespace hzn::host {

namespace {

const std::string kPrompt = "Press any button to return to menu";
const std::string kMenuTitle = "Game Card dump tool";

// What the account reads comes from the tool's own prints, told from a card's text by how the tool prints
// them: the menu's title in cyan, an operation's title and the return prompt faint. A card's names reach
// the screen with their control bytes replaced, so they never carry attributes of their own.

/// The characters of a row, without its trailing blanks.
std::string rowText(const os::Screen& screen, size_t row) {
    const auto& cells = screen[row];
    size_t n = cells.size();
    while (n > 0 && cells[n - 1].ch == ' ') {
        --n;
    }
    std::string text;
    for (size_t i = 0; i < n; ++i) {
        text += cells[i].ch;
    }
    return text;
}

/// True when every cell of [from, to) on `row` is faint.
bool allFaint(const os::Screen& screen, size_t row, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
        if (!screen[row][i].attrs.faint) {
            return false;
        }
    }
    return true;
}

bool isMenu(const os::Screen& screen) {
    if (rowText(screen, 0) != kMenuTitle) {
        return false;
    }
    for (size_t i = 0; i < kMenuTitle.size(); ++i) {
        if (screen[0][i].attrs.fg != os::Colour::Cyan) {
            return false;
        }
    }
    return true;
}

/// An operation's first screen: its title, faint, on the first row.
bool isOperationTitle(const os::Screen& screen) {
    const std::string title = rowText(screen, 0);
    return !title.empty() && allFaint(screen, 0, 0, title.size());
}

/// The last row above `before` that is not blank.
std::optional<size_t> lastRow(const os::Screen& screen, size_t before) {
    for (size_t row = before; row-- > 0;) {
        if (!rowText(screen, row).empty()) {
            return row;
        }
    }
    return std::nullopt;
}

} // namespace

const char* outcomeName(Outcome outcome) {
    switch (outcome) {
    case Outcome::Done:
        return "done";
    case Outcome::Failed:
        return "failed";
    case Outcome::Cancelled:
        return "cancelled";
    case Outcome::Unfinished:
        break;
    }
    return "unfinished";
}

std::optional<std::string> lineBeforePrompt(const os::Screen& screen) {
    // The prompt is the last thing the tool prints: it ends the last row that is not blank, faint. The
    // image rows that blank the certificate print it right behind their last line.
    const std::optional<size_t> row = lastRow(screen, screen.size());
    if (!row) {
        return std::nullopt;
    }
    const std::string text = rowText(screen, *row);
    if (!text.ends_with(kPrompt)) {
        return std::nullopt;
    }
    const size_t at = text.size() - kPrompt.size();
    if (!allFaint(screen, *row, at, text.size()) || (at > 0 && screen[*row][at - 1].attrs.faint)) {
        return std::nullopt;
    }
    if (at > 0) {
        return text.substr(0, at);
    }
    const std::optional<size_t> above = lastRow(screen, *row);
    return above ? rowText(screen, *above) : std::string();
}

Outcome outcomeOfLine(const std::string& line) {
    if (line == "Done!") {
        return Outcome::Done;
    }
    if (line == "Cancelled") {
        return Outcome::Cancelled;
    }
    return Outcome::Failed;
}

void RunReport::presented(const os::Screen& screen) {
    const bool menu = isMenu(screen);
    const std::optional<std::string> last = lineBeforePrompt(screen);
    std::lock_guard lock(mutex_);
    if (menu) {
        // An operation that gives way to a menu without the prompt opened one of its own (the browser).
        if (running_) {
            log_->take();
        }
        running_.reset();
        ended_ = false;
        return;
    }
    if (ended_) {
        return;
    }
    if (!running_) {
        // Only an operation's title begins one: what the tool prints before its menu (it could not open the
        // device operator) is no operation.
        if (!isOperationTitle(screen)) {
            return;
        }
        running_.emplace();
        running_->title = rowText(screen, 0);
    }
    if (!last) {
        const std::optional<size_t> row = lastRow(screen, screen.size());
        runningLastLine_ = row ? rowText(screen, *row) : std::string();
        return;
    }
    running_->outcome = outcomeOfLine(*last);
    running_->lastLine = *last;
    running_->files = log_->take();
    done_.push_back(std::move(*running_));
    running_.reset();
    ended_ = true;
}

std::vector<OperationRecord> RunReport::operations() const {
    std::lock_guard lock(mutex_);
    std::vector<OperationRecord> all = done_;
    if (running_) {
        OperationRecord r = *running_;
        r.lastLine = runningLastLine_;
        r.files = log_->peek();
        all.push_back(std::move(r));
    }
    return all;
}

bool RunReport::allDone() const {
    for (const OperationRecord& r : operations()) {
        if (r.outcome != Outcome::Done) {
            return false;
        }
    }
    return true;
}

std::string RunReport::json(int status) const {
    nlohmann::ordered_json doc;
    doc["status"] = status;
    doc["operations"] = nlohmann::ordered_json::array();
    for (const OperationRecord& r : operations()) {
        nlohmann::ordered_json op;
        op["title"] = r.title;
        op["outcome"] = outcomeName(r.outcome);
        op["last_line"] = r.lastLine;
        op["files"] = nlohmann::ordered_json::array();
        op["deleted"] = nlohmann::ordered_json::array();
        for (const auto& [path, size] : r.files) {
            if (size) {
                op["files"].push_back({{"path", path}, {"size", *size}});
            } else {
                op["deleted"].push_back(path);
            }
        }
        doc["operations"].push_back(std::move(op));
    }
    return cli::jsonText(doc);
}

} // namespace hzn::host
