// The file-system interfaces of the service: IFileSystem, IFile and IDirectory.
#include <algorithm>
#include <cstring>

#include "hzn/fs.h"
#include "os/fs_session.h"
#include "os/request_log.h"
#include "os/system.h"

namespace hzn::os {
namespace {

constexpr u32 kOpenModes = OpenRead | OpenWrite | OpenAppend;

/// "card partition 1: /a/b" or "sdmc:/a/b", for the report of handles still open.
std::string objectName(const std::string& fsName, const std::string& path) {
    // Normalised paths have no leading slash, so it is added here; the root of the SD card comes
    // out as "sdmc:/".
    return fsName == "sdmc" ? "sdmc:/" + path : fsName + ": /" + path;
}

/// A session on a file system or on a file or directory in it: named in the report of handles still open,
/// and failing every request with FsError_InvalidGameCardHandle once the card it was opened on is removed.
template <class T> class ObjectSession : public TableSession<T> {
  public:
    ObjectSession(System& system, std::string_view interface, std::span<const CommandRow<T>> table,
                  CardBinding card, std::string name)
        : TableSession<T>(system, interface, table), card_(card), name_(std::move(name)) {}
    std::string describe() const override {
        return "fsp-srv " + std::string(this->interface_) + " (" + name_ + ")";
    }

  protected:
    // Runs the card check ahead of the handler for every command, so the handlers below need no
    // check of their own and even Flush or GetSize fails after a removal.
    Result dispatch(u64 command, ServerCall& call) override {
        if (Result rc = card_.check()) {
            return rc;
        }
        return TableSession<T>::dispatch(command, call);
    }

    // FileSystemSession passes its binding on to the files and directories it opens, so they stop
    // working together with it.
    CardBinding card_;
    std::string name_;
};

// One open file. `mode_` keeps the client's full mode, append bit included, and the handlers
// enforce it, because the backend is opened with the read and write bits only.
class FileSession final : public ObjectSession<FileSession> {
  public:
    FileSession(System& system, std::unique_ptr<File> file, u32 mode, CardBinding card, std::string name)
        : ObjectSession(system, iface::kFile, kTable, card, std::move(name)), file_(std::move(file)),
          mode_(mode) {}

  private:
    Result read(ServerCall& call) {
        u64 off;
        std::span<u8> buffer;
        if (Result rc = call.readArgs(off, buffer)) {
            return rc;
        }
        const u64 size = buffer.size();
        // Tested before the gate, so a read refused for its mode does not reach checkFileRead and
        // does not use up an occurrence number.
        if (!(mode_ & OpenRead)) {
            return FSRESULT(FsError_InvalidOpenMode);
        }
        if (Result rc = cardReadGate(card_, [this] { return system_.faults().checkFileRead(); })) {
            return rc;
        }
        u64 got = 0;
        if (Result rc = file_->read(off, buffer, got)) {
            return rc;
        }
        // The reply never claims more bytes than the client's buffer holds, whatever count the
        // backend gives.
        call.reply<u64>(std::min(got, size));
        return 0;
    }

    // Replies with the byte count on success and on failure alike, so a client can see how much of
    // a short write landed. The count travels from writeChecked in `written_`, so the reply has to
    // come after that call.
    Result write(ServerCall& call) {
        call.keepFieldsOnFailure();
        Result rc = writeChecked(call);
        call.reply<u64>(written_);
        return rc;
    }

