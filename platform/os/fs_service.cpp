/*
 * Serves the file-system commands: handleRequest parses a message, passes it to the command table
 * of the concrete session, writes the reply over the request and records the outcome in the
 * request log. Handlers gather reply and log data in a ServerCall, and the fault plan can fail a
 * request at fixed points on the way. The proxy session opens the others through replySession.
 * Sessions opened on a card carry a CardBinding, which ties them to one insertion.
 */
#include "os/fs_service.h"

#include "hzn/fs.h"
#include "os/fs_session.h"
#include "os/request_log.h"
#include "os/request_path.h"
#include "os/system.h"

namespace hzn::os {

Result CardBinding::check() const {
    // An object without a slot passes. Comparing handles as well as presence catches a card that
    // was taken out and put back, which leaves the slot occupied but the binding stale.
    if (slot && (!slot->inserted() || slot->handle() != handle)) {
        return FSRESULT(FsError_InvalidGameCardHandle);
    }
    return 0;
}

// Takes the log's session number at construction, before a kernel handle exists. Only a view of
// the interface name is kept, so its characters must outlive the session.
FsSession::FsSession(System& system, std::string_view interface)
    : system_(system), interface_(interface), session_(system.requestLog().newSession()) {}

void FsSession::handleRequest(MessageBuffer message) {
    IpcRequest request;
    Result rc = parseRequest(message, request);
    ServerCall call(request);
    RequestRecord record;
    record.interface = interface_;
    record.command = kMalformedCommand;
    if (rc == 0) {
        record.command = request.commandId;
        record.name = commandName(request.commandId);
        rc = dispatch(request.commandId, call);
    }
    if (rc != 0) {
        // A failed request hands out nothing: a session opened on the way is closed again.
        for (Handle h : call.handles()) {
            system_.kernel().close(h);
        }
    }
    // Handles go out only on success, while fields also survive a failure if the handler called
    // keepFieldsOnFailure.
    std::span<const u8> fields = rc == 0 || call.fieldsOnFailure() ? call.fields() : std::span<const u8>();
    std::span<const Handle> handles = rc == 0 ? call.handles() : std::span<const Handle>();
    // Overwrites the buffer that request.args views, so arguments must not be read past this
    // point. The log entries below come from copies held by the call.
    writeReply(message, rc, fields, handles);
    record.args = std::move(call.loggedArgs);
    record.path = std::move(call.loggedPath);
    record.result = rc;
    record.session = session_;
    record.opened = rc == 0 ? call.loggedOpened : 0;
    record.faults = system_.faults().takeApplied();
    system_.requestLog().record(std::move(record));
}

Result FsSession::plannedFailure(u64 command) {
    return system_.faults().checkRequest(interface_, command);
}

Result FsSession::replySession(ServerCall& call, std::shared_ptr<SessionObject> object) {
    // The number is read before the object is moved into the kernel; an object that is no
    // FsSession is logged as 0.
    const auto* session = dynamic_cast<const FsSession*>(object.get());
    const u64 number = session ? session->sessionNumber() : 0;
    Handle h = system_.kernel().open(std::move(object));
    if (h == INVALID_HANDLE) {
        return KERNELRESULT(KernelError_OutOfHandles);
    }
    call.replyHandle(h);
    call.loggedOpened = number;
    return 0;
}

Result FsSession::removeCardIfPlanned(const CardBinding& card) {
    // Ejecting before the check makes the planned removal hit this very read: the slot is then
    // empty and the check fails.
    if (system_.faults().ejectBeforeRead()) {
        system_.slot().eject();
    }
    return card.check();
}

Result FsSession::pathArg(ServerCall& call, std::string& path) {
    const IpcRequest& req = call.request();
    if (req.numSend < 1) {
        return FSRESULT(FsError_InvalidPath);
    }
    std::string_view raw;
    if (Result rc = pathFromBuffer(req.send[0].data, req.send[0].size, raw)) {
        return rc;
    }
    // Copied before normalising, so the log shows the client's spelling even when the path is
    // rejected.
    call.loggedPath.assign(raw);
    return normaliseFsPath(raw, path);
}

namespace {

/// Checks the arguments of a card request: a card is inserted and `handle` is its handle.
Result checkCardHandle(const GameCardSlot& slot, u32 handle) {
    if (!slot.inserted()) {
        return FSRESULT(FsError_GameCardNotInserted);
    }
    if (slot.handle() != handle) {
        return FSRESULT(FsError_InvalidGameCardHandle);
    }
    return 0;
}

// Reads one partition of a card as raw bytes. The shared pointer keeps the card object alive after
// an ejection; the binding decides whether it may still be read.
class StorageSession final : public TableSession<StorageSession> {
  public:
    StorageSession(System& system, std::shared_ptr<Card> card, u32 partition, CardBinding binding)
        : TableSession(system, iface::kStorage, kTable), card_(std::move(card)), partition_(partition),
          binding_(binding) {}
    std::string describe() const override {
        return "fsp-srv IStorage (card partition " + std::to_string(partition_) + ")";
    }

