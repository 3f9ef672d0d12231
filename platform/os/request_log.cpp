#include "os/request_log.h"

#include <cstdio>

namespace hzn::os {
namespace {
bool matches(const RequestRecord& r, std::string_view interface, std::optional<u64> command) {
    return r.interface == interface && (!command || r.command == *command);
}
} // namespace

std::string describeCommand(const RequestRecord& r) {
    if (!r.name.empty()) {
        return std::string(r.name);
    }
    if (r.command == kMalformedCommand) {
        return "malformed";
    }
    return "command " + std::to_string(r.command);
}

std::span<const std::string_view> argumentNames(const RequestRecord& r) {
    static constexpr std::string_view kHandlePartition[] = {"handle", "partition"};
    static constexpr std::string_view kHandle[] = {"handle"};
    static constexpr std::string_view kOffsetSize[] = {"offset", "size"};
    static constexpr std::string_view kSize[] = {"size"};
    static constexpr std::string_view kSizeOption[] = {"size", "option"};
    static constexpr std::string_view kMode[] = {"mode"};
    struct Row {
        std::string_view interface, command;
        std::span<const std::string_view> names;
    };
    static constexpr Row kRows[] = {
        {iface::kFsProxy, "OpenGameCardStorage", kHandlePartition},
        {iface::kFsProxy, "OpenGameCardFileSystem", kHandlePartition},
        {iface::kDeviceOperator, "GetGameCardUpdatePartitionInfo", kHandle},
        {iface::kStorage, "Read", kOffsetSize},
        {iface::kFile, "Read", kOffsetSize},
        {iface::kFile, "Write", kOffsetSize},
        {iface::kFile, "SetSize", kSize},
        {iface::kFileSystem, "CreateFile", kSizeOption},
        {iface::kFileSystem, "OpenFile", kMode},
        {iface::kFileSystem, "OpenDirectory", kMode},
    };
    for (const Row& row : kRows) {
        if (row.interface == r.interface && row.command == r.name) {
            return row.names;
        }
    }
    return {};
}

void RequestLog::record(RequestRecord r) {
    ++sequence_;
    if (observer_) {
        observer_(sequence_, r);
    }
    if (records_.size() >= kCapacity) {
        records_.pop_front();
    }
    records_.push_back(std::move(r));
}

void RequestLog::clear() {
    records_.clear();
}

std::vector<RequestRecord> RequestLog::filter(std::string_view interface, std::optional<u64> command) const {
    std::vector<RequestRecord> out;
    for (const auto& r : records_) {
        if (matches(r, interface, command)) {
            out.push_back(r);
        }
    }
    return out;
}

size_t RequestLog::count(std::string_view interface, std::optional<u64> command) const {
    size_t n = 0;
    for (const auto& r : records_) {
        n += matches(r, interface, command);
    }
    return n;
}

std::string RequestLog::dump() const {
    std::string out;
    char buf[64];
    for (const auto& r : records_) {
        out += r.interface + " " + describeCommand(r) + " (";
        for (size_t i = 0; i < r.args.size(); ++i) {
            std::snprintf(buf, sizeof buf, "%s0x%llx", i ? ", " : "",
                          static_cast<unsigned long long>(r.args[i]));
            out += buf;
        }
        if (!r.path.empty()) {
            out += (r.args.empty() ? "\"" : ", \"") + r.path + "\"";
        }
        std::snprintf(buf, sizeof buf, ") -> 0x%x\n", r.result);
        out += buf;
    }
    return out;
}

} // namespace hzn::os
