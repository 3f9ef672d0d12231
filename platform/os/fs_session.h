// What the interfaces of the file-system service share: the request cycle (parse, command table,
// reply, log) and the binding of card-backed objects to the card they were opened on.
#pragma once
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "os/fs_backend.h"
#include "os/ipc_server.h"
#include "os/kernel.h"

namespace hzn::os {

class System;
class GameCardSlot;

/// One command of an interface: its id (hzn/fs.h), its name for the request log, its handler.
template <class T> struct CommandRow {
    u64 id;
    std::string_view name;
    Result (T::*handler)(ServerCall&);
};

/// The card an object was opened on: current while that insertion lasts.
struct CardBinding {
    const GameCardSlot* slot = nullptr; ///< null: not on a card
    u32 handle = 0;
    bool onCard() const { return slot != nullptr; }
    /// 0, or FsError_InvalidGameCardHandle once the card was removed.
    Result check() const;
};

class FsSession : public SessionObject {
  public:
    FsSession(System& system, std::string_view interface);
    void handleRequest(MessageBuffer message) final;
    /// The request log's number of this session.
    u64 sessionNumber() const { return session_; }

  protected:
    /// Runs the command's row; FsError_InvalidCommand for an id the table lacks.
    virtual Result dispatch(u64 command, ServerCall& call) = 0;
    /// The name of the command with this id, or "" for an id the table lacks.
    virtual std::string_view commandName(u64 command) const = 0;
    /// The fault plan's result for a request of `command` on this interface, or 0 to serve it.
    Result plannedFailure(u64 command);
    /// Opens a session with `object` and adds its handle to the reply.
    Result replySession(ServerCall& call, std::shared_ptr<SessionObject> object);
    /// Reads the path of send buffer 0, records it for the log and normalises it.
    Result pathArg(ServerCall& call, std::string& path);
    /// The gate every read from a card passes, in this order: the fault plan may remove the card just
    /// before the read; a session of a card that is gone fails with FsError_InvalidGameCardHandle; then
    /// `lastCheck` (what that kind of read checks last, its own read fault among it) may fail it. Reads
    /// that are not from a card pass.
    template <class LastCheck> Result cardReadGate(const CardBinding& card, LastCheck lastCheck) {
        if (!card.onCard()) {
            return 0;
        }
        if (Result rc = removeCardIfPlanned(card)) {
            return rc;
        }
        return lastCheck();
    }

  private:
    /// Counts one read from the card, removes the card when the fault plan says so, then checks `card`.
    Result removeCardIfPlanned(const CardBinding& card);

  protected:
    System& system_;
    std::string_view interface_;

  private:
    u64 session_;
};

/// A session whose commands are the rows of `table`.
template <class T> class TableSession : public FsSession {
  public:
    TableSession(System& system, std::string_view interface, std::span<const CommandRow<T>> table)
        : FsSession(system, interface), table_(table) {}

  protected:
    Result dispatch(u64 command, ServerCall& call) override {
        const CommandRow<T>* row = find(command);
        if (!row) {
            return FSRESULT(FsError_InvalidCommand);
        }
        if (Result rc = plannedFailure(command)) {
            return rc;
        }
        return (static_cast<T*>(this)->*row->handler)(call);
    }
    std::string_view commandName(u64 command) const override {
        const CommandRow<T>* row = find(command);
        return row ? row->name : std::string_view();
    }

  private:
    const CommandRow<T>* find(u64 command) const {
        for (const auto& row : table_) {
            if (row.id == command) {
                return &row;
            }
        }
        return nullptr;
    }

    std::span<const CommandRow<T>> table_;
};

/// Opens the file-system session of a file system (the SD card's or a card partition's).
std::shared_ptr<SessionObject> makeFileSystemSession(System& system, std::shared_ptr<FileSystem> fs,
                                                     CardBinding card, std::string name);

} // namespace hzn::os
