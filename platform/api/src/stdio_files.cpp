// File and directory streams on device paths, behind the standard names the program calls.
//
// Streams do not buffer: each fread and fwrite is one request to the file's session, so the count an
// fwrite returns is the count that reached the file (a full SD card or the FAT32 size limit shows at the
// fwrite that hit it, not later at fclose), and bulk transfers move straight between the caller's buffer
// and the file. A stream open for appending keeps the file's end itself: it asks the file's size when it
// is opened and whenever a write of another stream of this program to that file may have moved the end,
// else each write goes at the end its own writes left, one request per write.
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <limits>
#include <set>
#include <string>

#include "fs_dev_internal.h"
#include "hzn/debug.h"
#include "hzn/fs.h"
#include "hzn/result.h"
#include "hzn/stdio_functions.h"

namespace {

struct Stream {
    FsFile file{};
    FsFileSystem* fs = nullptr; ///< the file system and path the file was opened at, to tell which streams
    std::string path;           ///< share a file
    u64 pos = 0;
    u64 end = 0;           ///< append streams: the file's end, when `endKnown`
    bool endKnown = false; ///< false until asked, and after anything that may have moved the end unseen
    bool readable = false, writable = false, append = false;
    bool eof = false, error = false;
};

struct DirStream {
    FsDir dir{};
    std::array<FsDirectoryEntry, 8> batch{};
    u64 count = 0, next = 0, index = 0;
    union {
        struct dirent entry;
        char room[sizeof(struct dirent) + FS_MAX_PATH];
    } out{};
};

std::set<Stream*> g_streams;
std::set<DirStream*> g_dirs;

Stream* streamOf(FILE* f) {
    auto* s = reinterpret_cast<Stream*>(f);
    return g_streams.count(s) ? s : nullptr;
}

DirStream* dirOf(DIR* d) {
    auto* s = reinterpret_cast<DirStream*>(d);
    return g_dirs.count(s) ? s : nullptr;
}

struct Mode {
    char kind = 0; // 'r', 'w' or 'a'
    bool plus = false;
    bool exclusive = false;
};

/// Parses an fopen mode as glibc does: "r", "w" or "a", then any of "+", "b", "x", "t", "e", "m", "c".
bool parseMode(const char* text, Mode& m) {
    if (!text || (text[0] != 'r' && text[0] != 'w' && text[0] != 'a')) {
        return false;
    }
    m.kind = text[0];
    for (const char* p = text + 1; *p && *p != ','; ++p) {
        if (*p == '+') {
            m.plus = true;
        } else if (*p == 'x') {
            m.exclusive = true;
        }
    }
    return true;
}

/// After `writer` wrote to or resized its file: every other append stream on that file asks its end again.
void endMayHaveMoved(const Stream* writer) {
    for (Stream* other : g_streams) {
        if (other != writer && other->append && other->fs == writer->fs && other->path == writer->path) {
            other->endKnown = false;
        }
    }
}

int fail(Result rc) {
    errno = hzn::api::errnoFromResult(rc);
    return -1;
}

/// Runs a file-system request that takes only a path (a device path, resolved here); 0 or -1 with errno.
int onPath(const char* path, Result (*request)(FsFileSystem*, const char*)) {
    std::string fsPath;
    FsFileSystem* fs = hzn::api::fsdevResolve(path, fsPath);
    if (!fs) {
        return -1;
    }
    if (Result rc = request(fs, fsPath.c_str())) {
        return fail(rc);
    }
    return 0;
}

} // namespace

