#include "host/run_report.h"

#include <sstream>

#include "host/imagetool/image_report.h"
#include "host/screen_output.h"

namespace hzn::host {

namespace {

const std::string kPrompt = "Press any button to return to menu";
const std::string kMenuTitle = "Game Card dump tool";

std::vector<std::string> linesOf(const os::Screen& screen) {
    std::vector<std::string> lines;
    std::istringstream in(screenText(screen));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::string lastNonEmpty(const std::vector<std::string>& lines, size_t before) {
    for (size_t i = before; i-- > 0;) {
        if (!lines[i].empty()) {
            return lines[i];
        }
    }
    return "";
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
    const std::vector<std::string> lines = linesOf(screen);
    for (size_t i = 0; i < lines.size(); ++i) {
        const size_t at = lines[i].find(kPrompt);
        if (at == std::string::npos) {
            continue;
        }
        // The image rows that blank the certificate end their last line with the prompt.
        if (at > 0) {
            return lines[i].substr(0, at);
        }
        return lastNonEmpty(lines, i);
    }
    return std::nullopt;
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
    const std::vector<std::string> lines = linesOf(screen);
    const bool menu = !lines.empty() && lines[0] == kMenuTitle;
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
        running_.emplace();
    }
    // The console is cleared before the title is printed: the title is the first line shown.
    if (running_->title.empty() && !lines.empty()) {
        running_->title = lines[0];
    }
    if (!last) {
        runningLastLine_ = lastNonEmpty(lines, lines.size());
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
    return imagetool::jsonText(doc);
}

} // namespace hzn::host
