// Faults the emulated console can be told to inject.
#pragma once
#include <optional>
#include <string>
#include <string_view>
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
};

struct Fault {
    FaultKind kind;
    Result result = 0;  ///< 0: the form's default code
    u64 occurrence = 0; ///< 1-based; 0 for every time
    bool andLater = false;
    u64 offset = 0;
    u64 bytes = 0;
};

/// The result a fault of `kind` fails with when its form names none: one code per cause.
Result defaultFaultResult(FaultKind kind);

/// Parses one command-line form ("storage-read@4096=2202", "file-read@3+", "sd-free=1000000", ...).
std::optional<Fault> parseFault(std::string_view spec, std::string& err);

/// The faults of a run and how often each request kind has been seen.
class FaultPlan {
  public:
    void add(const Fault& f);
    const std::vector<Fault>& faults() const { return faults_; }
    /// Counts one occurrence of a request kind and returns the result to fail it with, or 0.
    Result check(FaultKind kind);
    /// For a storage read of [off, off + len): the result to fail it with, or 0.
    Result checkStorageRead(u64 off, u64 len) const;
    /// Counts one read from the card (storage or file); true when the card must be removed before it.
    bool ejectBeforeRead();
    /// Counts one read from a card file and returns the result to fail it with, or 0.
    Result checkFileRead();

  private:
    std::vector<Fault> faults_;
    u64 counts_[10] = {};
    u64 cardReads_ = 0, fileReads_ = 0;
};

} // namespace hzn::os
