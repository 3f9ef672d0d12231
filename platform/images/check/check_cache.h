// check's memory between runs: an SQLite database of verdicts, each kept under the identity of every part
// of its image (device, inode, size, modification and change times; for an image inside an archive, the
// archive's and the member's name) and the version of the checks that made it. A verdict is found again only
// for exactly the same parts, in the same order, and the same version; each is kept with a checksum, so that
// bytes changed in the file never pass for a verdict.
//
// The cache is a convenience: a database that is corrupt, truncated, another program's, of another schema,
// locked past the busy timeout, read-only, empty, a symbolic link or not a regular file gives a warning, and
// check goes on without it. A database that is not a cache of ours is never written to: that is told before
// anything is. A new cache is made complete in a file beside its name, then linked to it only where no file
// is. Several processes may use one cache at
// once (a write-ahead journal, a busy timeout, one transaction per store), and several threads one
// CheckCache (calls are serialised on its one connection).
#pragma once
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <cstdint>

struct sqlite3;
struct sqlite3_stmt;

namespace cardimages {

/// What tells one state of a part file from another: its file (device, inode), size, and the times of its
/// last change of bytes and of anything (nanoseconds since the epoch).
struct PartIdentity {
    std::uint64_t dev = 0, ino = 0, size = 0;
    std::int64_t mtimeNs = 0, ctimeNs = 0;
    bool operator==(const PartIdentity&) const = default;
};

/// The identity of the file `st` describes (times beyond what nanoseconds in 64 bits hold are clamped).
PartIdentity identityOf(const struct stat& st);

/// A verdict as stored: the caller's text, and the unix time (seconds) it gave as the time of the check.
struct CachedRecord {
    std::string record;
    std::int64_t checkedAt = 0;
};

class CheckCache {
  public:
    /// The longest record kept; store refuses longer ones.
    static constexpr size_t kMaxRecordBytes = 16u << 20;
    /// How long a call waits for another process's write to end before it gives up.
    static constexpr int kBusyTimeoutMs = 5000;

    /// Opens the cache at `path` (the name as given; created when no file is there) for verdicts of checks
    /// of version `checksVersion`. Null and a warning ("cache 'PATH': WHY; checking without it") when it
    /// cannot be used.
    static std::unique_ptr<CheckCache> open(const std::string& path, std::uint32_t checksVersion,
                                            std::string& warning);
    ~CheckCache();
    CheckCache(const CheckCache&) = delete;
    CheckCache& operator=(const CheckCache&) = delete;

    /// The verdict kept for exactly these parts, this member of the archive they are ('' for a file) and this
    /// version, or nothing. A failure gives nothing and
    /// a warning, and ends the use of the cache for this object: every later find and store gives nothing,
    /// without another warning.
    std::optional<CachedRecord> find(std::span<const PartIdentity> parts, std::string& warning,
                                     std::string_view member = {});

    /// Keeps `record` for these parts (and member), in place of what was kept for the same first part,
    /// member and version, in
    /// one transaction. False and a warning when it cannot; a failure of the database ends the use of the
    /// cache as for find (a record longer than kMaxRecordBytes is refused alone).
    bool store(std::span<const PartIdentity> parts, std::string_view record, std::int64_t checkedAt,
               std::string& warning, std::string_view member = {});

    const std::string& path() const { return path_; }

  private:
    struct CloseDb {
        void operator()(sqlite3* db) const;
    };
    struct FinalizeStmt {
        void operator()(sqlite3_stmt* st) const;
    };
    using Db = std::unique_ptr<sqlite3, CloseDb>;
    using Stmt = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

    CheckCache(std::string path, std::uint32_t checksVersion, Db db, Stmt find, Stmt store)
        : path_(std::move(path)), version_(checksVersion), db_(std::move(db)), find_(std::move(find)),
          store_(std::move(store)) {}

    /// Ends the use of the cache after a failure of `what`; the warning names the database's reason.
    void disable(const char* what, int rc, std::string& warning);

    std::string path_;
    std::uint32_t version_;
    std::mutex mutex_;
    Db db_;
    Stmt find_, store_;
    bool disabled_ = false;
};

} // namespace cardimages
