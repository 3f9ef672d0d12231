#include "os/fault_plan.h"

#include <charconv>
#include <iterator>

#include "os/request_log.h"

namespace hzn::os {
namespace {

struct FormInfo {
    std::string_view name;
    FaultKind kind;
};

// Requests that fail every time, or at their Nth occurrence with "@N".
constexpr FormInfo kCountedForms[] = {
    {"open-device-operator", FaultKind::OpenDeviceOperator},
    {"card-handle", FaultKind::CardHandle},
    {"update-info", FaultKind::UpdateInfo},
    {"open-storage", FaultKind::OpenStorage},
    {"storage-size", FaultKind::StorageSize},
    {"mount-card", FaultKind::MountCard},
};

bool parseNumber(std::string_view text, u64& out, bool hexOnly) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    } else if (hexOnly) {
        base = 16;
    }
    if (text.empty())
        return false;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return ec == std::errc() && ptr == text.data() + text.size();
}

constexpr std::string_view kInterfaces[] = {iface::kFsProxy,    iface::kDeviceOperator, iface::kStorage,
                                            iface::kFileSystem, iface::kFile,           iface::kDirectory};

/// "request:INTERFACE:COMMAND": the interface as the request log names it, the command id in decimal.
bool parseRequestKind(std::string_view text, Fault& f) {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return false;
    const std::string_view name = text.substr(0, colon);
    for (std::string_view known : kInterfaces)
        if (known == name)
            f.interface = known;
    if (f.interface.empty())
        return false;
    std::string_view id = text.substr(colon + 1);
    if (id.starts_with("0x") || id.starts_with("0X"))
        return false;
    return parseNumber(id, f.command, false);
}

size_t kindIndex(FaultKind k) {
    return static_cast<size_t>(k);
}

bool hits(const Fault& f, u64 n) {
    return f.occurrence == 0 || n == f.occurrence || (f.andLater && n > f.occurrence);
}

Result resultOf(const Fault& f) {
    return f.result ? f.result : defaultFaultResult(f.kind);
}

} // namespace

Result defaultFaultResult(FaultKind kind) {
    switch (kind) {
    case FaultKind::OpenDeviceOperator:
        return FSRESULT(FsError_PermissionDenied);
    case FaultKind::CardHandle:
        return FSRESULT(FsError_GameCardNotInserted);
    case FaultKind::UpdateInfo:
        return FSRESULT(FsError_PartitionNotFound);
    case FaultKind::OpenStorage:
        return FSRESULT(FsError_InvalidGameCardHandle);
    case FaultKind::StorageSize:
        return FSRESULT(FsError_UnsupportedOperation);
    case FaultKind::MountCard:
        return FSRESULT(FsError_InvalidPartitionHeader);
    case FaultKind::StorageRead:
    case FaultKind::FileRead:
        return FSRESULT(FsError_DataCorrupted);
    case FaultKind::Eject:
        return FSRESULT(FsError_GameCardNotInserted);
    case FaultKind::SdFree:
        return FSRESULT(FsError_UsableSpaceNotEnough);
    case FaultKind::Request:
        return FSRESULT(FsError_UnsupportedOperation);
    case FaultKind::SdWrite:
        return FSRESULT(FsError_HostIo);
    }
    return FSRESULT(FsError_DataCorrupted);
}

