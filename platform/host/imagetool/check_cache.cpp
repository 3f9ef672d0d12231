#include "host/imagetool/check_cache.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "host/quote.h"

namespace hzn::host::imagetool {

namespace {

// What marks a database as a cache of ours: its application id ("CDvc"), its schema version, and the row
// naming the application in its table of facts.
constexpr s64 kApplicationId = 0x43447663;
constexpr s64 kSchemaVersion = 1;
constexpr const char* kApplicationName = "carddump check cache";

constexpr const char* kCreateSchema =
    "CREATE TABLE cache_info(name TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL) WITHOUT ROWID;"
    "INSERT INTO cache_info VALUES('application', 'carddump check cache'), ('schema', '1');"
    // One verdict per first part and version of the checks; `parts` holds the identity of every part. (A
    // table with row ids keeps a verdict of a few KiB within one page, where one without would spill it.)
    "CREATE TABLE verdicts(checks_version INTEGER NOT NULL, dev INTEGER NOT NULL, ino INTEGER NOT NULL,"
    " parts TEXT NOT NULL, record TEXT NOT NULL, checked_at INTEGER NOT NULL, checksum INTEGER NOT NULL);"
    "CREATE UNIQUE INDEX verdicts_key ON verdicts(checks_version, dev, ino);"
    "PRAGMA application_id = 1128560227;"
    "PRAGMA user_version = 1;";
static_assert(kApplicationId == 1128560227 && kSchemaVersion == 1, "kCreateSchema writes these");

/// The tables and indexes of the schema: a database holding anything else is not ours.
const std::set<std::string> kTables = {"cache_info", "verdicts", "verdicts_key"};

constexpr const char* kFind =
    "SELECT record, checked_at, checksum FROM verdicts WHERE checks_version = ?1 AND dev = ?2 AND ino = ?3"
    " AND parts = ?4";
constexpr const char* kStore = "INSERT OR REPLACE INTO verdicts(checks_version, dev, ino, parts, record,"
                               " checked_at, checksum) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)";

/// The integer columns hold 64-bit patterns: device and inode numbers are unsigned.
s64 asColumn(u64 v) {
    return static_cast<s64>(v);
}

s64 nanoseconds(const struct timespec& t) {
    const __int128 ns = __int128(t.tv_sec) * 1000000000 + t.tv_nsec;
    return s64(std::clamp<__int128>(ns, std::numeric_limits<s64>::min(), std::numeric_limits<s64>::max()));
}

/// Every part's identity in order, as text: "dev ino size mtime ctime" per part, parts separated by ';'.
std::string partsKey(std::span<const PartIdentity> parts) {
    std::string key;
    for (const PartIdentity& p : parts) {
        if (!key.empty()) {
            key += ';';
        }
        key += std::to_string(p.dev) + ' ' + std::to_string(p.ino) + ' ' + std::to_string(p.size) + ' ' +
               std::to_string(p.mtimeNs) + ' ' + std::to_string(p.ctimeNs);
    }
    return key;
}

void appendLe(std::string& out, u64 v, int bytes) {
    for (int i = 0; i < bytes; i++) {
        out += char((v >> (8 * i)) & 0xff);
    }
}

/// The CRC32 of everything a row says, so that a row whose bytes changed is never taken for a verdict.
s64 rowChecksum(u32 version, const std::string& key, std::string_view record, s64 checkedAt) {
    std::string head;
    appendLe(head, version, 4);
    appendLe(head, u64(checkedAt), 8);
    appendLe(head, key.size(), 8);
    u32 crc = libdeflate_crc32(0, head.data(), head.size());
    crc = libdeflate_crc32(crc, key.data(), key.size());
    crc = libdeflate_crc32(crc, record.data(), record.size());
    return s64(crc);
}

/// Why a call failed, in the cache's terms.
std::string reason(sqlite3* db, int rc) {
    const std::string said = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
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

/// Why a new cache could not be made at `path`: its directory's own reason first (SQLite's last system
/// error is that of a later attempt).
std::string cannotCreate(const std::string& path, sqlite3* db, int rc) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        return std::string("cannot be created: ") + std::strerror(errno);
    }
    return reason(db, rc);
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
    s64 applicationId = 0, schemaVersion = 0;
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

bool isOurs(const Contents& c) {
    return c.applicationId == kApplicationId && c.schemaVersion == kSchemaVersion;
}

/// Reads what the database holds in one snapshot; an empty one becomes a cache, in one transaction that
/// holds the write lock, unless another process made it one first. An existing cache of ours keeps to the
/// write-ahead journal, which lets processes read while another writes.
int takeDatabase(sqlite3* db, Contents& c) {
    int rc = inTransaction(db, "BEGIN", [&] { return readContentsIn(db, c); });
    if (rc == SQLITE_OK && c.empty()) {
        rc = inTransaction(db, "BEGIN IMMEDIATE", [&] {
            int r = readContentsIn(db, c);
            if (r == SQLITE_OK && c.empty()) {
                r = exec(db, kCreateSchema);
                c.applicationId = kApplicationId;
                c.schemaVersion = kSchemaVersion;
                c.tables = kTables;
            }
            return r;
        });
    }
    if (rc != SQLITE_OK || !isOurs(c)) {
        return rc;
    }
    std::vector<std::string> mode;
    if ((rc = queryColumn(db, "PRAGMA journal_mode", mode)) == SQLITE_OK &&
        (mode.size() != 1 || mode[0] != "wal")) {
        rc = queryColumn(db, "PRAGMA journal_mode = WAL", mode);
    }
    return rc;
}

/// Resets a statement and its parameters whichever way a call leaves.
struct ResetOnExit {
    sqlite3_stmt* st;
    ~ResetOnExit() {
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
    }
};

/// Binds the key columns: the version, the first part's file, every part's identity.
void bindKey(sqlite3_stmt* st, u32 version, std::span<const PartIdentity> parts, const std::string& key) {
    sqlite3_bind_int64(st, 1, version);
    sqlite3_bind_int64(st, 2, asColumn(parts[0].dev));
    sqlite3_bind_int64(st, 3, asColumn(parts[0].ino));
    sqlite3_bind_text(st, 4, key.data(), int(key.size()), SQLITE_STATIC);
}

} // namespace

PartIdentity identityOf(const struct stat& st) {
    return {u64(st.st_dev), u64(st.st_ino), u64(st.st_size), nanoseconds(st.st_mtim),
            nanoseconds(st.st_ctim)};
}

void CheckCache::CloseDb::operator()(sqlite3* db) const {
    sqlite3_close_v2(db);
}

void CheckCache::FinalizeStmt::operator()(sqlite3_stmt* st) const {
    sqlite3_finalize(st);
}

std::unique_ptr<CheckCache> CheckCache::open(const std::string& path, u32 checksVersion,
                                             std::string& warning) {
    const auto fail = [&](const std::string& why) {
        warning = "cache " + printable(path) + ": " + printable(why) + "; checking without it";
        return nullptr;
    };
    if (path.empty()) {
        return fail("no file name");
    }
    // Only a regular file is opened: a directory cannot be one, and a FIFO or a device would hang or
    // answer reads forever.
    struct stat st;
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists) {
        if (S_ISDIR(st.st_mode)) {
            return fail("a directory, not a cache file");
        }
        if (!S_ISREG(st.st_mode)) {
            return fail("not a regular file");
        }
    } else if (errno != ENOENT) {
        return fail(std::strerror(errno));
    }
    // SQLite takes a name beginning with "file:" for a URI and ":memory:" for no file at all: a relative
    // name goes to it as "./NAME", which always names the file.
    const std::string name = path[0] == '/' ? path : "./" + path;
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(name.c_str(), &raw,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    Db db(raw);
    if (rc != SQLITE_OK) {
        return fail(exists ? reason(db.get(), rc) : cannotCreate(path, db.get(), rc));
    }
    sqlite3_extended_result_codes(db.get(), 1);
    sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
    // Until the database is known for ours, closing it must not write to it (a checkpoint of its journal),
    // and nothing its schema names (triggers, views) runs functions of ours.
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    // A row of a hostile database cannot make a read take unbounded memory.
    sqlite3_limit(db.get(), SQLITE_LIMIT_LENGTH, int(kMaxRecordBytes + (1u << 20)));
    if (sqlite3_db_readonly(db.get(), "main") == 1) {
        return fail("cannot be written (read-only)");
    }

    // Processes making a new cache at once, or turning one to the write-ahead journal, can find the lock
    // taken in a way that waiting on it would not end: the attempt is made again until the busy timeout.
    Contents contents;
    const auto start = std::chrono::steady_clock::now();
    while ((rc = takeDatabase(db.get(), contents)) != SQLITE_OK && (rc & 0xff) == SQLITE_BUSY &&
           std::chrono::steady_clock::now() - start < std::chrono::milliseconds(kBusyTimeoutMs)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (rc != SQLITE_OK) {
        return fail(reason(db.get(), rc));
    }
    if (contents.applicationId != kApplicationId) {
        return fail("not a cache of carddump (another program's database)");
    }
    if (contents.schemaVersion != kSchemaVersion) {
        return fail("a cache of another carddump version (schema " + std::to_string(contents.schemaVersion) +
                    ", this one reads " + std::to_string(kSchemaVersion) + ")");
    }
    std::vector<std::string> app;
    if ((rc = queryColumn(db.get(), "SELECT value FROM cache_info WHERE name = 'application'", app)) !=
        SQLITE_OK) {
        return fail(contents.tables == kTables ? reason(db.get(), rc)
                                               : "not a cache of carddump (its tables)");
    }
    if (contents.tables != kTables || app.size() != 1 || app[0] != kApplicationName) {
        return fail("not a cache of carddump (its tables)");
    }
    // A cache's structure is checked once, when opened; the checksums of the rows guard what is read.
    std::vector<std::string> check;
    if ((rc = queryColumn(db.get(), "PRAGMA quick_check", check)) != SQLITE_OK) {
        return fail(reason(db.get(), rc));
    }
    if (check.size() != 1 || check[0] != "ok") {
        return fail("corrupt (" + (check.empty() ? std::string("no answer") : check[0]) + ")");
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
    warning = "cache " + printable(path_) + ": cannot " + what + ": " + printable(reason(db_.get(), rc)) +
              "; the rest is checked without it";
    disabled_ = true;
}

std::optional<CachedRecord> CheckCache::find(std::span<const PartIdentity> parts, std::string& warning) {
    std::lock_guard lock(mutex_);
    if (disabled_ || parts.empty()) {
        return std::nullopt;
    }
    const std::string key = partsKey(parts);
    sqlite3_stmt* st = find_.get();
    ResetOnExit reset{st};
    bindKey(st, version_, parts, key);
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
        warning = "cache " + printable(path_) +
                  ": corrupt (a verdict's checksum does not match); the rest is checked without it";
        disabled_ = true;
        return std::nullopt;
    }
    return found;
}

bool CheckCache::store(std::span<const PartIdentity> parts, std::string_view record, s64 checkedAt,
                       std::string& warning) {
    std::lock_guard lock(mutex_);
    if (disabled_ || parts.empty()) {
        return false;
    }
    if (record.size() > kMaxRecordBytes) {
        warning = "cache " + printable(path_) + ": a verdict of " + std::to_string(record.size()) +
                  " bytes is not kept (at most " + std::to_string(kMaxRecordBytes) + ")";
        return false;
    }
    const std::string key = partsKey(parts);
    sqlite3_stmt* st = store_.get();
    ResetOnExit reset{st};
    bindKey(st, version_, parts, key);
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

} // namespace hzn::host::imagetool