  private:
    Result read(ServerCall& call) {
        u64 off;
        std::span<u8> buffer;
        // Bad arguments return before the gate, so they neither count as a card read nor trigger a
        // planned ejection.
        if (Result rc = call.readArgs(off, buffer)) {
            return rc;
        }
        const u64 size = buffer.size();
        Result rc = cardReadGate(binding_, [&]() -> Result {
            const u64 total = card_->storageSize(partition_);
            // Subtracting rather than adding avoids an overflow of off + size. With total 0x1000
            // and off 0xF00, 0x100 bytes remain, so a size of 0x200 fails; off equal to total
            // passes only with size 0.
            if (off > total || size > total - off) {
                return FSRESULT(FsError_OutOfRange);
            }
            return system_.faults().checkStorageRead(off, size);
        });
        if (rc != 0) {
            return rc;
        }
        // An empty read still goes through the gate, so it can eject the card or fail, but it does
        // not reach the card's data.
        if (size == 0) {
            return 0;
        }
        // The card writes straight into the client's buffer.
        return card_->readStorage(partition_, off, buffer);
    }

    Result getSize(ServerCall& call) {
        if (Result rc = system_.faults().check(FaultKind::StorageSize)) {
            return rc;
        }
        if (Result rc = binding_.check()) {
            return rc;
        }
        call.reply<u64>(card_->storageSize(partition_));
        return 0;
    }

    // The base class keeps only a span of these rows, so the table needs static storage. An id
    // without a row gets FsError_InvalidCommand before the fault plan is asked.
    static constexpr CommandRow<StorageSession> kTable[] = {
        {FsStorageCmd_Read, "Read", &StorageSession::read},
        {FsStorageCmd_GetSize, "GetSize", &StorageSession::getSize},
    };

    std::shared_ptr<Card> card_;
    u32 partition_;
    CardBinding binding_;
};

class DeviceOperatorSession final : public TableSession<DeviceOperatorSession> {
  public:
    explicit DeviceOperatorSession(System& system) : TableSession(system, iface::kDeviceOperator, kTable) {}
    std::string describe() const override { return "fsp-srv IDeviceOperator"; }

  private:
    Result isGameCardInserted(ServerCall& call) {
        call.reply<u64>(system_.slot().inserted() ? 1 : 0);
        return 0;
    }

    Result getGameCardHandle(ServerCall& call) {
        if (Result rc = system_.faults().check(FaultKind::CardHandle)) {
            return rc;
        }
        if (!system_.slot().inserted()) {
            return FSRESULT(FsError_GameCardNotInserted);
        }
        call.reply<u32>(system_.slot().handle());
        call.reply<u32>(0);
        return 0;
    }

    Result getUpdatePartitionInfo(ServerCall& call) {
        u32 handle;
        if (!call.arg(handle)) {
            return FSRESULT(FsError_InvalidRequest);
        }
        if (Result rc = system_.faults().check(FaultKind::UpdateInfo)) {
            return rc;
        }
        if (Result rc = checkCardHandle(system_.slot(), handle)) {
            return rc;
        }
        // Relies on checkCardHandle having just found a card in the slot.
        const Card& card = *system_.slot().card();
        call.reply<u32>(card.updateTitleVersion());
        // A zero word fills bytes 4 to 7, so the 64-bit title id starts at offset 8 of the fields.
        call.reply<u32>(0);
        call.reply<u64>(card.updateTitleId());
        return 0;
    }

