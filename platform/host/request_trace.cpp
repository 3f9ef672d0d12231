/*
 * Turns request records into JSON lines and gathers them in a buffer that is written out in
 * blocks. Adding and finishing share one mutex, which guards the buffer, the byte count and the
 * stop flag. A failed write is remembered and reported when the trace is finished, which is also
 * when the file takes its final name.
 */
#include "host/request_trace.h"

#include <cstdio>

#include "cli/json_text.h"

namespace hzn::host {

namespace {

constexpr size_t kFlushAt = 64 * 1024;

std::string hex(u64 v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

} // namespace

std::string traceLine(u64 sequence, const os::RequestRecord& r) {
    nlohmann::ordered_json line;
    line["seq"] = sequence;
    line["interface"] = r.interface;
    if (r.command == os::kMalformedCommand) {
        line["command"] = nullptr;
        line["name"] = "malformed";
    } else {
        line["command"] = r.command;
        line["name"] = os::describeCommand(r);
    }
    line["session"] = r.session;
    const auto names = os::argumentNames(r);
    nlohmann::ordered_json unnamed = nlohmann::ordered_json::array();
    for (size_t i = 0; i < r.args.size(); ++i) {
        // Names pair with arguments by position: with two names and three arguments, the third
        // goes to "args".
        if (i < names.size()) {
            line[std::string(names[i])] = r.args[i];
        } else {
            unnamed.push_back(r.args[i]);
        }
    }
    if (!unnamed.empty()) {
        line["args"] = std::move(unnamed);
    }
    if (!r.path.empty()) {
        line["path"] = r.path;
    }
    if (r.opened != 0) {
        line["opened"] = r.opened;
    }
    line["result"] = hex(r.result);
    if (!r.faults.empty()) {
        line["faults"] = r.faults;
    }
    return cli::jsonLine(line);
}

bool RequestTrace::open(const std::string& path, std::string& err, bool& refused) {
    return file_.open(path, "carddump-trace-", err, refused);
}

void RequestTrace::add(u64 sequence, const os::RequestRecord& r) {
    std::lock_guard lock(mutex_);
    if (full_ || !file_.isOpen()) {
        return;
    }
    std::string line = traceLine(sequence, r);
    // A line that lands exactly on the limit is kept: with 80 of 100 bytes taken, 20 more fit and
    // 21 stop the trace. The stop line itself is not counted.
    if (written_ + line.size() > limit_) {
        full_ = true;
        nlohmann::ordered_json stop;
        stop["stopped"] = "the trace reached its limit of " + std::to_string(limit_) + " bytes";
        stop["seq"] = sequence;
        buffer_ += cli::jsonLine(stop);
        flush();
        return;
    }
    written_ += line.size();
    buffer_ += line;
    if (buffer_.size() >= kFlushAt) {
        flush();
    }
}

// The caller must hold the mutex. After the first failed write, later text is dropped, so nothing
// is appended behind a gap.
bool RequestTrace::flush() {
    if (!error_.empty() || buffer_.empty()) {
        buffer_.clear();
        return error_.empty();
    }
    std::string err;
    if (!file_.append(buffer_, err)) {
        error_ = err;
    }
    buffer_.clear();
    return error_.empty();
}

bool RequestTrace::finish(const std::string& stoppedBy, std::string& err) {
    std::lock_guard lock(mutex_);
    if (!file_.isOpen()) {
        return true;
    }
    // A trace that hit its limit already ends with a stop line, so it gets no second one.
    if (!stoppedBy.empty() && !full_) {
        nlohmann::ordered_json stop;
        stop["stopped"] = stoppedBy;
        buffer_ += cli::jsonLine(stop);
    }
    full_ = true;
    if (!flush()) {
        err = error_;
        // Drops the output unpublished and leaves the trace closed, so a later finish returns true
        // at once.
        file_ = ReplacedFile();
        return false;
    }
    return file_.publish(err);
}

} // namespace hzn::host
