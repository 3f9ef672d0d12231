#include "images/check/check_cache.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <sqlite3.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "cli/quote.h"
#include "images/check/cache_vfs.h"
#include "images/reading/image_io.h"

namespace cardimages {

namespace {

// What marks a database as a cache of ours: its application id ("CDvc"), its schema version, and the row
// naming the application in its table of facts. Schema 1 had no member column: a cache of it is brought to
// schema 2 when opened (its verdicts kept, each of a file, member '').
constexpr std::int64_t kApplicationId = 0x43447663;
constexpr std::int64_t kSchemaVersion = 2;
constexpr std::int64_t kFirstSchema = 1;
constexpr const char* kApplicationName = "carddump check cache";

constexpr const char* kCreateSchema =
    "CREATE TABLE cache_info(name TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL) WITHOUT ROWID;"
    "INSERT INTO cache_info VALUES('application', 'carddump check cache'), ('schema', '2');"
    // One verdict per first part, member of an archive ('' for a file) and version of the checks; `parts`
    // holds the identity of every part. (A table with row ids keeps a verdict of a few KiB within one page,
    // where one without would spill it.)
    "CREATE TABLE verdicts(checks_version INTEGER NOT NULL, dev INTEGER NOT NULL, ino INTEGER NOT NULL,"
    " parts TEXT NOT NULL, record TEXT NOT NULL, checked_at INTEGER NOT NULL, checksum INTEGER NOT NULL,"
    " member TEXT NOT NULL DEFAULT '');"
    "CREATE UNIQUE INDEX verdicts_key ON verdicts(checks_version, dev, ino, member);"
    "PRAGMA application_id = 1128560227;"
    "PRAGMA user_version = 2;";
static_assert(kApplicationId == 1128560227 && kSchemaVersion == 2, "kCreateSchema writes these");

/// Brings a cache of schema 1 to schema 2.
constexpr const char* kMigrateSchema =
    "ALTER TABLE verdicts ADD COLUMN member TEXT NOT NULL DEFAULT '';"
    "DROP INDEX verdicts_key;"
    "CREATE UNIQUE INDEX verdicts_key ON verdicts(checks_version, dev, ino, member);"
    "UPDATE cache_info SET value = '2' WHERE name = 'schema';"
    "PRAGMA user_version = 2;";

/// The tables and indexes of the schema: a database holding anything else is not ours.
const std::set<std::string> kTables = {"cache_info", "verdicts", "verdicts_key"};

constexpr const char* kFind =
    "SELECT record, checked_at, checksum FROM verdicts WHERE checks_version = ?1 AND dev = ?2 AND ino = ?3"
    " AND parts = ?4 AND member = ?8";
constexpr const char* kStore = "INSERT OR REPLACE INTO verdicts(checks_version, dev, ino, parts, record,"
                               " checked_at, checksum, member) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

/// The integer columns hold 64-bit patterns: device and inode numbers are unsigned.
std::int64_t asColumn(std::uint64_t v) {
    return static_cast<std::int64_t>(v);
}

std::int64_t nanoseconds(const struct timespec& t) {
    const __int128 ns = __int128(t.tv_sec) * 1000000000 + t.tv_nsec;
    return std::int64_t(std::clamp<__int128>(ns, std::numeric_limits<std::int64_t>::min(),
                                             std::numeric_limits<std::int64_t>::max()));
}

/// Every part's identity in order, as text: "dev ino size mtime ctime" per part, parts separated by ';'; for
/// a member of an archive, a line end and its name follow (which the row's checksum then covers).
std::string partsKey(std::span<const PartIdentity> parts, std::string_view member) {
    std::string key;
    for (const PartIdentity& p : parts) {
        if (!key.empty()) {
            key += ';';
        }
        key += std::to_string(p.dev) + ' ' + std::to_string(p.ino) + ' ' + std::to_string(p.size) + ' ' +
               std::to_string(p.mtimeNs) + ' ' + std::to_string(p.ctimeNs);
    }
    if (!member.empty()) {
        key += '\n';
        key += member;
    }
    return key;
}

void appendLe(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++) {
        out += char((v >> (8 * i)) & 0xff);
    }
}

/// The CRC32 of everything a row says, so that a row whose bytes changed is never taken for a verdict.
std::int64_t rowChecksum(std::uint32_t version, const std::string& key, std::string_view record,
                         std::int64_t checkedAt) {
    std::string head;
    appendLe(head, version, 4);
    appendLe(head, std::uint64_t(checkedAt), 8);
    appendLe(head, key.size(), 8);
    std::uint32_t crc = libdeflate_crc32(0, head.data(), head.size());
    crc = libdeflate_crc32(crc, key.data(), key.size());
    crc = libdeflate_crc32(crc, record.data(), record.size());
    return std::int64_t(crc);
}

/// Why a call failed, in the cache's terms.
std::string reason(sqlite3* db, int rc) {
    // The connection's last message may be of a later call that succeeded ("not an error").
    const std::string said =
        db != nullptr && sqlite3_errcode(db) == rc ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    const int sys = db != nullptr ? sqlite3_system_errno(db) : 0;
    const std::string sysText = sys != 0 ? std::string(": ") + std::strerror(sys) : "";
    switch (rc & 0xff) {
    case SQLITE_NOTADB:
        return "not an SQLite database";
    case SQLITE_CORRUPT:
    case SQLITE_TOOBIG:
        return "corrupt (" + said + ")";
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return "locked by another process for more than " +
               std::to_string(CheckCache::kBusyTimeoutMs / 1000) + " s";
    case SQLITE_READONLY:
        return "cannot be written (" + said + ")";
    case SQLITE_CANTOPEN:
        return "cannot be opened" + (sysText.empty() ? " (" + said + ")" : sysText);
    case SQLITE_IOERR:
        return "input/output error" + sysText;
    case SQLITE_FULL:
        return "the disk is full";
    default:
        return said;
    }
}

/// Runs statements of this file's own constant text.
int exec(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

/// The first column of each row of the constant query `sql`, as text.
int queryColumn(sqlite3* db, const char* sql, std::vector<std::string>& out) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> st(raw, &sqlite3_finalize);
    if (rc != SQLITE_OK) {
        return rc;
    }
    out.clear();
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(st.get(), 0);
        out.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "",
                         size_t(sqlite3_column_bytes(st.get(), 0)));
    }
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

