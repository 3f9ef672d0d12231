// Faults the emulated console can be told to inject.
#pragma once
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hzn/result.h"
#include "hzn/types.h"

namespace hzn::os {

enum class FaultKind {
    OpenDeviceOperator, ///< opening the device operator fails
    CardHandle,         ///< device operator 202
    UpdateInfo,         ///< device operator 203
    OpenStorage,        ///< service 30
    StorageSize,        ///< storage 4
    MountCard,          ///< service 31
    StorageRead,        ///< every storage read touching `offset`
    FileRead,           ///< the `occurrence`th read of a card file (and later ones with `andLater`)
    Eject,              ///< the card is removed just before the `occurrence`th read from the card
    SdFree,             ///< the SD card has `bytes` free
    Request,            ///< the `occurrence`th request of `command` on `interface`
    SdWrite,            ///< the `occurrence`th write to an SD card file breaks off after half its bytes
};

struct Fault {
    FaultKind kind;
    Result result = 0;  ///< 0: the form's default code
    u64 occurrence = 0; ///< 1-based; 0 for every time
    bool andLater = false;
    u64 offset = 0;
    u64 bytes = 0;
    std::string interface = {}; ///< Request: the interface as the request log names it ("IFile", "fsp-srv")
    u64 command = 0;            ///< Request: the command id
    bool operator==(const Fault&) const = default;
};

/// A kind of request: the interface as the request log names it, and the command id.
using RequestKind = std::pair<std::string, u64>;

/// What may follow a fault form's name on the command line.
enum class FaultArgs {
    Count,        ///< "[@N[+]]": every time; with @N only the Nth time, with @N+ the Nth and every later one
    CountOrLater, ///< "@N[+]": the Nth time; with "+" the Nth and every later one
    Nth,          ///< "@N": the Nth time
    Offset,       ///< "@OFFSET": a byte offset
    Bytes,        ///< "=BYTES": a number of bytes (in place of a result code)
};

/// One command-line form of a fault: the table of these drives parsing, formatting and --help.
struct FaultForm {
    std::string_view name;     ///< "card-handle"
    std::string_view operands; ///< what the name carries after a ':' ("INTERFACE:COMMAND"), or empty
    FaultKind kind;
    FaultArgs args;
    bool takesResult;      ///< "=R" may follow, R the result code in hexadecimal
    Result defaultResult;  ///< what the fault fails with when no R is given: one code per cause
    std::string_view help; ///< its line in --help and README.md; each '\n' goes on under it
};

/// Every form, one per kind of fault, in the order --help lists them.
std::span<const FaultForm> faultForms();

/// A form as --help writes it: "card-handle[@N[+]][=R]", "request:INTERFACE:COMMAND@N[=R]".
std::string faultSyntax(const FaultForm& form);

/// The result a fault of `kind` fails with when its form names none: one code per cause.
Result defaultFaultResult(FaultKind kind);

/// Parses one command-line form ("storage-read@4096=2202", "file-read@3+", "sd-free=1000000", ...).
std::optional<Fault> parseFault(std::string_view text, std::string& err);

/// The command-line form of a fault, as parseFault reads it.
std::string formatFault(const Fault& f);

/// The faults of a run and how often each request kind has been seen.
class FaultPlan {
  public:
    void add(const Fault& f);
    const std::vector<Fault>& faults() const { return faults_; }
    /// Counts one occurrence of a request kind and returns the result to fail it with, or 0.
    Result check(FaultKind kind);
    /// For a storage read of [off, off + len): the result to fail it with, or 0.
    Result checkStorageRead(u64 off, u64 len);
    /// Counts one read from the card (storage or file); true when the card must be removed before it.
    bool ejectBeforeRead();
    /// Counts one read from a card file and returns the result to fail it with, or 0.
    Result checkFileRead();
    /// Counts one request of a kind and returns the result to fail it with, or 0.
    Result checkRequest(std::string_view interface, u64 command);
    /// Counts one write to an SD card file and returns the result to fail it with, or 0.
    Result checkSdWrite();

    /// While paused nothing is counted and nothing fails, so that a test can aim the plan at one
    /// operation of a run.
    void setPaused(bool paused) { paused_ = paused; }
    /// How often a fault has made something fail.
    u64 hitCount() const { return hits_; }
    /// The requests counted so far, by kind, and the SD card writes.
    const std::map<RequestKind, u64>& requestCounts() const { return requests_; }
    u64 sdWriteCount() const { return sdWrites_; }
    /// The faults that acted since the last take, as formatFault writes them, in order.
    std::vector<std::string> takeApplied() { return std::exchange(applied_, {}); }

  private:
    Result hit(const Fault& f);
    std::vector<Fault> faults_;
    u64 counts_[size_t(FaultKind::SdWrite) + 1] = {};
    u64 cardReads_ = 0, fileReads_ = 0, sdWrites_ = 0, hits_ = 0;
    std::map<RequestKind, u64> requests_;
    std::vector<std::string> applied_;
    bool paused_ = false;
};

} // namespace hzn::os
