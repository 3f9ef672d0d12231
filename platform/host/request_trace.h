// --trace FILE: every request the tool sends, one JSON object a line as it is answered, taken from the
// emulated console's request log. Bounded: past kLimit bytes a last line says the trace stopped there. The
// file is written as --report is (ReplacedFile): it appears whole when the run ends.
#pragma once
#include <mutex>
#include <string>

#include "host/replaced_file.h"
#include "os/request_log.h"

namespace hzn::host {

/// One request as a line of the trace, with its line break: "seq", "interface", "command", "name", "session",
/// the arguments by name ("offset", "size", "handle", ...; "args" for those without one), "path",
/// "opened" (the session the reply handed out), "result" and "faults".
std::string traceLine(u64 sequence, const os::RequestRecord& r);

class RequestTrace {
  public:
    /// The trace holds at most this many bytes of request lines.
    static constexpr u64 kLimit = u64(64) << 20;

    explicit RequestTrace(u64 limit = kLimit) : limit_(limit) {}

    /// Refuses a FILE that is a link or not a regular file, and creates its temporary. False and why.
    bool open(const std::string& path, std::string& err, bool& refused);
    /// Adds a request's line. Safe to call from any thread.
    void add(u64 sequence, const os::RequestRecord& r);
    /// Ends the trace (with `stoppedBy` as its last line when not empty) and puts it in place of FILE.
    /// False and why, once; later calls do nothing.
    bool finish(const std::string& stoppedBy, std::string& err);

  private:
    bool flush();

    std::mutex mutex_;
    ReplacedFile file_;
    std::string buffer_;
    u64 limit_;
    u64 written_ = 0; ///< bytes of request lines taken
    bool full_ = false;
    std::string error_; ///< the first write that failed
};

} // namespace hzn::host
