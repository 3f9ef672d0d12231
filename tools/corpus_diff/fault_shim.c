// Preloaded into a carddump run (LD_PRELOAD) by tools/corpus_diff/run: makes the Nth call of one kind of
// host file call fail with an errno value, without making it. CORPUS_FAULT=KIND:N[:ERRNO] (ERRNO 5, EIO,
// by default); KIND is open, stat, statfs, read, write, sync, truncate, link, rename, unlink, close or
// copy. Calls are counted from the start of the process, on every thread; a close that "fails" still
// closes, as Linux's does. With CORPUS_COUNT=FILE the number of calls of each kind is written to FILE at
// exit. Without either variable every call goes through unchanged.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <sys/types.h>
#include <unistd.h>

// In the order of the enum below, which indexes it; a new kind goes at the same place in both,
// before kKinds.
static const char* const kinds[] = {"open", "stat",   "read",   "write", "sync", "truncate",
                                    "link", "rename", "unlink", "close", "copy", "statfs"};
enum {
    kOpen,
    kStat,
    kRead,
    kWrite,
    kSync,
    kTruncate,
    kLink,
    kRename,
    kUnlink,
    kClose,
    kCopy,
    kStatfs,
    kKinds
};
// Calls made so far of each kind. Atomic because any thread may make them.
static atomic_long seen[kKinds];
static int failing = -1; // the kind to fail, or -1
// The number of the call to fail, counted from 1; 0 matches none.
static long target;
static int error = EIO;

static int kindIndex(const char* k, size_t n) {
    for (int i = 0; i < kKinds; i++) {
        // The length is compared too, so that "stat" does not match "statfs", nor "link" a longer
        // name. An unknown kind gives -1, and then nothing fails.
        if (strlen(kinds[i]) == n && strncmp(kinds[i], k, n) == 0) {
            return i;
        }
    }
    return -1;
}

// Reads the plan as the library is loaded. "write:3:28" sets target to 3, error to 28 and failing
// to kWrite; "write:3" leaves error at EIO. Without a colon there is no plan, and calls are only
// counted.
__attribute__((constructor)) static void setUp(void) {
    const char* plan = getenv("CORPUS_FAULT");
    const char* colon = plan ? strchr(plan, ':') : NULL;
    if (!colon) {
        return;
    }
    char* end;
    target = strtol(colon + 1, &end, 10);
    if (*end == ':') {
        error = atoi(end + 1);
    }
    failing = kindIndex(plan, (size_t)(colon - plan));
}

// CORPUS_COUNT's file: a line "KIND N" per kind.
__attribute__((destructor)) static void tearDown(void) {
    const char* file = getenv("CORPUS_COUNT");
    FILE* f = file ? fopen(file, "w") : NULL;
    if (!f) {
        return;
    }
    for (int i = 0; i < kKinds; i++) {
        fprintf(f, "%s %ld\n", kinds[i], atomic_load(&seen[i]));
    }
    fclose(f);
}

// Counts a call of kind `k`; true, with errno set, when it is the one to fail.
static int fails(int k) {
    // The atomic add gives each call its own number even when threads race, so exactly one call
    // can equal target. Those after it go through again, which lets a run show how the program
    // recovers from a single failure.
    const long n = atomic_fetch_add(&seen[k], 1) + 1;
    if (k != failing || n != target) {
        return 0;
    }
    errno = error;
    return 1;
}

// RTLD_NEXT finds the definition that comes after this library's, normally the C library's;
// calling the plain name would enter the wrapper again. The cast takes its type from the
// function's own declaration.
#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

// A caller passes a mode only when the flags may create a file, and reading an argument that was
// not passed is undefined. __O_TMPFILE has more than one bit, one shared with O_DIRECTORY, so all
// of them must be set: opening a plain directory gives 0.
static mode_t modeOf(int flags, va_list ap) {
    return (flags & O_CREAT) || (flags & __O_TMPFILE) == __O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

// A failed open never reaches the system, so O_CREAT makes no file and O_TRUNC empties none. The
// mode is handed on even when it is 0, as open ignores it unless it creates a file.
int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = modeOf(flags, ap);
    va_end(ap);
    return fails(kOpen) ? -1 : REAL(open)(path, flags, mode);
}
// The 64-bit names are wrapped as well, since which one a program calls depends on how it was
// built. All four opens share one count.
int open64(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = modeOf(flags, ap);
    va_end(ap);
    return fails(kOpen) ? -1 : REAL(open64)(path, flags, mode);
}
int openat(int dir, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = modeOf(flags, ap);
    va_end(ap);
    return fails(kOpen) ? -1 : REAL(openat)(dir, path, flags, mode);
}
int openat64(int dir, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = modeOf(flags, ap);
    va_end(ap);
    return fails(kOpen) ? -1 : REAL(openat64)(dir, path, flags, mode);
}

// Both kinds of stat add to one count, so N follows their order across the whole process; on a
// failure st is left as it was.
int fstat(int fd, struct stat* st) {
    return fails(kStat) ? -1 : REAL(fstat)(fd, st);
}
int fstatat(int dir, const char* path, struct stat* st, int flags) {
    return fails(kStat) ? -1 : REAL(fstatat)(dir, path, st, flags);
}

