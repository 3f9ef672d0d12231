/*
 * Registers an SQLite VFS that forwards its work to the default one. Calls that open, read, write,
 * truncate, sync, size, close, delete or look up a file also consult io::injectedFault, and a
 * fault there becomes the matching SQLite error code. Locking, shared memory, mapped reads, time
 * and library loading are forwarded without that question. cacheVfsName must run before a
 * connection names this VFS, since it fills in the tables the callbacks depend on.
 */
#include "images/check/cache_vfs.h"

#include <sqlite3.h>

#include <mutex>

#include "images/reading/image_io.h"

namespace cardimages {

namespace {

constexpr const char* kName = "carddump-cache";

// Filled once by registerVfs and only read afterwards. They have static storage because SQLite
// keeps the pointers to `vfs` and `methods` rather than copies.
sqlite3_vfs* base = nullptr;
sqlite3_vfs vfs{};
sqlite3_io_methods methods{};

/// A file of ours: the header SQLite sees, then the base VFS's file, which every call goes on to.
struct File {
    // Must stay the first member: SQLite holds a sqlite3_file pointer to this object, and inner()
    // casts it back to File.
    sqlite3_file head;
};

sqlite3_file* inner(sqlite3_file* f) {
    // Adding 1 steps over one whole File, to where the base VFS's file begins in the same
    // allocation. The room for it comes from szOsFile in registerVfs.
    return reinterpret_cast<sqlite3_file*>(reinterpret_cast<File*>(f) + 1);
}

// Valid only once the base has opened the file, as its method table is null until then.
const sqlite3_io_methods& of(sqlite3_file* f) {
    return *inner(f)->pMethods;
}

// Only whether a fault was set matters here; each caller picks the SQLite code that fits its
// operation.
bool fails(io::Call c) {
    return io::injectedFault(c) != 0;
}

int fileClose(sqlite3_file* f) {
    // Closed whatever the seam says, as close(2) closes a descriptor that reports an error.
    const int rc = of(f).xClose(inner(f));
    return fails(io::Call::Close) ? SQLITE_IOERR_CLOSE : rc;
}

// An injected fault leaves `dst` untouched. The base's own results, including a short read, go
// back to SQLite unchanged.
int fileRead(sqlite3_file* f, void* dst, int n, sqlite3_int64 off) {
    return fails(io::Call::Read) ? SQLITE_IOERR_READ : of(f).xRead(inner(f), dst, n, off);
}

int fileWrite(sqlite3_file* f, const void* src, int n, sqlite3_int64 off) {
    return fails(io::Call::Write) ? SQLITE_IOERR_WRITE : of(f).xWrite(inner(f), src, n, off);
}

int fileTruncate(sqlite3_file* f, sqlite3_int64 size) {
    return fails(io::Call::Truncate) ? SQLITE_IOERR_TRUNCATE : of(f).xTruncate(inner(f), size);
}

int fileSync(sqlite3_file* f, int flags) {
    return fails(io::Call::Sync) ? SQLITE_IOERR_FSYNC : of(f).xSync(inner(f), flags);
}

int fileSize(sqlite3_file* f, sqlite3_int64* size) {
    return fails(io::Call::Stat) ? SQLITE_IOERR_FSTAT : of(f).xFileSize(inner(f), size);
}

int fileLock(sqlite3_file* f, int level) {
    return of(f).xLock(inner(f), level);
}

int fileUnlock(sqlite3_file* f, int level) {
    return of(f).xUnlock(inner(f), level);
}

int fileCheckLock(sqlite3_file* f, int* out) {
    return of(f).xCheckReservedLock(inner(f), out);
}

int fileControl(sqlite3_file* f, int op, void* arg) {
    return of(f).xFileControl(inner(f), op, arg);
}

int fileSectorSize(sqlite3_file* f) {
    return of(f).xSectorSize(inner(f));
}

int fileDeviceCharacteristics(sqlite3_file* f) {
    return of(f).xDeviceCharacteristics(inner(f));
}

// The shared memory of the write-ahead journal and the memory-mapped reads: the base file's, when it has
// them (every file of the default VFS does).
int fileShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
    // Our table declares version 3, so SQLite may call this whatever the base file supports.
    // Shared memory members exist from version 2 on, and reading them in an older table would go
    // past its end.
    return of(f).iVersion >= 2 ? of(f).xShmMap(inner(f), page, size, extend, out) : SQLITE_IOERR_SHMMAP;
}

int fileShmLock(sqlite3_file* f, int offset, int n, int flags) {
    return of(f).iVersion >= 2 ? of(f).xShmLock(inner(f), offset, n, flags) : SQLITE_IOERR_SHMLOCK;
}

void fileShmBarrier(sqlite3_file* f) {
    if (of(f).iVersion >= 2) {
        of(f).xShmBarrier(inner(f));
    }
}

int fileShmUnmap(sqlite3_file* f, int deleteFlag) {
    // Succeeds on an older base, where fileShmMap never mapped anything.
    return of(f).iVersion >= 2 ? of(f).xShmUnmap(inner(f), deleteFlag) : SQLITE_OK;
}

int fileFetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
    if (of(f).iVersion >= 3) {
        return of(f).xFetch(inner(f), off, n, out);
    }
    *out = nullptr;
    // A null pointer with SQLITE_OK tells SQLite that no mapping is available, and it falls back
    // to xRead, hence to fileRead.
    return SQLITE_OK;
}

int fileUnfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
    return of(f).iVersion >= 3 ? of(f).xUnfetch(inner(f), off, p) : SQLITE_OK;
}

int vfsOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
    // Cleared before the fault question, so that an open refused there leaves no methods and
    // SQLite does not call fileClose on a base file that was never opened.
    f->pMethods = nullptr;
    if (fails(io::Call::Open)) {
        return SQLITE_CANTOPEN;
    }
    // The base receives its own sqlite3_vfs, not ours, because its functions may read their
    // settings from that argument.
    const int rc = base->xOpen(base, name, inner(f), flags, outFlags);
    // SQLite closes a file that failed to open only when it has methods.
    f->pMethods = inner(f)->pMethods != nullptr ? &methods : nullptr;
    return rc;
}

int vfsDelete(sqlite3_vfs*, const char* name, int syncDir) {
    return fails(io::Call::Unlink) ? SQLITE_IOERR_DELETE : base->xDelete(base, name, syncDir);
}

int vfsAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
    return fails(io::Call::Stat) ? SQLITE_IOERR_ACCESS : base->xAccess(base, name, flags, out);
}

int vfsFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
    return base->xFullPathname(base, name, n, out);
}

void* vfsDlOpen(sqlite3_vfs*, const char* name) {
    return base->xDlOpen(base, name);
}

void vfsDlError(sqlite3_vfs*, int n, char* out) {
    base->xDlError(base, n, out);
}

// Read from the inside out: a function taking the VFS, a library handle and a symbol name, which
// returns a pointer to a function.
void (*vfsDlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
    return base->xDlSym(base, handle, symbol);
}

void vfsDlClose(sqlite3_vfs*, void* handle) {
    base->xDlClose(base, handle);
}

int vfsRandomness(sqlite3_vfs*, int n, char* out) {
    return base->xRandomness(base, n, out);
}

int vfsSleep(sqlite3_vfs*, int micros) {
    return base->xSleep(base, micros);
}

int vfsCurrentTime(sqlite3_vfs*, double* out) {
    return base->xCurrentTime(base, out);
}

int vfsGetLastError(sqlite3_vfs*, int n, char* out) {
    return base->xGetLastError(base, n, out);
}

int vfsCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
    return base->xCurrentTimeInt64(base, out);
}

void registerVfs() {
    // A null name asks for the default VFS.
    base = sqlite3_vfs_find(nullptr);
    // Filled by position, so the order must be that of sqlite3_io_methods; the leading 3 is its
    // version, the one that adds fetch and unfetch.
    methods = {3,
               fileClose,
               fileRead,
               fileWrite,
               fileTruncate,
               fileSync,
               fileSize,
               fileLock,
               fileUnlock,
               fileCheckLock,
               fileControl,
               fileSectorSize,
               fileDeviceCharacteristics,
               fileShmMap,
               fileShmLock,
               fileShmBarrier,
               fileShmUnmap,
               fileFetch,
               fileUnfetch};
    // Version 2 ends with xCurrentTimeInt64. The system call members of version 3 stay null, and
    // SQLite does not use them at this version.
    vfs.iVersion = 2;
    // SQLite allocates this many bytes per file: with an 8-byte File and a base file of 120, 128
    // in all.
    vfs.szOsFile = int(sizeof(File)) + base->szOsFile;
    vfs.mxPathname = base->mxPathname;
    vfs.zName = kName;
    vfs.xOpen = vfsOpen;
    vfs.xDelete = vfsDelete;
    vfs.xAccess = vfsAccess;
    vfs.xFullPathname = vfsFullPathname;
    vfs.xDlOpen = vfsDlOpen;
    vfs.xDlError = vfsDlError;
    vfs.xDlSym = vfsDlSym;
    vfs.xDlClose = vfsDlClose;
    vfs.xRandomness = vfsRandomness;
    vfs.xSleep = vfsSleep;
    vfs.xCurrentTime = vfsCurrentTime;
    vfs.xGetLastError = vfsGetLastError;
    vfs.xCurrentTimeInt64 = vfsCurrentTimeInt64;
    // The 0 keeps this from becoming the default VFS, so connections that do not name it are
    // unaffected.
    sqlite3_vfs_register(&vfs, 0);
}

} // namespace

const char* cacheVfsName() {
    static std::once_flag once;
    // Threads arriving together wait until the registration has finished, so the name is not
    // returned before it can be used.
    std::call_once(once, registerVfs);
    return kName;
}

} // namespace cardimages