extern "C" {

FILE* hzn_fopen(const char* path, const char* mode) {
    Mode m;
    if (!parseMode(mode, m)) {
        errno = EINVAL;
        return nullptr;
    }
    std::string fsPath;
    FsFileSystem* fs = hzn::api::fsdevResolve(path, fsPath);
    if (!fs) {
        return nullptr;
    }

    bool created = false;
    if (m.kind != 'r') {
        Result rc = fsFsCreateFile(fs, fsPath.c_str(), 0, 0);
        if (rc == 0) {
            created = true;
        } else if (rc != FSRESULT(FsError_PathAlreadyExists) || (m.kind == 'w' && m.exclusive)) {
            fail(rc);
            return nullptr;
        }
    }
    u32 openMode = 0;
    if (m.kind == 'r' || m.plus) {
        openMode |= FsOpenMode_Read;
    }
    if (m.kind != 'r' || m.plus) {
        openMode |= FsOpenMode_Write | FsOpenMode_Append;
    }

    auto* s = new Stream;
    s->fs = fs;
    s->path = fsPath;
    s->readable = openMode & FsOpenMode_Read;
    s->writable = openMode & FsOpenMode_Write;
    s->append = m.kind == 'a';
    if (Result rc = fsFsOpenFile(fs, fsPath.c_str(), openMode, &s->file)) {
        delete s;
        fail(rc);
        return nullptr;
    }
    Result rc = 0;
    if (m.kind == 'w' && !created) {
        rc = fsFileSetSize(&s->file, 0);
    } else if (m.kind == 'a' && !m.plus) {
        rc = fsFileGetSize(&s->file, &s->pos);
        s->end = s->pos;
        s->endKnown = rc == 0;
    }
    if (rc) {
        fsFileClose(&s->file);
        delete s;
        fail(rc);
        return nullptr;
    }
    g_streams.insert(s);
    if (m.kind == 'w' && !created) {
        endMayHaveMoved(s);
    }
    return reinterpret_cast<FILE*>(s);
}

int hzn_fclose(FILE* f) {
    Stream* s = streamOf(f);
    if (!s) {
        errno = EBADF;
        return EOF;
    }
    int status = 0;
    if (s->writable && fsFileFlush(&s->file) != 0) {
        status = EOF;
    }
    fsFileClose(&s->file);
    g_streams.erase(s);
    delete s;
    return status;
}

namespace {

/// The stream of an fread or fwrite of `count` items of `size` bytes, open for that direction (`allowed`);
/// null when nothing is to move: no stream, no bytes, a byte count past size_t, or the wrong direction
/// (errno set and, on a stream, its error flag, for all but an empty transfer).
Stream* transferStream(FILE* f, size_t size, size_t count, bool Stream::*allowed) {
    Stream* s = streamOf(f);
    if (!s) {
        errno = EBADF;
        return nullptr;
    }
    if (size == 0 || count == 0) {
        return nullptr;
    }
    if (count > std::numeric_limits<size_t>::max() / size) {
        s->error = true;
        errno = EOVERFLOW;
        return nullptr;
    }
    if (!(s->*allowed)) {
        s->error = true;
        errno = EBADF;
        return nullptr;
    }
    return s;
}

} // namespace

size_t hzn_fread(void* buf, size_t size, size_t count, FILE* f) {
    Stream* s = transferStream(f, size, count, &Stream::readable);
    // The end, once met, stays met until a seek, as with the standard streams: the fread that ends a copy
    // loop asks the file nothing.
    if (!s || s->eof) {
        return 0;
    }
    size_t total = size * count, done = 0;
    while (done < total) {
        u64 got = 0;
        if (Result rc = fsFileRead(&s->file, s->pos, static_cast<u8*>(buf) + done, total - done, &got)) {
            s->error = true;
            fail(rc);
            break;
        }
        if (got == 0) {
            s->eof = true;
            break;
        }
        s->pos += got;
        done += got;
    }
    return done / size;
}

size_t hzn_fwrite(const void* buf, size_t size, size_t count, FILE* f) {
    Stream* s = transferStream(f, size, count, &Stream::writable);
    if (!s) {
        return 0;
    }
    u64 off = s->pos;
    if (s->append) {
        if (!s->endKnown) {
            if (Result rc = fsFileGetSize(&s->file, &s->end)) {
                s->error = true;
                fail(rc);
                return 0;
            }
            s->endKnown = true;
        }
        off = s->end;
    }
    u64 written = 0;
    Result rc = fsFileWrite(&s->file, off, buf, size * count, &written);
    s->pos = off + written;
    s->end = s->pos;
    endMayHaveMoved(s);
    if (rc) {
        // What a failed write left at the end is the file's to say: the next write asks.
        s->endKnown = false;
        s->error = true;
        fail(rc);
    }
    return written / size;
}

int hzn_fseek(FILE* f, long offset, int whence) {
    Stream* s = streamOf(f);
    if (!s) {
        errno = EBADF;
        return -1;
    }
    s64 base;
    if (whence == SEEK_SET) {
        base = 0;
    } else if (whence == SEEK_CUR) {
        base = static_cast<s64>(s->pos);
    } else if (whence == SEEK_END) {
        u64 size;
        if (Result rc = fsFileGetSize(&s->file, &size)) {
            return fail(rc);
        }
        base = static_cast<s64>(size);
    } else {
        errno = EINVAL;
        return -1;
    }
    s64 target;
    if (__builtin_add_overflow(base, static_cast<s64>(offset), &target) || target < 0) {
        errno = EINVAL;
        return -1;
    }
    s->pos = static_cast<u64>(target);
    s->eof = false;
    return 0;
}

long hzn_ftell(FILE* f) {
    Stream* s = streamOf(f);
    if (!s) {
        errno = EBADF;
        return -1;
    }
    return static_cast<long>(s->pos);
}

int hzn_feof(FILE* f) {
    Stream* s = streamOf(f);
    return s && s->eof;
}

int hzn_ferror(FILE* f) {
    Stream* s = streamOf(f);
    return s && s->error;
}

int hzn_fflush(FILE* f) {
    if (!f || f == stdout || f == stderr) {
        return 0;
    }
    Stream* s = streamOf(f);
    if (!s) {
        errno = EBADF;
        return EOF;
    }
    if (s->writable) {
        if (Result rc = fsFileFlush(&s->file)) {
            s->error = true;
            fail(rc);
            return EOF;
        }
    }
    return 0;
}

DIR* hzn_opendir(const char* path) {
    std::string fsPath;
    FsFileSystem* fs = hzn::api::fsdevResolve(path, fsPath);
    if (!fs) {
        return nullptr;
    }
    auto* d = new DirStream;
    if (Result rc = fsFsOpenDirectory(fs, fsPath.c_str(), FsDirOpenMode_ReadDirs | FsDirOpenMode_ReadFiles,
                                      &d->dir)) {
        delete d;
        fail(rc);
        return nullptr;
    }
    g_dirs.insert(d);
    return reinterpret_cast<DIR*>(d);
}

struct dirent* hzn_readdir(DIR* dir) {
    DirStream* d = dirOf(dir);
    if (!d) {
        return nullptr;
    }
    if (d->next == d->count) {
        u64 got = 0;
        if (Result rc = fsDirRead(&d->dir, &got, d->batch.size(), d->batch.data())) {
            fail(rc);
            return nullptr;
        }
        d->count = got;
        d->next = 0;
        if (got == 0) {
            return nullptr;
        }
    }
    const FsDirectoryEntry& e = d->batch[d->next++];
    size_t len = strnlen(e.name, sizeof e.name - 1);
    // Names may be longer than d_name: the entry is followed by room for the longest name an entry holds.
    d->out = {};
    d->out.entry.d_ino = ++d->index;
    d->out.entry.d_type = e.type == FsDirEntryType_Dir ? DT_DIR : DT_REG;
    d->out.entry.d_reclen = sizeof(struct dirent);
    char* name = d->out.room + offsetof(struct dirent, d_name);
    std::memcpy(name, e.name, len);
    name[len] = '\0';
    return &d->out.entry;
}

int hzn_closedir(DIR* dir) {
    if (!dir) {
        return 0;
    }
    DirStream* d = dirOf(dir);
    if (!d) {
        errno = EBADF;
        return -1;
    }
    fsDirClose(&d->dir);
    g_dirs.erase(d);
    delete d;
    return 0;
}

int hzn_mkdir(const char* path, mode_t) {
    return onPath(path, fsFsCreateDirectory);
}

int hzn_remove(const char* path) {
    return onPath(path, fsFsDeleteFile);
}

size_t hzn_open_stream_count(void) {
    return g_streams.size() + g_dirs.size();
}

} // extern "C"