std::optional<Fault> parseFault(std::string_view spec, std::string& err) {
    auto fail = [&](std::string why) -> std::optional<Fault> {
        err = "invalid fault \"" + std::string(spec) + "\": " + why;
        return std::nullopt;
    };
    std::string_view rest = spec;
    std::optional<std::string_view> resultText, atText;
    if (size_t eq = rest.find('='); eq != std::string_view::npos) {
        resultText = rest.substr(eq + 1);
        rest = rest.substr(0, eq);
    }
    if (size_t at = rest.find('@'); at != std::string_view::npos) {
        atText = rest.substr(at + 1);
        rest = rest.substr(0, at);
    }
    std::string_view name = rest;

    Fault f{};
    if (name == "sd-free") {
        if (atText)
            return fail("sd-free takes no @");
        if (!resultText || !parseNumber(*resultText, f.bytes, false))
            return fail("expected sd-free=BYTES");
        if (f.bytes > u64(INT64_MAX))
            return fail("too many bytes");
        f.kind = FaultKind::SdFree;
        return f;
    }

    bool counted = false;
    for (const auto& form : kCountedForms)
        if (form.name == name) {
            f.kind = form.kind;
            counted = true;
        }
    if (!counted) {
        if (name.starts_with("request:")) {
            if (!parseRequestKind(name.substr(8), f))
                return fail(
                    "expected request:INTERFACE:COMMAND, the interface one of fsp-srv IDeviceOperator "
                    "IStorage IFileSystem IFile IDirectory, the command a decimal id");
            f.kind = FaultKind::Request;
        } else if (name == "sd-write")
            f.kind = FaultKind::SdWrite;
        else if (name == "storage-read")
            f.kind = FaultKind::StorageRead;
        else if (name == "file-read")
            f.kind = FaultKind::FileRead;
        else if (name == "eject")
            f.kind = FaultKind::Eject;
        else
            return fail("unknown fault");
    }

    if (resultText) {
        u64 r;
        if (f.kind == FaultKind::Eject)
            return fail("eject takes no result code");
        if (!parseNumber(*resultText, r, true) || r == 0 || r > 0xFFFFFFFFu)
            return fail("expected a nonzero hexadecimal result code after \"=\"");
        f.result = static_cast<Result>(r);
    }

    if (f.kind == FaultKind::StorageRead) {
        if (!atText || !parseNumber(*atText, f.offset, false))
            return fail("expected storage-read@OFFSET");
        return f;
    }
    if (!atText) {
        if (!counted)
            return fail("expected @N");
        return f;
    }
    std::string_view n = *atText;
    if (!n.empty() && n.back() == '+') {
        if (f.kind == FaultKind::Eject || f.kind == FaultKind::Request || f.kind == FaultKind::SdWrite)
            return fail("this form takes no \"+\"");
        f.andLater = true;
        n.remove_suffix(1);
    }
    if (!parseNumber(n, f.occurrence, false) || f.occurrence == 0)
        return fail("expected a count of 1 or more after \"@\"");
    return f;
}

void FaultPlan::add(const Fault& f) {
    faults_.push_back(f);
}

Result FaultPlan::hit(const Fault& f) {
    ++hits_;
    return resultOf(f);
}

Result FaultPlan::check(FaultKind kind) {
    if (paused_)
        return 0;
    u64 n = ++counts_[kindIndex(kind)];
    for (const auto& f : faults_)
        if (f.kind == kind && hits(f, n))
            return hit(f);
    return 0;
}

Result FaultPlan::checkStorageRead(u64 off, u64 len) {
    if (paused_)
        return 0;
    for (const auto& f : faults_)
        if (f.kind == FaultKind::StorageRead && f.offset >= off && f.offset - off < len)
            return hit(f);
    return 0;
}

bool FaultPlan::ejectBeforeRead() {
    if (paused_)
        return false;
    ++cardReads_;
    for (const auto& f : faults_)
        if (f.kind == FaultKind::Eject && hits(f, cardReads_)) {
            ++hits_;
            return true;
        }
    return false;
}

Result FaultPlan::checkFileRead() {
    if (paused_)
        return 0;
    ++fileReads_;
    for (const auto& f : faults_)
        if (f.kind == FaultKind::FileRead && hits(f, fileReads_))
            return hit(f);
    return 0;
}

Result FaultPlan::checkRequest(std::string_view interface, u64 command) {
    if (paused_)
        return 0;
    const u64 n = ++requests_[RequestKind(interface, command)];
    for (const auto& f : faults_)
        if (f.kind == FaultKind::Request && f.command == command && f.interface == interface &&
            f.occurrence == n)
            return hit(f);
    return 0;
}

Result FaultPlan::checkSdWrite() {
    if (paused_)
        return 0;
    ++sdWrites_;
    for (const auto& f : faults_)
        if (f.kind == FaultKind::SdWrite && f.occurrence == sdWrites_)
            return hit(f);
    return 0;
}

std::string formatFault(const Fault& f) {
    std::string text;
    for (const auto& form : kCountedForms)
        if (form.kind == f.kind)
            text = form.name;
    switch (f.kind) {
    case FaultKind::StorageRead:
        text = "storage-read@" + std::to_string(f.offset);
        break;
    case FaultKind::FileRead:
        text = "file-read";
        break;
    case FaultKind::Eject:
        text = "eject";
        break;
    case FaultKind::SdFree:
        return "sd-free=" + std::to_string(f.bytes);
    case FaultKind::Request:
        text = "request:" + f.interface + ":" + std::to_string(f.command);
        break;
    case FaultKind::SdWrite:
        text = "sd-write";
        break;
    default:
        break;
    }
    if (f.occurrence != 0)
        text += "@" + std::to_string(f.occurrence) + (f.andLater ? "+" : "");
    if (f.result != 0) {
        char hex[16];
        auto [end, ec] = std::to_chars(std::begin(hex), std::end(hex), f.result, 16);
        (void)ec;
        text += "=" + std::string(hex, end);
    }
    return text;
}

} // namespace hzn::os
