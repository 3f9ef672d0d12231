// The record of every request the file-system service answered, for tests and diagnostics.
#pragma once
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hzn/types.h"

namespace hzn::os {

/// Interface names as the log records them.
namespace iface {
inline constexpr std::string_view kFsProxy = "fsp-srv";
inline constexpr std::string_view kDeviceOperator = "IDeviceOperator";
inline constexpr std::string_view kStorage = "IStorage";
inline constexpr std::string_view kFileSystem = "IFileSystem";
inline constexpr std::string_view kFile = "IFile";
inline constexpr std::string_view kDirectory = "IDirectory";
} // namespace iface

/// A request whose bytes could not be parsed is recorded with this command id.
inline constexpr u64 kMalformedCommand = ~u64(0);

struct RequestRecord {
    std::string interface; ///< one of iface::*
    u64 command = 0;       ///< command id, or kMalformedCommand
    std::string_view name; ///< the command's name; empty for an unknown or malformed command
    std::vector<u64> args; ///< integer arguments in request order
    std::string path;      ///< path argument as sent (file-system commands), else empty
    Result result = 0;
    u64 session = 0;                 ///< the session it came on: 1 for the first opened in the run, 2, ...
    u64 opened = 0;                  ///< the session its reply handed out, or 0
    std::vector<std::string> faults; ///< the faults of the plan that acted on it, as --fault writes them
};

/// The names of a command's integer arguments, in request order ("offset", "size", "handle", ...); an
/// argument past the names has none.
std::span<const std::string_view> argumentNames(const RequestRecord& r);

/// The command of a record as a failure message names it: its name, "command 99" for an id the interface
/// lacks, "malformed" for a request that could not be parsed.
std::string describeCommand(const RequestRecord& r);

class RequestLog {
  public:
    /// Records beyond this many push the oldest out, so that the memory a run takes does not grow with the
    /// card's size (a 32 GB dump sends some 65000 requests).
    static constexpr size_t kCapacity = size_t(1) << 12;

    /// Called with each record as it is made, and its number in the run (1, 2, ...; clear() does not reset
    /// it), on the thread that sent the request.
    using Observer = std::function<void(u64 sequence, const RequestRecord&)>;

    void record(RequestRecord r);
    void setObserver(Observer observer) { observer_ = std::move(observer); }
    /// A number for a session opened now: 1, 2, ...
    u64 newSession() { return ++sessions_; }
    void clear();
    const std::deque<RequestRecord>& records() const { return records_; }
    /// The records of one interface, of one command of it when `command` is given, in order.
    std::vector<RequestRecord> filter(std::string_view interface, std::optional<u64> command = {}) const;
    size_t count(std::string_view interface, std::optional<u64> command = {}) const;
    /// One line per record ("IStorage Read (0x0, 0x100000) -> 0x0"), for failure messages of tests.
    std::string dump() const;

  private:
    std::deque<RequestRecord> records_;
    Observer observer_;
    u64 sequence_ = 0;
    u64 sessions_ = 0;
};

} // namespace hzn::os