/// What the database holds before it is taken for a cache.
struct Contents {
    std::int64_t applicationId = 0, schemaVersion = 0;
    std::set<std::string> tables; ///< Every object of the schema (tables, indexes, views, triggers).
    bool empty() const { return applicationId == 0 && schemaVersion == 0 && tables.empty(); }
};

/// Reads what the database holds, within the transaction the caller began.
int readContentsIn(sqlite3* db, Contents& c) {
    std::vector<std::string> rows;
    int rc = queryColumn(db, "PRAGMA application_id", rows);
    if (rc != SQLITE_OK) {
        return rc;
    }
    c.applicationId = rows.empty() ? 0 : std::stoll(rows[0]);
    if ((rc = queryColumn(db, "PRAGMA user_version", rows)) != SQLITE_OK) {
        return rc;
    }
    c.schemaVersion = rows.empty() ? 0 : std::stoll(rows[0]);
    if ((rc = queryColumn(db, "SELECT name FROM sqlite_schema", rows)) != SQLITE_OK) {
        return rc;
    }
    c.tables = std::set<std::string>(rows.begin(), rows.end());
    return SQLITE_OK;
}

/// Runs `body` in a transaction begun by `begin`, committed when the body succeeds and rolled back
/// otherwise.
template <class Body> int inTransaction(sqlite3* db, const char* begin, Body body) {
    int rc = exec(db, begin);
    if (rc != SQLITE_OK) {
        return rc;
    }
    if ((rc = body()) == SQLITE_OK) {
        rc = exec(db, "COMMIT");
    }
    if (rc != SQLITE_OK) {
        exec(db, "ROLLBACK");
    }
    return rc;
}

/// Writes the schema into an empty database (a new cache's temporary file), in one transaction.
int makeSchema(sqlite3* db) {
    Contents c;
    return inTransaction(db, "BEGIN IMMEDIATE", [&] {
        int r = readContentsIn(db, c);
        return r == SQLITE_OK && c.empty() ? exec(db, kCreateSchema) : r == SQLITE_OK ? SQLITE_CORRUPT : r;
    });
}

