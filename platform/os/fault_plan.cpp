/*
 * Turns command-line fault descriptions into Fault records and decides, operation by operation,
 * which of them acts. One table, kForms, drives the parser, the formatter and the default result
 * codes. A plan receives its faults through add and scans them in that order, so the first match
 * wins. Its checks advance a counter before scanning, except the storage-read check, which
 * compares byte ranges instead. A fault that acts is counted and its text form queued until
 * takeApplied empties the queue. While the plan is paused the checks return before counting, so
 * occurrence numbers refer to unpaused operations.
 */
#include "os/fault_plan.h"

#include <charconv>
#include <iterator>

#include "os/request_log.h"

namespace hzn::os {
namespace {

// The fault forms, in the order --help lists them: one per kind.
constexpr FaultForm kForms[] = {
    {"open-device-operator", "", FaultKind::OpenDeviceOperator, FaultArgs::Count, true,
     FSRESULT(FsError_PermissionDenied), "opening the device operator fails"},
    {"card-handle", "", FaultKind::CardHandle, FaultArgs::Count, true, FSRESULT(FsError_GameCardNotInserted),
     "getting the card's handle fails (device operator 202)"},
    {"update-info", "", FaultKind::UpdateInfo, FaultArgs::Count, true, FSRESULT(FsError_PartitionNotFound),
     "reading the card's update partition info fails (device operator 203)"},
    {"open-storage", "", FaultKind::OpenStorage, FaultArgs::Count, true,
     FSRESULT(FsError_InvalidGameCardHandle), "opening the card's storage fails (service 30)"},
    {"storage-size", "", FaultKind::StorageSize, FaultArgs::Count, true,
     FSRESULT(FsError_UnsupportedOperation), "getting a storage's size fails (storage 4)"},
    {"mount-card", "", FaultKind::MountCard, FaultArgs::Count, true, FSRESULT(FsError_InvalidPartitionHeader),
     "mounting a card partition fails (service 31)"},
    {"storage-read", "", FaultKind::StorageRead, FaultArgs::Offset, true, FSRESULT(FsError_DataCorrupted),
     "every storage read that touches byte OFFSET of a partition fails"},
    {"file-read", "", FaultKind::FileRead, FaultArgs::CountOrLater, true, FSRESULT(FsError_DataCorrupted),
     "the Nth read from a card file fails; with + every later one too"},
    {"eject", "", FaultKind::Eject, FaultArgs::Nth, false, FSRESULT(FsError_GameCardNotInserted),
     "the card is removed just before the Nth card read (storage or file)"},
    {"sd-free", "", FaultKind::SdFree, FaultArgs::Bytes, false, FSRESULT(FsError_UsableSpaceNotEnough),
     "the SD card has BYTES bytes free; writes beyond are short"},
    {"request", "INTERFACE:COMMAND", FaultKind::Request, FaultArgs::Nth, true,
     FSRESULT(FsError_UnsupportedOperation),
     "the Nth request of that command id on that interface\n"
     "(fsp-srv IDeviceOperator IStorage IFileSystem IFile IDirectory)"},
    {"sd-write", "", FaultKind::SdWrite, FaultArgs::Nth, true, FSRESULT(FsError_HostIo),
     "the Nth write to an SD card file breaks off after half its bytes"},
};

constexpr bool oneFormPerKind() {
    for (size_t i = 0; i < std::size(kForms); ++i) {
        if (static_cast<size_t>(kForms[i].kind) != i) {
            return false;
        }
    }
    return true;
}
// formOf uses the enum value as an index into kForms, so a row moved out of the enum's order must
// stop the build instead of giving a kind another kind's form.
static_assert(oneFormPerKind(), "kForms holds one form per FaultKind, in the enum's order");

const FaultForm& formOf(FaultKind kind) {
    return kForms[static_cast<size_t>(kind)];
}

// A "0x" prefix selects base 16 whatever `hexOnly` says; without it `hexOnly` decides, so "10" is
// 10 or 16. The whole text must be digits that fit in 64 bits: "12k", a sign and an overflowing
// number all fail.
bool parseNumber(std::string_view text, u64& out, bool hexOnly) {
    int base = 10;
    // A bare "0x" is too short to lose its prefix; parsing then stops at the "x" and the check at
    // the end rejects it.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    } else if (hexOnly) {
        base = 16;
    }
    if (text.empty()) {
        return false;
    }
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return ec == std::errc() && ptr == text.data() + text.size();
}

constexpr std::string_view kInterfaces[] = {iface::kFsProxy,    iface::kDeviceOperator, iface::kStorage,
                                            iface::kFileSystem, iface::kFile,           iface::kDirectory};

/// The interfaces a request form may name, each after a blank.
std::string interfaceNames() {
    std::string names;
    for (std::string_view name : kInterfaces) {
        names += " " + std::string(name);
    }
    return names;
}

/// "INTERFACE:COMMAND" of a request form: the interface as the request log names it, the command id in
/// decimal.
bool parseRequestKind(std::string_view text, Fault& f) {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    const std::string_view name = text.substr(0, colon);
    for (std::string_view known : kInterfaces) {
        // Stores the table's own spelling. An interface that is still empty after the loop means
        // no name matched, so `f` must come in with an empty one.
        if (known == name) {
            f.interface = known;
        }
    }
    if (f.interface.empty()) {
        return false;
    }
    std::string_view id = text.substr(colon + 1);
    // parseNumber would accept the prefix, so it is refused here to keep command ids decimal.
    if (id.starts_with("0x") || id.starts_with("0X")) {
        return false;
    }
    return parseNumber(id, f.command, false);
}

/// The form `name` (with its operands, for a form that has them) stands for, or null.
const FaultForm* findForm(std::string_view name) {
    for (const FaultForm& form : kForms) {
        // A form with operands matches only when a ':' follows its name: "request:IFile:0" is
        // found, "request" alone is not. parseFault relies on that ':' when it skips one character
        // past the name.
        if (form.operands.empty()
                ? name == form.name
                : name.starts_with(form.name) && name.substr(form.name.size()).starts_with(':')) {
            return &form;
        }
    }
    return nullptr;
}

size_t kindIndex(FaultKind k) {
    return static_cast<size_t>(k);
}

// `n` is the 1-based number of the current operation. With occurrence 3, only n = 3 matches; with
// `andLater` 3, 4, 5 and so on do; occurrence 0 matches every n.
bool hits(const Fault& f, u64 n) {
    return f.occurrence == 0 || n == f.occurrence || (f.andLater && n > f.occurrence);
}

Result resultOf(const Fault& f) {
    return f.result ? f.result : defaultFaultResult(f.kind);
}

} // namespace