// The read family shares kRead: a read followed by a pread64 are calls 1 and 2. A failure leaves
// the buffer and the file position untouched.
ssize_t read(int fd, void* buf, size_t n) {
    return fails(kRead) ? -1 : REAL(read)(fd, buf, n);
}
ssize_t pread(int fd, void* buf, size_t n, off_t at) {
    return fails(kRead) ? -1 : REAL(pread)(fd, buf, n, at);
}
ssize_t pread64(int fd, void* buf, size_t n, off64_t at) {
    return fails(kRead) ? -1 : REAL(pread64)(fd, buf, n, at);
}
// A failed write puts no bytes in the file; a partly done write is not imitated.
ssize_t write(int fd, const void* buf, size_t n) {
    return fails(kWrite) ? -1 : REAL(write)(fd, buf, n);
}
ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
    return fails(kWrite) ? -1 : REAL(pwrite)(fd, buf, n, at);
}
ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t at) {
    return fails(kWrite) ? -1 : REAL(pwrite64)(fd, buf, n, at);
}
// One call counts once, however many buffers v lists.
ssize_t readv(int fd, const struct iovec* v, int n) {
    return fails(kRead) ? -1 : REAL(readv)(fd, v, n);
}
ssize_t preadv(int fd, const struct iovec* v, int n, off_t at) {
    return fails(kRead) ? -1 : REAL(preadv)(fd, v, n, at);
}
ssize_t preadv64(int fd, const struct iovec* v, int n, off64_t at) {
    return fails(kRead) ? -1 : REAL(preadv64)(fd, v, n, at);
}
ssize_t writev(int fd, const struct iovec* v, int n) {
    return fails(kWrite) ? -1 : REAL(writev)(fd, v, n);
}
ssize_t pwritev(int fd, const struct iovec* v, int n, off_t at) {
    return fails(kWrite) ? -1 : REAL(pwritev)(fd, v, n, at);
}
ssize_t pwritev64(int fd, const struct iovec* v, int n, off64_t at) {
    return fails(kWrite) ? -1 : REAL(pwritev64)(fd, v, n, at);
}
// Has a kind of its own, so that a plan for "stat" does not count these calls.
int fstatfs(int fd, struct statfs* st) {
    return fails(kStatfs) ? -1 : REAL(fstatfs)(fd, st);
}
// Counted with fsync and fdatasync, so it moves the N of a "sync" plan.
int sync_file_range(int fd, off64_t at, off64_t n, unsigned flags) {
    return fails(kSync) ? -1 : REAL(sync_file_range)(fd, at, n, flags);
}
int fsync(int fd) {
    return fails(kSync) ? -1 : REAL(fsync)(fd);
}
int fdatasync(int fd) {
    return fails(kSync) ? -1 : REAL(fdatasync)(fd);
}
// On a failure the file keeps its size, whether it is named by descriptor or by path.
int ftruncate(int fd, off_t size) {
    return fails(kTruncate) ? -1 : REAL(ftruncate)(fd, size);
}
int ftruncate64(int fd, off64_t size) {
    return fails(kTruncate) ? -1 : REAL(ftruncate64)(fd, size);
}
int truncate(const char* path, off_t size) {
    return fails(kTruncate) ? -1 : REAL(truncate)(path, size);
}
int link(const char* from, const char* to) {
    return fails(kLink) ? -1 : REAL(link)(from, to);
}
int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
    return fails(kLink) ? -1 : REAL(linkat)(fromDir, from, toDir, to, flags);
}
// A failed rename leaves both names as they were.
int rename(const char* from, const char* to) {
    return fails(kRename) ? -1 : REAL(rename)(from, to);
}
int renameat(int fromDir, const char* from, int toDir, const char* to) {
    return fails(kRename) ? -1 : REAL(renameat)(fromDir, from, toDir, to);
}
int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
    return fails(kRename) ? -1 : REAL(renameat2)(fromDir, from, toDir, to, flags);
}
int unlink(const char* path) {
    return fails(kUnlink) ? -1 : REAL(unlink)(path);
}
// Also counts the removal of directories, which unlinkat does with AT_REMOVEDIR.
int unlinkat(int dir, const char* path, int flags) {
    return fails(kUnlink) ? -1 : REAL(unlinkat)(dir, path, flags);
}
int close(int fd) {
    if (fails(kClose)) {
        REAL(close)(fd);
        // Set again because the real close may have changed errno since fails set it. Its own
        // result is dropped: the caller sees the planned error.
        errno = error;
        return -1;
    }
    return REAL(close)(fd);
}
// On a failure neither the offsets behind inAt and outAt nor the files' own positions move, so the
// caller can go on from the same place by other means.
ssize_t copy_file_range(int in, off64_t* inAt, int out, off64_t* outAt, size_t n, unsigned flags) {
    return fails(kCopy) ? -1 : REAL(copy_file_range)(in, inAt, out, outAt, n, flags);
}