    static constexpr CommandRow<DeviceOperatorSession> kTable[] = {
        {FsDeviceOperatorCmd_IsGameCardInserted, "IsGameCardInserted",
         &DeviceOperatorSession::isGameCardInserted},
        {FsDeviceOperatorCmd_GetGameCardHandle, "GetGameCardHandle",
         &DeviceOperatorSession::getGameCardHandle},
        {FsDeviceOperatorCmd_GetGameCardUpdatePartitionInfo, "GetGameCardUpdatePartitionInfo",
         &DeviceOperatorSession::getUpdatePartitionInfo},
    };
};

class ProxySession final : public TableSession<ProxySession> {
  public:
    explicit ProxySession(System& system) : TableSession(system, iface::kFsProxy, kTable) {}
    std::string describe() const override { return "fsp-srv"; }

  private:
    Result setCurrentProcess(ServerCall&) { return 0; }

    Result openSdCardFileSystem(ServerCall& call) {
        // The empty binding has no slot, so cardReadGate lets reads with it pass without counting
        // them.
        return replySession(call, makeFileSystemSession(system_, system_.config().sd, {}, "sdmc"));
    }

    /// The card arguments of 30 and 31: card handle and partition number, checked against the slot.
    Result cardArgs(ServerCall& call, FaultKind fault, u32 partitions, u32& partition) {
        u32 handle;
        if (!call.arg(handle) || !call.arg(partition)) {
            return FSRESULT(FsError_InvalidRequest);
        }
        if (Result rc = system_.faults().check(fault)) {
            return rc;
        }
        if (Result rc = checkCardHandle(system_.slot(), handle)) {
            return rc;
        }
        // Checked last, so a stale handle is reported before a bad partition number. With a limit
        // of 2, only 0 and 1 pass.
        if (partition >= partitions) {
            return FSRESULT(FsError_PartitionNotFound);
        }
        return 0;
    }

    Result openGameCardStorage(ServerCall& call) {
        u32 partition;
        if (Result rc = cardArgs(call, FaultKind::OpenStorage, 2, partition)) {
            return rc;
        }
        GameCardSlot& slot = system_.slot();
        // The binding takes the slot's current handle, which cardArgs has just matched with the
        // client's.
        return replySession(call, std::make_shared<StorageSession>(system_, slot.card(), partition,
                                                                   CardBinding{&slot, slot.handle()}));
    }

    Result openGameCardFileSystem(ServerCall& call) {
        u32 partition;
        if (Result rc = cardArgs(call, FaultKind::MountCard, 3, partition)) {
            return rc;
        }
        GameCardSlot& slot = system_.slot();
        std::shared_ptr<FileSystem> fs;
        if (Result rc = slot.card()->openFileSystem(partition, fs)) {
            return rc;
        }
        // Success without a file system is treated as a partition the card does not have.
        if (!fs) {
            return FSRESULT(FsError_PartitionNotFound);
        }
        return replySession(call,
                            makeFileSystemSession(system_, std::move(fs), CardBinding{&slot, slot.handle()},
                                                  "card partition " + std::to_string(partition)));
    }

    Result openDeviceOperator(ServerCall& call) {
        if (Result rc = system_.faults().check(FaultKind::OpenDeviceOperator)) {
            return rc;
        }
        return replySession(call, std::make_shared<DeviceOperatorSession>(system_));
    }

    static constexpr CommandRow<ProxySession> kTable[] = {
        {FsProxyCmd_SetCurrentProcess, "SetCurrentProcess", &ProxySession::setCurrentProcess},
        {FsProxyCmd_OpenSdCardFileSystem, "OpenSdCardFileSystem", &ProxySession::openSdCardFileSystem},
        {FsProxyCmd_OpenGameCardStorage, "OpenGameCardStorage", &ProxySession::openGameCardStorage},
        {FsProxyCmd_OpenGameCardFileSystem, "OpenGameCardFileSystem", &ProxySession::openGameCardFileSystem},
        {FsProxyCmd_OpenDeviceOperator, "OpenDeviceOperator", &ProxySession::openDeviceOperator},
    };
};

} // namespace

// Each call builds a separate session with its own log number; no kernel handle is opened here.
std::shared_ptr<SessionObject> FsService::openSession() {
    return std::make_shared<ProxySession>(system_);
}

} // namespace hzn::os