std::span<const FaultForm> faultForms() {
    return kForms;
}

std::string faultSyntax(const FaultForm& form) {
    std::string text(form.name);
    if (!form.operands.empty()) {
        text += ":" + std::string(form.operands);
    }
    switch (form.args) {
    case FaultArgs::Count:
        text += "[@N[+]]";
        break;
    case FaultArgs::CountOrLater:
        text += "@N[+]";
        break;
    case FaultArgs::Nth:
        text += "@N";
        break;
    case FaultArgs::Offset:
        text += "@OFFSET";
        break;
    case FaultArgs::Bytes:
        text += "=BYTES";
        break;
    }
    // The Bytes form has already used "=" for its count, and its row sets takesResult to false, so
    // no second "=" part is added.
    if (form.takesResult) {
        text += "[=R]";
    }
    return text;
}

Result defaultFaultResult(FaultKind kind) {
    return formOf(kind).defaultResult;
}

// Cuts the text at the first "=" and then at the first "@" before it: "storage-read@4096=2202"
// yields the name "storage-read", the at-part "4096" and the result part "2202". The form found by
// name then decides which parts are required, optional or refused. `err` is written only on
// failure.
std::optional<Fault> parseFault(std::string_view text, std::string& err) {
    auto fail = [&](std::string why) -> std::optional<Fault> {
        err = "invalid fault \"" + std::string(text) + "\": " + why;
        return std::nullopt;
    };
    std::string_view rest = text;
    std::optional<std::string_view> resultText, atText;
    if (size_t eq = rest.find('='); eq != std::string_view::npos) {
        resultText = rest.substr(eq + 1);
        rest = rest.substr(0, eq);
    }
    if (size_t at = rest.find('@'); at != std::string_view::npos) {
        atText = rest.substr(at + 1);
        rest = rest.substr(0, at);
    }
    const FaultForm* form = findForm(rest);
    if (!form) {
        return fail("unknown fault");
    }
    const std::string name(form->name);

    Fault f{};
    f.kind = form->kind;
    if (!form->operands.empty() && !parseRequestKind(rest.substr(form->name.size() + 1), f)) {
        return fail("expected " + name + ":" + std::string(form->operands) + ", the interface one of" +
                    interfaceNames() + ", the command a decimal id");
    }

    // Here the part after "=" is a byte count, not a result code, so this form is finished before
    // the result parsing below. Zero is accepted: "sd-free=0" is a full card.
    if (form->args == FaultArgs::Bytes) {
        if (atText) {
            return fail(name + " takes no @");
        }
        if (!resultText || !parseNumber(*resultText, f.bytes, false)) {
            return fail("expected " + faultSyntax(*form));
        }
        if (f.bytes > u64(INT64_MAX)) {
            return fail("too many bytes");
        }
        return f;
    }

    if (resultText) {
        u64 r;
        if (!form->takesResult) {
            return fail(name + " takes no result code");
        }
        // The digits are hexadecimal even without a prefix, so "2202" is 0x2202, or 8706. Zero is
        // refused because a stored 0 means the form's default code, and the upper limit keeps the
        // cast from dropping bits.
        if (!parseNumber(*resultText, r, true) || r == 0 || r > 0xFFFFFFFFu) {
            return fail("expected a nonzero hexadecimal result code after \"=\"");
        }
        f.result = static_cast<Result>(r);
    }

    if (form->args == FaultArgs::Offset) {
        if (!atText || !parseNumber(*atText, f.offset, false)) {
            return fail("expected " + name + "@OFFSET");
        }
        return f;
    }
    // Without "@" the occurrence stays 0, which hits() takes as every time; only the Count form
    // allows that.
    if (!atText) {
        if (form->args != FaultArgs::Count) {
            return fail("expected @N");
        }
        return f;
    }
    std::string_view n = *atText;
    if (!n.empty() && n.back() == '+') {
        if (form->args == FaultArgs::Nth) {
            return fail("this form takes no \"+\"");
        }
        f.andLater = true;
        n.remove_suffix(1);
    }
    // An explicit 0 is refused, since it would otherwise turn into "every time".
    if (!parseNumber(n, f.occurrence, false) || f.occurrence == 0) {
        return fail("expected a count of 1 or more after \"@\"");
    }
    return f;
}