    Result writeChecked(ServerCall& call) {
        // Reset first, so that each early return below reports 0 and not the count of the previous
        // write.
        written_ = 0;
        u64 off;
        std::span<const u8> data;
        if (Result rc = call.writeArgs(off, data)) {
            return rc;
        }
        const u64 size = data.size();
        if (card_.onCard()) {
            return FSRESULT(FsError_ReadOnly);
        }
        if (!(mode_ & OpenWrite)) {
            return FSRESULT(FsError_InvalidOpenMode);
        }
        // Without the append bit a write must stay inside the file's current size.
        if (!(mode_ & OpenAppend)) {
            u64 current;
            if (Result rc = file_->getSize(current)) {
                return rc;
            }
            // Written as a subtraction so that `off + size` cannot overflow; the first test keeps
            // `current - off` from wrapping. In a 100-byte file, 10 bytes at 90 pass, 11 bytes at
            // 90 fail, and so does anything at 101.
            if (off > current || size > current - off) {
                return FSRESULT(FsError_FileExtensionWithoutOpenModeAllowAppend);
            }
        }
        // An empty write succeeds without being counted by the fault plan, but only after the
        // card, mode and size checks above have passed.
        if (size == 0) {
            return 0;
        }
        if (Result rc = system_.faults().checkSdWrite()) {
            // A write that breaks off: the first half of its bytes lands.
            if (size / 2 != 0) {
                // `written_` receives the count that landed, while the result sent back is the
                // planned fault's. Of 5 bytes the first 2 are written; for a single byte this is
                // skipped and the count stays 0.
                file_->write(off, data.first(size / 2), written_);
            }
            return rc;
        }
        return file_->write(off, data, written_);
    }

    // Files on a card cannot be written through this session, so there is nothing to flush and the
    // request succeeds.
    Result flush(ServerCall&) { return card_.onCard() ? 0 : file_->flush(); }

    Result setSize(ServerCall& call) {
        u64 size;
        if (!call.arg(size)) {
            return FSRESULT(FsError_InvalidRequest);
        }
        if (card_.onCard()) {
            return FSRESULT(FsError_ReadOnly);
        }
        // Only the write bit is required: unlike a write past the end, growing a file this way
        // does not need the append bit.
        if (!(mode_ & OpenWrite)) {
            return FSRESULT(FsError_InvalidOpenMode);
        }
        return file_->setSize(size);
    }

    // Needs no particular open mode, and asks the file each time because writes and SetSize can
    // change the answer.
    Result getSize(ServerCall& call) {
        u64 size;
        if (Result rc = file_->getSize(size)) {
            return rc;
        }
        call.reply<u64>(size);
        return 0;
    }

    static constexpr CommandRow<FileSession> kTable[] = {
        {FsFileCmd_Read, "Read", &FileSession::read},
        {FsFileCmd_Write, "Write", &FileSession::write},
        {FsFileCmd_Flush, "Flush", &FileSession::flush},
        {FsFileCmd_SetSize, "SetSize", &FileSession::setSize},
        {FsFileCmd_GetSize, "GetSize", &FileSession::getSize},
    };

    std::unique_ptr<File> file_;
    u32 mode_;
    u64 written_ = 0;
};

// Serves a listing taken when the directory was opened, so entries created or deleted later do not
// show up. `next_` carries the position from one Read to the next and nothing here moves it back.
class DirectorySession final : public ObjectSession<DirectorySession> {
  public:
    DirectorySession(System& system, std::vector<DirEntry> entries, CardBinding card, std::string name)
        : ObjectSession(system, iface::kDirectory, kTable, card, std::move(name)),
          entries_(std::move(entries)) {}

  private:
    Result read(ServerCall& call) {
        const IpcRequest& req = call.request();
        // Counts whole entries only: a buffer of two and a half entries has room for two. Without
        // a receive buffer the room is 0 and the loop below does not run.
        u64 room = req.numRecv < 1 ? 0 : req.recv[0].size / sizeof(FsDirectoryEntry);
        std::span<u8> buffer;
        if (Result rc = call.recvBuffer(room * sizeof(FsDirectoryEntry), buffer)) {
            return rc;
        }
        u64 count = 0;
        // Stops when the buffer is full or the listing ends. Five entries read with room for two
        // come back as 2, 2, 1 and then 0, which tells the client it has reached the end.
        while (count < room && next_ < entries_.size()) {
            const DirEntry& e = entries_[next_];
            // The name's length must be below FS_MAX_PATH; a name of exactly that length is
            // refused before anything is copied.
            if (e.name.size() >= FS_MAX_PATH) {
                return FSRESULT(FsError_TooLongPath);
            }
            // Zeroed first, so that fields not set below reach the client as zeros and not as
            // leftover stack contents.
            FsDirectoryEntry out{};
            std::memcpy(out.name, e.name.data(), e.name.size());
            out.type = e.type == EntryType::Directory ? FsDirEntryType_Dir : FsDirEntryType_File;
            out.fileSize = e.type == EntryType::File ? e.size : 0;
            // Copied as bytes because the buffer is a plain byte span, with no promise that it is
            // aligned for an entry.
            std::memcpy(buffer.data() + count * sizeof(FsDirectoryEntry), &out, sizeof out);
            ++count;
            ++next_;
        }
        call.reply<u64>(count);
        return 0;
    }