/// A cache of ours keeps to the write-ahead journal, which lets processes read while another writes.
int useWal(sqlite3* db) {
    std::vector<std::string> mode;
    int rc = queryColumn(db, "PRAGMA journal_mode", mode);
    if (rc == SQLITE_OK && (mode.size() != 1 || mode[0] != "wal")) {
        rc = queryColumn(db, "PRAGMA journal_mode = WAL", mode);
    }
    return rc;
}

/// `path` as SQLite takes it for a file name: it reads a name beginning with "file:" as a URI and
/// ":memory:" as no file at all, so a relative name goes to it as "./NAME", which always names the file.
std::string fileName(const std::string& path) {
    return path[0] == '/' ? path : "./" + path;
}

/// `path` as an SQLite URI file name: every byte but letters, digits, '/', '-', '.', '_' and '~' escaped.
std::string uriName(const std::string& path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out = "file:";
    for (const char ch : fileName(path)) {
        const std::uint8_t c = std::uint8_t(ch);
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

/// Opens `name` (as SQLite takes it) with `flags`, never through a symbolic link, with the settings every
/// connection of ours has.
int openDb(const std::string& name, int flags, sqlite3*& out) {
    out = nullptr;
    const int rc = sqlite3_open_v2(name.c_str(), &out, flags | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                                   cacheVfsName());
    if (out != nullptr) {
        sqlite3_extended_result_codes(out, 1);
        sqlite3_busy_timeout(out, CheckCache::kBusyTimeoutMs);
        // Closing a database not known for ours must not write to it (a checkpoint of its journal), and
        // nothing its schema names (triggers, views) runs functions of ours.
        sqlite3_db_config(out, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        sqlite3_db_config(out, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
        sqlite3_db_config(out, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
        // A row of a hostile database cannot make a read take unbounded memory.
        sqlite3_limit(out, SQLITE_LIMIT_LENGTH, int(CheckCache::kMaxRecordBytes + (1u << 20)));
    }
    return rc;
}

/// Why the database, holding `c`, is not a cache this program may use; "" when it is one.
std::string refusal(const Contents& c, sqlite3* db) {
    if (c.applicationId != kApplicationId) {
        return "not a cache of carddump (another program's database)";
    }
    if (c.schemaVersion != kSchemaVersion && c.schemaVersion != kFirstSchema) {
        return "a cache of another carddump version (schema " + std::to_string(c.schemaVersion) +
               ", this one reads " + std::to_string(kSchemaVersion) + ")";
    }
    std::vector<std::string> app;
    if (c.tables != kTables ||
        queryColumn(db, "SELECT value FROM cache_info WHERE name = 'application'", app) != SQLITE_OK ||
        app.size() != 1 || app[0] != kApplicationName) {
        return "not a cache of carddump (its tables)";
    }
    return "";
}

std::uint64_t bigEndian(const std::uint8_t* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; i++) {
        v = v << 8 | p[i];
    }
    return v;
}

/// Why the database at `path`, of `size` bytes, was found corrupt (`said`): that it is truncated when its
/// own header says it is longer.
std::string corruption(const std::string& path, std::uint64_t size, const std::string& said) {
    static constexpr char kMagic[] = "SQLite format 3";
    std::uint8_t head[100] = {};
    io::UniqueFd fd;
    std::uint64_t got = 0;
    if (io::openAt(AT_FDCWD, path, O_RDONLY | O_NOFOLLOW, fd) != 0 || io::read(fd.get(), 0, head, got) != 0) {
        got = 0;
    }
    if (fd.get() >= 0) {
        io::close(fd);
    }
    if (got < sizeof kMagic || std::memcmp(head, kMagic, sizeof kMagic) != 0) {
        return said;
    }
    if (got < sizeof head) {
        return "corrupt: truncated (" + std::to_string(size) + " bytes, less than a database header)";
    }
    // The page count is valid while the counter it was written with matches the change counter.
    const std::uint64_t pageSize = bigEndian(head + 16, 2) == 1 ? 65536 : bigEndian(head + 16, 2);
    const std::uint64_t pages = bigEndian(head + 28, 4);
    if (bigEndian(head + 92, 4) == bigEndian(head + 24, 4) && size < pages * pageSize) {
        return "corrupt: truncated (" + std::to_string(size) + " bytes of the " +
               std::to_string(pages * pageSize) + " its header gives)";
    }
    return said;
}

/// Whether the file at `path` (an existing, non-empty regular file of `size` bytes) is a cache of ours:
/// "" when it is, else why not. Nothing is written to it or beside it, not even a journal: it is read as
/// a file no process changes.
std::string validate(const std::string& path, std::uint64_t size) {
    sqlite3* raw = nullptr;
    int rc = openDb(uriName(path) + "?immutable=1", SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, raw);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> db(raw, &sqlite3_close_v2);
    Contents c;
    if (rc == SQLITE_OK) {
        rc = inTransaction(db.get(), "BEGIN", [&] { return readContentsIn(db.get(), c); });
    }
    if (rc != SQLITE_OK) {
        const std::string why = reason(db.get(), rc);
        return (rc & 0xff) == SQLITE_CORRUPT ? corruption(path, size, why) : why;
    }
    return refusal(c, db.get());
}

/// Makes a new cache at `path`, where no file is: complete in a temporary file beside it, then linked to
/// its name only if that is still free, so that no process ever finds half a cache there. False and why
/// when it cannot; true also when another process made one there first.
bool createCache(const std::string& path, std::string& why) {
    // Made as SQLite makes a database (0644 less the umask), under a name no other process takes.
    static std::atomic<unsigned> made{0};
    std::string temp;
    io::UniqueFd fd;
    int e = EEXIST;
    for (int attempt = 0; e == EEXIST && attempt < 100; attempt++) {
        temp = path + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(made++);
        e = io::openAt(AT_FDCWD, temp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, fd, 0644);
    }
    if (e != 0) {
        why = std::string("cannot be created: ") + std::strerror(e);
        return false;
    }
    // Removed whichever way this returns (linked to its name by then, or never to be), with the journal a
    // failed commit leaves beside it.
    const struct Remove {
        const std::string& name;
        ~Remove() {
            for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
                io::unlinkAt(AT_FDCWD, name + suffix);
            }
        }
    } remove{temp};
    if ((e = io::close(fd)) != 0) {
        why = std::string("cannot be created: ") + std::strerror(e);
        return false;
    }
    {
        sqlite3* raw = nullptr;
        int rc = openDb(fileName(temp), SQLITE_OPEN_READWRITE, raw);
        std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> db(raw, &sqlite3_close_v2);
        if (rc == SQLITE_OK && (rc = makeSchema(db.get())) == SQLITE_OK) {
            rc = useWal(db.get());
        }
        if (rc != SQLITE_OK) {
            why = "cannot be created: " + reason(db.get(), rc);
            return false;
        }
        // Closing it writes its journal into the file and removes the journal.
        sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
    }
    // A file system without hard links may still rename without replacing.
    if (e = io::link(AT_FDCWD, temp, AT_FDCWD, path, 0); e == 0 || e == EEXIST) {
        return true;
    }
    if (e = io::renameNoReplace(AT_FDCWD, temp, path); e == 0 || e == EEXIST) {
        return true;
    }
    why = std::string("cannot be created: ") + std::strerror(e);
    return false;
}

/// Resets a statement and its parameters whichever way a call leaves.
struct ResetOnExit {
    sqlite3_stmt* st;
    ~ResetOnExit() {
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
    }
};

/// Binds the key columns: the version, the first part's file, every part's identity, the member.
void bindKey(sqlite3_stmt* st, std::uint32_t version, std::span<const PartIdentity> parts,
             const std::string& key, std::string_view member) {
    sqlite3_bind_int64(st, 1, version);
    sqlite3_bind_int64(st, 2, asColumn(parts[0].dev));
    sqlite3_bind_int64(st, 3, asColumn(parts[0].ino));
    sqlite3_bind_text(st, 4, key.data(), int(key.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 8, member.empty() ? "" : member.data(), int(member.size()), SQLITE_STATIC);
}

/// Brings the cache to this schema when it is of the first, within a transaction of its own (another
/// process may have done it already).
int migrate(sqlite3* db) {
    Contents c;
    return inTransaction(db, "BEGIN IMMEDIATE", [&] {
        int r = readContentsIn(db, c);
        return r != SQLITE_OK || c.schemaVersion != kFirstSchema ? r : exec(db, kMigrateSchema);
    });
}

} // namespace

PartIdentity identityOf(const struct stat& st) {
    return {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::uint64_t(st.st_size),
            nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

void CheckCache::CloseDb::operator()(sqlite3* db) const {
    sqlite3_close_v2(db);
}

void CheckCache::FinalizeStmt::operator()(sqlite3_stmt* st) const {
    sqlite3_finalize(st);
}

std::unique_ptr<CheckCache> CheckCache::open(const std::string& path, std::uint32_t checksVersion,
                                             std::string& warning) {
    const auto fail = [&](const std::string& why) {
        warning = "cache " + cli::printable(path) + ": " + cli::printable(why) + "; checking without it";
        return nullptr;
    };
    if (path.empty()) {
        return fail("no file name");
    }
    // A cache is made only where no file is; an existing file is used only when it is a regular file (a
    // directory cannot be one, and a FIFO or a device would hang or answer reads forever), not reached
    // through a symbolic link, not empty, and a cache of ours, which is told before anything is written.
    struct stat st;
    if (int e = io::statAt(AT_FDCWD, path, st, false); e != 0) {
        if (e != ENOENT) {
            return fail(std::strerror(e));
        }
        std::string why;
        if (!createCache(path, why)) {
            return fail(why);
        }
        if ((e = io::statAt(AT_FDCWD, path, st, false)) != 0) {
            return fail(std::strerror(e));
        }
    }
    if (S_ISLNK(st.st_mode)) {
        return fail("a symbolic link, not a cache file (a cache is never used through one)");
    }
    if (S_ISDIR(st.st_mode)) {
        return fail("a directory, not a cache file");
    }
    if (!S_ISREG(st.st_mode)) {
        return fail("not a regular file");
    }
    if (st.st_size == 0) {
        return fail("an empty file, not a cache of carddump");
    }
    if (const std::string why = validate(path, std::uint64_t(st.st_size)); !why.empty()) {
        return fail(why);
    }
    sqlite3* raw = nullptr;
    int rc = openDb(fileName(path), SQLITE_OPEN_READWRITE, raw);
    Db db(raw);
    if (rc != SQLITE_OK) {
        return fail(reason(db.get(), rc));
    }
    if (sqlite3_db_readonly(db.get(), "main") == 1) {
        return fail("cannot be written (read-only)");
    }

    // Processes turning a cache to the write-ahead journal at once can find the lock taken in a way that
    // waiting on it would not end: the attempt is made again until the busy timeout.
    Contents contents;
    const auto start = std::chrono::steady_clock::now();
    const auto take = [&] {
        int r = inTransaction(db.get(), "BEGIN", [&] { return readContentsIn(db.get(), contents); });
        if (r == SQLITE_OK && refusal(contents, db.get()).empty()) {
            r = useWal(db.get());
        }
        return r;
    };
    while ((rc = take()) != SQLITE_OK && (rc & 0xff) == SQLITE_BUSY &&
           std::chrono::steady_clock::now() - start < std::chrono::milliseconds(kBusyTimeoutMs)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (rc != SQLITE_OK) {
        return fail(reason(db.get(), rc));
    }
    // Changed between the two looks: refused all the same.
    if (const std::string why = refusal(contents, db.get()); !why.empty()) {
        return fail(why);
    }
    if (contents.schemaVersion == kFirstSchema && (rc = migrate(db.get())) != SQLITE_OK) {
        return fail(reason(db.get(), rc));
    }
    // A cache's structure is checked once, when opened; the checksums of the rows guard what is read.
    std::vector<std::string> check;
    if ((rc = queryColumn(db.get(), "PRAGMA quick_check", check)) != SQLITE_OK) {
        return fail((rc & 0xff) == SQLITE_CORRUPT
                        ? corruption(path, std::uint64_t(st.st_size), reason(db.get(), rc))
                        : reason(db.get(), rc));
    }
    if (check.size() != 1 || check[0] != "ok") {
        return fail(corruption(path, std::uint64_t(st.st_size),
                               "corrupt (" + (check.empty() ? std::string("no answer") : check[0]) + ")"));
    }
    // Commits need not wait for the disk: a verdict lost to a power cut is only checked again.
    if ((rc = exec(db.get(), "PRAGMA synchronous = NORMAL")) != SQLITE_OK) {
        return fail(reason(db.get(), rc));
    }
    sqlite3_stmt* find = nullptr;
    sqlite3_stmt* store = nullptr;
    rc = sqlite3_prepare_v3(db.get(), kFind, -1, SQLITE_PREPARE_PERSISTENT, &find, nullptr);
    Stmt findStmt(find);
    if (rc == SQLITE_OK) {
        rc = sqlite3_prepare_v3(db.get(), kStore, -1, SQLITE_PREPARE_PERSISTENT, &store, nullptr);
    }
    Stmt storeStmt(store);
    if (rc != SQLITE_OK) {
        return fail(reason(db.get(), rc));
    }
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
    return std::unique_ptr<CheckCache>(
        new CheckCache(path, checksVersion, std::move(db), std::move(findStmt), std::move(storeStmt)));
}

CheckCache::~CheckCache() = default;

void CheckCache::disable(const char* what, int rc, std::string& warning) {
    warning = "cache " + cli::printable(path_) + ": cannot " + what + ": " +
              cli::printable(reason(db_.get(), rc)) + "; the rest is checked without it";
    disabled_ = true;
}

std::optional<CachedRecord> CheckCache::find(std::span<const PartIdentity> parts, std::string& warning,
                                             std::string_view member) {
    std::lock_guard lock(mutex_);
    if (disabled_ || parts.empty()) {
        return std::nullopt;
    }
    const std::string key = partsKey(parts, member);
    sqlite3_stmt* st = find_.get();
    ResetOnExit reset{st};
    bindKey(st, version_, parts, key, member);
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) {
        return std::nullopt;
    }
    if (rc != SQLITE_ROW) {
        disable("read a verdict", rc, warning);
        return std::nullopt;
    }
    const unsigned char* text = sqlite3_column_text(st, 0);
    CachedRecord found;
    found.record.assign(text != nullptr ? reinterpret_cast<const char*>(text) : "",
                        size_t(sqlite3_column_bytes(st, 0)));
    found.checkedAt = sqlite3_column_int64(st, 1);
    if (sqlite3_column_int64(st, 2) != rowChecksum(version_, key, found.record, found.checkedAt)) {
        warning = "cache " + cli::printable(path_) +
                  ": corrupt (a verdict's checksum does not match); the rest is checked without it";
        disabled_ = true;
        return std::nullopt;
    }
    return found;
}

bool CheckCache::store(std::span<const PartIdentity> parts, std::string_view record, std::int64_t checkedAt,
                       std::string& warning, std::string_view member) {
    std::lock_guard lock(mutex_);
    if (disabled_ || parts.empty()) {
        return false;
    }
    if (record.size() > kMaxRecordBytes) {
        warning = "cache " + cli::printable(path_) + ": a verdict of " + std::to_string(record.size()) +
                  " bytes is not kept (at most " + std::to_string(kMaxRecordBytes) + ")";
        return false;
    }
    const std::string key = partsKey(parts, member);
    sqlite3_stmt* st = store_.get();
    ResetOnExit reset{st};
    bindKey(st, version_, parts, key, member);
    // An empty view may have no data pointer, which would bind NULL.
    sqlite3_bind_text(st, 5, record.empty() ? "" : record.data(), int(record.size()), SQLITE_STATIC);
    sqlite3_bind_int64(st, 6, checkedAt);
    sqlite3_bind_int64(st, 7, rowChecksum(version_, key, record, checkedAt));
    // One statement outside a transaction is a transaction of its own.
    const int rc = sqlite3_step(st);
    if (rc != SQLITE_DONE) {
        disable("keep a verdict", rc, warning);
        return false;
    }
    return true;
}

} // namespace cardimages