void FaultPlan::add(const Fault& f) {
    faults_.push_back(f);
}

// Shared bookkeeping of the checks that return a result. The text is made from the fault as given,
// so a default code is returned but not written out.
Result FaultPlan::hit(const Fault& f) {
    ++hits_;
    applied_.push_back(formatFault(f));
    return resultOf(f);
}

Result FaultPlan::check(FaultKind kind) {
    if (paused_) {
        return 0;
    }
    // Counts even when no fault is planned for the kind, and once per call, so several faults of
    // one kind refer to the same numbering.
    u64 n = ++counts_[kindIndex(kind)];
    for (const auto& f : faults_) {
        if (f.kind == kind && hits(f, n)) {
            return hit(f);
        }
    }
    return 0;
}

Result FaultPlan::checkStorageRead(u64 off, u64 len) {
    if (paused_) {
        return 0;
    }
    for (const auto& f : faults_) {
        // Testing `f.offset >= off` first keeps the subtraction from wrapping, and no end address
        // is computed that could overflow. For offset 4096, a read at 4000 of 100 bytes is hit (96
        // < 100), one of 96 bytes is not, and an empty read never is.
        if (f.kind == FaultKind::StorageRead && f.offset >= off && f.offset - off < len) {
            return hit(f);
        }
    }
    return 0;
}

bool FaultPlan::ejectBeforeRead() {
    if (paused_) {
        return false;
    }
    // Kept apart from fileReads_, so the N of "eject" and the N of "file-read" follow separate
    // counts.
    ++cardReads_;
    for (const auto& f : faults_) {
        if (f.kind == FaultKind::Eject && hits(f, cardReads_)) {
            ++hits_;
            applied_.push_back(formatFault(f));
            return true;
        }
    }
    return false;
}

Result FaultPlan::checkFileRead() {
    if (paused_) {
        return 0;
    }
    ++fileReads_;
    for (const auto& f : faults_) {
        if (f.kind == FaultKind::FileRead && hits(f, fileReads_)) {
            return hit(f);
        }
    }
    return 0;
}

Result FaultPlan::checkRequest(std::string_view interface, u64 command) {
    if (paused_) {
        return 0;
    }
    // The first request of a kind creates its entry at 0, so `n` starts at 1. Requests are counted
    // with or without a planned fault, which is what requestCounts reports.
    const u64 n = ++requests_[RequestKind(interface, command)];
    for (const auto& f : faults_) {
        // Plain equality is enough because parseFault demands "@N" for this form and refuses "+".
        // A Fault built directly with occurrence 0 never matches here.
        if (f.kind == FaultKind::Request && f.command == command && f.interface == interface &&
            f.occurrence == n) {
            return hit(f);
        }
    }
    return 0;
}

Result FaultPlan::checkSdWrite() {
    if (paused_) {
        return 0;
    }
    ++sdWrites_;
    for (const auto& f : faults_) {
        if (f.kind == FaultKind::SdWrite && f.occurrence == sdWrites_) {
            return hit(f);
        }
    }
    return 0;
}

std::string formatFault(const Fault& f) {
    const FaultForm& form = formOf(f.kind);
    std::string text(form.name);
    if (!form.operands.empty()) {
        text += ":" + f.interface + ":" + std::to_string(f.command);
    }
    // Returns early because "=" carries the byte count in this form and no result code may follow.
    if (form.args == FaultArgs::Bytes) {
        return text + "=" + std::to_string(f.bytes);
    }
    if (form.args == FaultArgs::Offset) {
        text += "@" + std::to_string(f.offset);
    }
    if (f.occurrence != 0) {
        text += "@" + std::to_string(f.occurrence) + (f.andLater ? "+" : "");
    }
    // A result of 0 is left out, so parsing the text again gives the default code again. The
    // digits are hexadecimal without "0x", as parseFault reads them.
    if (f.result != 0) {
        char hex[16];
        auto [end, ec] = std::to_chars(std::begin(hex), std::end(hex), f.result, 16);
        (void)ec;
        // to_chars writes no terminating zero, so the string is built from the range it filled.
        text += "=" + std::string(hex, end);
    }
    return text;
}

} // namespace hzn::os