    // The total after openDirectory's filtering, no matter how many entries have been read
    // already.
    Result getEntryCount(ServerCall& call) {
        call.reply<u64>(entries_.size());
        return 0;
    }

    static constexpr CommandRow<DirectorySession> kTable[] = {
        {FsDirCmd_Read, "Read", &DirectorySession::read},
        {FsDirCmd_GetEntryCount, "GetEntryCount", &DirectorySession::getEntryCount},
    };

    std::vector<DirEntry> entries_;
    size_t next_ = 0;
};

// The session a client opens files and directories from. Each opened object becomes a session of
// its own, holding the File or the finished listing, and gets this session's card binding and a
// name built from its name and the path.
class FileSystemSession final : public ObjectSession<FileSystemSession> {
  public:
    FileSystemSession(System& system, std::shared_ptr<FileSystem> fs, CardBinding card, std::string name)
        : ObjectSession(system, iface::kFileSystem, kTable, card, std::move(name)), fs_(std::move(fs)) {}

  private:
    Result createFile(ServerCall& call) {
        std::string path;
        u64 size;
        u32 option;
        if (Result rc = pathArg(call, path)) {
            return rc;
        }
        if (!call.arg(size) || !call.arg(option)) {
            return FSRESULT(FsError_InvalidRequest);
        }
        // Comes after the size and option are read, so an incomplete request gets
        // FsError_InvalidRequest even on a card. That is why writablePathArg, which refuses right
        // after the path, is not used here.
        if (card_.onCard()) {
            return FSRESULT(FsError_ReadOnly);
        }
        if (Result rc = fs_->createFile(path)) {
            return rc;
        }
        // The backend creates files empty, so only a nonzero size needs the file opened and
        // resized; the request then returns the result of that step.
        if (size == 0) {
            return 0;
        }
        std::unique_ptr<File> file;
        if (Result rc = fs_->openFile(path, OpenWrite, file)) {
            return rc;
        }
        return file->setSize(size);
    }

    /// The path of a request that only changes the file system: refused on a card, which is read-only.
    Result writablePathArg(ServerCall& call, std::string& path) {
        if (Result rc = pathArg(call, path)) {
            return rc;
        }
        return card_.onCard() ? FSRESULT(FsError_ReadOnly) : 0;
    }

    Result deleteFile(ServerCall& call) {
        std::string path;
        if (Result rc = writablePathArg(call, path)) {
            return rc;
        }
        return fs_->deleteFile(path);
    }

    Result createDirectory(ServerCall& call) {
        std::string path;
        if (Result rc = writablePathArg(call, path)) {
            return rc;
        }
        return fs_->createDirectory(path);
    }

    Result getEntryType(ServerCall& call) {
        std::string path;
        if (Result rc = pathArg(call, path)) {
            return rc;
        }
        EntryType type;
        if (Result rc = fs_->getEntryType(path, type)) {
            return rc;
        }
        // Translates the backend's EntryType into the protocol's own constant instead of sending
        // the enum's number.
        call.reply<u32>(type == EntryType::Directory ? FsDirEntryType_Dir : FsDirEntryType_File);
        return 0;
    }

    Result openFile(ServerCall& call) {
        std::string path;
        u32 mode;
        if (Result rc = pathArg(call, path)) {
            return rc;
        }
        if (!call.arg(mode)) {
            return FSRESULT(FsError_InvalidRequest);
        }
        // The append bit only makes sense together with write: mode 4 is refused and 6 accepted.
        // Mode 0 and unknown bits such as 8 are refused too.
        if (mode == 0 || (mode & ~kOpenModes) || ((mode & OpenAppend) && !(mode & OpenWrite))) {
            return FSRESULT(FsError_InvalidOpenMode);
        }
        if (card_.onCard() && (mode & OpenWrite)) {
            return FSRESULT(FsError_ReadOnly);
        }
        std::unique_ptr<File> file;
        // The append bit is removed for the backend, while FileSession gets the full mode and
        // enforces it. With mode 6 the backend sees 2 and the session 6.
        if (Result rc = fs_->openFile(path, mode & (OpenRead | OpenWrite), file)) {
            return rc;
        }
        return replySession(call, std::make_shared<FileSession>(system_, std::move(file), mode, card_,
                                                                objectName(name_, path)));
    }

    Result openDirectory(ServerCall& call) {
        std::string path;
        u32 mode;
        if (Result rc = pathArg(call, path)) {
            return rc;
        }
        if (!call.arg(mode)) {
            return FSRESULT(FsError_InvalidRequest);
        }
        // The mode selects which kinds of entry are listed, so at least one of the two bits must
        // be set.
        if (mode == 0 || (mode & ~u32(FsDirOpenMode_ReadDirs | FsDirOpenMode_ReadFiles))) {
            return FSRESULT(FsError_InvalidOpenMode);
        }
        std::vector<DirEntry> entries;
        if (Result rc = fs_->listDirectory(path, entries)) {
            return rc;
        }
        // Filtering once, before the session exists, keeps GetEntryCount and Read in agreement.
        // The remaining entries keep the backend's order.
        std::erase_if(entries, [mode](const DirEntry& e) {
            return e.type == EntryType::Directory ? !(mode & FsDirOpenMode_ReadDirs)
                                                  : !(mode & FsDirOpenMode_ReadFiles);
        });
        return replySession(call, std::make_shared<DirectorySession>(system_, std::move(entries), card_,
                                                                     objectName(name_, path)));
    }

    Result getFreeSpaceSize(ServerCall& call) {
        std::string path;
        // The path has to be valid for the request to succeed, but the answer covers the whole
        // file system and does not depend on it.
        if (Result rc = pathArg(call, path)) {
            return rc;
        }
        u64 bytes;
        if (Result rc = fs_->getFreeSpace(bytes)) {
            return rc;
        }
        call.reply<u64>(bytes);
        return 0;
    }

    static constexpr CommandRow<FileSystemSession> kTable[] = {
        {FsFileSystemCmd_CreateFile, "CreateFile", &FileSystemSession::createFile},
        {FsFileSystemCmd_DeleteFile, "DeleteFile", &FileSystemSession::deleteFile},
        {FsFileSystemCmd_CreateDirectory, "CreateDirectory", &FileSystemSession::createDirectory},
        {FsFileSystemCmd_GetEntryType, "GetEntryType", &FileSystemSession::getEntryType},
        {FsFileSystemCmd_OpenFile, "OpenFile", &FileSystemSession::openFile},
        {FsFileSystemCmd_OpenDirectory, "OpenDirectory", &FileSystemSession::openDirectory},
        {FsFileSystemCmd_GetFreeSpaceSize, "GetFreeSpaceSize", &FileSystemSession::getFreeSpaceSize},
    };

    // Shared ownership keeps the file system alive for as long as this session exists, even if the
    // caller lets go of its own pointer.
    std::shared_ptr<FileSystem> fs_;
};

} // namespace

// The session class is local to this file, so callers elsewhere create one through this function
// and see it only as a SessionObject.
std::shared_ptr<SessionObject> makeFileSystemSession(System& system, std::shared_ptr<FileSystem> fs,
                                                     CardBinding card, std::string name) {
    return std::make_shared<FileSystemSession>(system, std::move(fs), card, std::move(name));
}

} // namespace hzn::os
