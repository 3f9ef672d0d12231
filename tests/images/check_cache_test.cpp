// The cache of check's verdicts: a verdict comes back only for exactly the parts and the checks' version it
// was kept under; a cache that cannot be used (corrupt, another program's, locked, unwritable, not a file)
// gives a warning and no verdict, and is never written to when it is not ours; processes and threads share
// one cache.
#include <fcntl.h>
#include <linux/capability.h>
#include <sqlite3.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "images/check/check_cache.h"
#include "support/cases.h"
#include "support/images_support.h"

namespace images_test {
namespace {

using cardimages::CachedRecord;
using cardimages::CheckCache;
using cardimages::identityOf;
using cardimages::PartIdentity;
using testsupport::PrintTo;
using Parts = std::vector<PartIdentity>;

// Keeps and looks up check records in an SQLite file and expects a record back only for the same
// parts under the same version. Small helpers derive identities and records from an image number,
// so a test can work out again what it should find. The spoilt-file cases build a cache, damage it
// or lock it from another process, and then use it in a forked child whose exit status and output
// tell what happened. The last tests run two processes, and then several threads, against one
// file.
constexpr std::uint32_t kVersion = 7;

/// The identity of part `n` of a made-up image `image`.
PartIdentity part(std::uint64_t image, std::uint64_t n = 0) {
    // Images lie 16 inodes apart: part(5) has inode 1080, part(5, 1) has 1081 and part(6) has
    // 1096. With n below 16 no two images share an inode.
    return {2049, 1000 + image * 16 + n, 4096 + n, std::int64_t(1700000000123456789) + std::int64_t(image),
            1700000000987654321};
}

/// The record kept for image `image`.
std::string recordOf(std::uint64_t image) {
    // The padding makes the database large: 200 records hold over 120000 bytes, so the cases that
    // overwrite a middle or the last page have such pages to hit. The word "true" is what the
    // changed-verdict case alters.
    return "{\"image\": " + std::to_string(image) + ", \"ok\": true, \"pad\": \"" + std::string(600, 'v') +
           "\"}";
}

// A failed open is recorded but does not end the test, and null comes back, so callers assert on
// the pointer before they use it. A warning on a good open counts as a failure too.
std::unique_ptr<CheckCache> openCache(const fs::path& path, std::uint32_t version = kVersion) {
    std::string warning;
    auto cache = CheckCache::open(path.string(), version, warning);
    EXPECT_NE(cache, nullptr) << warning;
    EXPECT_EQ(warning, "");
    return cache;
}

/// Keeps records for images [first, first + count), each of one part.
void storeImages(CheckCache& cache, std::uint64_t first, std::uint64_t count) {
    for (std::uint64_t i = first; i < first + count; i++) {
        std::string warning;
        const Parts parts{part(i)};
        // A failed assertion leaves only this helper, not the calling test. The time follows the
        // image number, so image 3 is kept with 1750000003.
        ASSERT_TRUE(cache.store(parts, recordOf(i), std::int64_t(1750000000 + i), warning)) << warning;
    }
}

/// Runs SQL of the test's own on the database at `path` with a connection of its own.
void sql(const fs::path& path, const std::string& text) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
    // On success err is still null, which sqlite3_free takes as nothing to do.
    sqlite3_free(err);
    sqlite3_close(db);
}

/// What a child process printed and its exit status.
struct ChildResult {
    // Stays -1 when no pipe could be made, so a caller that expects 0 fails.
    int status = -1;
    std::string out;
};

/// Runs `body` in a child process: its return value is the child's exit status, `out` what it says.
ChildResult inChild(const std::function<int(std::string& out)>& body) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return {};
    }
    // The child leaves by _exit, so the objects it copied from the parent, the temporary directory
    // among them, are not destroyed there and buffered output is not flushed twice.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string out;
        const int status = body(out);
        for (size_t at = 0; at < out.size();) {
            // A pipe may take fewer bytes than offered, so the loop goes on from where the last
            // write ended.
            const ssize_t n = ::write(fds[1], out.data() + at, out.size() - at);
            if (n <= 0) {
                break;
            }
            at += size_t(n);
        }
        ::_exit(status);
    }
    ::close(fds[1]);
    ChildResult r;
    char buf[4096];
    ssize_t n;
    // Reads to the end before waiting: the other way round, a child with more output than the pipe
    // holds would block in write while the parent blocks in waitpid. The end comes when the child
    // exits, because the parent has closed its own copy of the writing end.
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
        r.out.append(buf, size_t(n));
    }
    ::close(fds[0]);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    // A death by signal becomes 128 plus its number, so a segmentation fault (11) gives 139 and
    // cannot pass for a normal status 0.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return r;
}

/// For a test run as root: file permissions bind this process too, as they do a user.
bool dropFileOverrides() {
    // Pid 0 means the calling thread. This header version describes the capabilities in two 32-bit
    // words, hence the array of two below.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
        // The quotient picks the word and the remainder the bit: CAP_DAC_OVERRIDE is 1, so bit 1
        // of data[0] is cleared. Giving up effective capabilities needs no privilege, so this also
        // works for a process that is not root.
        data[cap / 32].effective &= ~(1u << (cap % 32));
    }
    return ::syscall(SYS_capset, &header, data) == 0;
}

/// Another process holding the cache: it opens it, begins a write and writes, and holds it until the
/// object goes.
class Locker {
  public:
    // Two pipes keep the processes in step: the child sends one byte on ready once it has tried to
    // take the lock, and hold carries no data, its closing alone tells the child to end.
    Locker(const fs::path& path, bool exclusive) {
        int ready[2], hold[2];
        if (::pipe(ready) != 0 || ::pipe(hold) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            sqlite3* db = nullptr;
            sqlite3_open(path.c_str(), &db);
            // With a write-ahead journal, readers carry on beside BEGIN IMMEDIATE, and BEGIN
            // EXCLUSIVE alone would not stop them either. The exclusive locking mode is what shuts
            // them out.
            const char* begin =
                exclusive ? "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE;" : "BEGIN IMMEDIATE;";
            // Says 'y' only if both the lock and the write succeeded. The transaction is never
            // committed, so the row does not outlive the process.
            char ok = sqlite3_exec(db, begin, nullptr, nullptr, nullptr) == SQLITE_OK &&
                              sqlite3_exec(db, "INSERT INTO cache_info VALUES('held', 'yes')", nullptr,
                                           nullptr, nullptr) == SQLITE_OK
                          ? 'y'
                          : 'n';
            [[maybe_unused]] ssize_t w = ::write(ready[1], &ok, 1);
            char c;
            [[maybe_unused]] ssize_t r = ::read(hold[0], &c, 1); // until the parent closes its end
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        hold_ = hold[1];
        char ok = 'n';
        // Blocks until the child has answered, so a test goes on only once the lock is taken. If
        // the child dies first, the read returns 0 and held_ stays false.
        held_ = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
        ::close(ready[0]);
    }
    ~Locker() { release(); }
    bool held() const { return held_; }
    /// Ends the other process, and with it its write.
    void release() {
        // Closing hold_ ends the child's read, and waiting for the child means its locks are gone
        // on return. Setting pid_ to -1 makes a later call, such as the destructor's, do nothing.
        if (pid_ > 0) {
            ::close(hold_);
            int wstatus;
            ::waitpid(pid_, &wstatus, 0);
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
    int hold_ = -1;
    bool held_ = false;
};

class CheckCacheTest : public ::testing::Test {
  protected:
    testsupport::TempDir tmp;
    // Built from tmp, so it has to be declared after it.
    const fs::path cachePath = tmp / "verdicts.db";
};

TEST_F(CheckCacheTest, KeepsVerdictsAcrossOpens) {
    using namespace std::string_literals;
    // The s suffix keeps the length of the literal; a string made from a plain one would end at
    // the zero byte and test far less.
    const std::string odd = "bytes \0 and \xff\xfe not UTF-8\n"s;
    {
        auto cache = openCache(cachePath);
        ASSERT_NE(cache, nullptr);
        std::string warning;
        EXPECT_EQ(cache->find(Parts{part(1)}, warning), std::nullopt);
        storeImages(*cache, 1, 3);
        ASSERT_TRUE(cache->store(Parts{part(9), part(9, 1)}, odd, 1234, warning)) << warning;
        ASSERT_TRUE(cache->store(Parts{part(10)}, "", 5, warning)) << warning;
    }
    // The first cache was closed with its scope, so what follows is read from the file.
    auto cache = openCache(cachePath);
    ASSERT_NE(cache, nullptr);
    std::string warning;
    for (std::uint64_t i = 1; i <= 3; i++) {
        const auto found = cache->find(Parts{part(i)}, warning);
        ASSERT_TRUE(found.has_value()) << i;
        EXPECT_EQ(found->record, recordOf(i));
        EXPECT_EQ(found->checkedAt, std::int64_t(1750000000 + i));
    }
    const auto split = cache->find(Parts{part(9), part(9, 1)}, warning);
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(split->record, odd);
    EXPECT_EQ(split->checkedAt, 1234);
    const auto empty = cache->find(Parts{part(10)}, warning);
    // An empty record is still a hit, which only has_value() tells from a miss.
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->record, "");
    EXPECT_EQ(warning, "");

    // A new verdict for the same image replaces the old one.
    ASSERT_TRUE(cache->store(Parts{part(1)}, "again", 99, warning));
    EXPECT_EQ(cache->find(Parts{part(1)}, warning)->record, "again");

    // The mask can be read only by setting it, so it is set to 0 and put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // With a mask of 022 this expects 0644, with 077 it expects 0600.
    EXPECT_EQ(fs::status(cachePath).permissions(), fs::perms(0644 & ~mask));
}

struct IdentityChange {
    const char* name;
    std::function<void(Parts&)> apply;
};

class CheckCacheChange : public CheckCacheTest, public ::testing::WithParamInterface<IdentityChange> {};

// Each row alters the parts in one way, so the miss can have no other cause. It must come without
// a warning, since changed files are ordinary, and the last lookup shows that the kept verdict
// itself is still there.
TEST_P(CheckCacheChange, FindsNothingForAnotherState) {
    const Parts kept{part(5), part(5, 1), part(5, 2)};
    auto cache = openCache(cachePath);
    ASSERT_NE(cache, nullptr);
    std::string warning;
    ASSERT_TRUE(cache->store(kept, recordOf(5), 1, warning));
    Parts asked = kept;
    GetParam().apply(asked);
    EXPECT_EQ(cache->find(asked, warning), std::nullopt);
    EXPECT_EQ(warning, "");
    EXPECT_TRUE(cache->find(kept, warning).has_value());
}

// The changes fall on the first, middle and last part, so a key taken from the first part alone
// would be caught. Adding or dropping a part rules out matching on a prefix, and the swap shows
// that order counts.
const IdentityChange kChanges[] = {
    {"size", [](Parts& p) { p[2].size++; }},
    {"modification_time", [](Parts& p) { p[1].mtimeNs++; }},
    {"change_time", [](Parts& p) { p[0].ctimeNs++; }},
    {"inode", [](Parts& p) { p[1].ino++; }},
    {"first_inode", [](Parts& p) { p[0].ino++; }},
    {"device", [](Parts& p) { p[2].dev++; }},
    {"part_added", [](Parts& p) { p.push_back(part(5, 3)); }},
    {"last_part_gone", [](Parts& p) { p.pop_back(); }},
    {"parts_swapped", [](Parts& p) { std::swap(p[1], p[2]); }},
};
INSTANTIATE_TEST_SUITE_P(Cache, CheckCacheChange, ::testing::ValuesIn(kChanges), testsupport::caseName);

TEST_F(CheckCacheTest, ChecksOfAnotherVersionFindNothing) {
    {
        auto cache = openCache(cachePath, 1);
        ASSERT_NE(cache, nullptr);
        storeImages(*cache, 1, 1);
    }
    {
        auto cache = openCache(cachePath, 2);
        ASSERT_NE(cache, nullptr);
        std::string warning;
        EXPECT_EQ(cache->find(Parts{part(1)}, warning), std::nullopt);
        EXPECT_EQ(warning, "");
        ASSERT_TRUE(cache->store(Parts{part(1)}, "of version 2", 2, warning));
    }
    // Version 2 has meanwhile kept a record for the same parts. That version 1 still finds its own
    // shows that the two lie side by side and do not replace each other.
    auto cache = openCache(cachePath, 1);
    ASSERT_NE(cache, nullptr);
    std::string warning;
    const auto found = cache->find(Parts{part(1)}, warning);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->record, recordOf(1));
}

TEST_F(CheckCacheTest, TakesEveryNameForAFile) {
    // Names SQLite would read as a URI or as no file at all are files in the working directory.
    const fs::path before = fs::current_path();
    // The working directory belongs to the whole process, so it is put back after the loop.
    fs::current_path(tmp.path());
    for (const char* name : {":memory:", "file:other.db?mode=ro", ""}) {
        std::string warning;
        auto cache = CheckCache::open(name, kVersion, warning);
        // The empty name is the one that must be refused, as SQLite would take it for a temporary
        // database.
        if (*name == '\0') {
            EXPECT_EQ(cache, nullptr);
            EXPECT_NE(warning.find("no file name"), std::string::npos) << warning;
            continue;
        }
        ASSERT_NE(cache, nullptr) << name << ": " << warning;
        storeImages(*cache, 1, 1);
        // Closing first makes the later lookup prove that the record was on disk: a database in
        // memory would have been lost here.
        cache.reset();
        EXPECT_TRUE(fs::is_regular_file(tmp / name)) << name;
        cache = CheckCache::open(name, kVersion, warning);
        ASSERT_NE(cache, nullptr) << warning;
        EXPECT_TRUE(cache->find(Parts{part(1)}, warning).has_value()) << name;
    }
    fs::current_path(before);
    // Read as a URI, the second name would have meant this file.
    EXPECT_FALSE(fs::exists(tmp / "other.db"));
}

TEST_F(CheckCacheTest, RefusesAnOverlongRecordAlone) {
    auto cache = openCache(cachePath);
    ASSERT_NE(cache, nullptr);
    std::string warning;
    // The limit is tested from both sides: one byte over is refused and leaves nothing to find,
    // and exactly the limit is kept whole by the same cache, which the refusal has not disabled.
    EXPECT_FALSE(cache->store(Parts{part(1)}, std::string(CheckCache::kMaxRecordBytes + 1, 'x'), 1, warning));
    EXPECT_NE(warning.find("is not kept"), std::string::npos) << warning;
    warning.clear();
    EXPECT_EQ(cache->find(Parts{part(1)}, warning), std::nullopt);
    ASSERT_TRUE(cache->store(Parts{part(1)}, std::string(CheckCache::kMaxRecordBytes, 'x'), 1, warning))
        << warning;
    EXPECT_EQ(cache->find(Parts{part(1)}, warning)->record.size(), CheckCache::kMaxRecordBytes);
}

TEST(CheckCacheIdentity, TakesTheFileStateInNanoseconds) {
    testsupport::TempDir tmp;
    writeBytes(tmp / "part", Bytes(1234, 7));
    // The first entry is the access time and the second the modification time. They differ so that
    // taking the wrong one shows: the expected value is 1700000000 seconds and 123456789
    // nanoseconds in one number.
    const struct timespec times[2] = {{1600000000, 5}, {1700000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (tmp / "part").c_str(), times, 0), 0);
    struct stat st;
    ASSERT_EQ(::stat((tmp / "part").c_str(), &st), 0);
    const PartIdentity id = identityOf(st);
    EXPECT_EQ(id.dev, std::uint64_t(st.st_dev));
    EXPECT_EQ(id.ino, std::uint64_t(st.st_ino));
    EXPECT_EQ(id.size, 1234u);
    EXPECT_EQ(id.mtimeNs, 1700000000123456789);
    // The system sets the change time itself, so it is compared with what stat returned and not
    // with a constant.
    EXPECT_EQ(id.ctimeNs, std::int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec);

    // Times beyond 64 bits of nanoseconds (a file may claim any) stay apart from each other's sign.
    st.st_mtim = {std::int64_t(1) << 40, 0};
    st.st_ctim = {-(std::int64_t(1) << 40), 0};
    // 2^40 seconds are about 1.1e21 nanoseconds, while a signed 64-bit number ends near 9.2e18.
    // The result must stop at the limit, as wrapping round could turn a far future time into a
    // past one.
    EXPECT_EQ(identityOf(st).mtimeNs, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(identityOf(st).ctimeNs, std::numeric_limits<std::int64_t>::min());
}

// Caches that cannot be used. Each begins as a cache holding verdicts (image 1's among them, unless the
// case says otherwise) or as nothing, and is then spoilt.
enum class Start { Nothing, Cache, CacheWithoutImage1 };

// One row of the table: start says what lies at the path first, spoil then alters it, and lock,
// Free unless a row names another value, has a second process hold it during the run.
struct BadCache {
    const char* name;
    Start start;
    std::function<void(const fs::path& cache)> spoil;
    const char* says; ///< the reason the warning gives
    bool untouched;   ///< the file and its journal keep their bytes
    enum { Free, Locked, LockedExclusively } lock = Free;
};

void overwrite(const fs::path& file, size_t at, const Bytes& bytes) {
    // Opening for reading as well as writing keeps the rest of the contents; writing alone would
    // empty the file.
    std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(long(at));
    f.write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
}

void foreignDatabase(const fs::path& path, const char* journal) {
    sql(path, std::string("PRAGMA journal_mode = ") + journal +
                  "; CREATE TABLE songs(title TEXT); INSERT INTO songs VALUES('one'), ('two');");
}

const BadCache kBadCaches[] = {
    {"garbage", Start::Nothing, [](const fs::path& p) { writeBytes(p, fixtures::noise(16384, 3)); },
     "not an SQLite database", true},
    {"truncated", Start::Cache, [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 2); },
     "corrupt: truncated (", true},
    {"truncated_in_its_header", Start::Cache, [](const fs::path& p) { fs::resize_file(p, 60); },
     "corrupt: truncated (60 bytes, less than a database header)", true},
    {"pages_overwritten", Start::Cache,
     [](const fs::path& p) { overwrite(p, 4 * 4096, fixtures::noise(8192, 4)); }, "corrupt", true},
    // Far from image 1's verdict: only the check of the whole file when it is opened sees it.
    {"last_page_overwritten", Start::Cache,
     [](const fs::path& p) { overwrite(p, fs::file_size(p) - 4096, fixtures::noise(4096, 5)); }, "corrupt",
     true},
    {"a_verdict_changed", Start::Cache,
     [](const fs::path& p) {
         const std::string bytes = slurp(p);
         const size_t at = bytes.find(recordOf(1));
         ASSERT_NE(at, std::string::npos);
         // One letter of the record changes while its length and the database structure stay
         // right, so SQLite has nothing to object to and the record's checksum has to catch it.
         overwrite(p, at + recordOf(1).find("true"), Bytes{'T'});
     },
     "checksum does not match", false},
    {"another_program", Start::Nothing, [](const fs::path& p) { foreignDatabase(p, "DELETE"); },
     "another program's database", true},
    {"another_program_journaled_ahead", Start::Nothing,
     [](const fs::path& p) {
         // Its last writes are still in its journal, which a checkpoint would write into the file.
         foreignDatabase(p, "WAL");
         sqlite3* db = nullptr;
         sqlite3_open(p.c_str(), &db);
         // The last connection to close normally moves the journal into the database and deletes
         // it. Turning that off leaves the row 'three' in the -wal file, which the assertion below
         // confirms.
         sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
         sqlite3_exec(db, "INSERT INTO songs VALUES('three')", nullptr, nullptr, nullptr);
         sqlite3_close(db);
         ASSERT_GT(fs::file_size(p.string() + "-wal"), 0u);
     },
     "another program's database", true},
    {"another_application_id", Start::Nothing,
     [](const fs::path& p) { sql(p, "PRAGMA application_id = 42"); }, "another program's database", true},
    {"a_table_more", Start::Cache, [](const fs::path& p) { sql(p, "CREATE TABLE notes(text TEXT)"); },
     "not a cache of carddump (its tables)", true},
    {"another_schema", Start::Cache, [](const fs::path& p) { sql(p, "PRAGMA user_version = 3"); },
     "another carddump version (schema 3", true},
    // A cache is made only where no file is: never in an empty file, through a link, or in a database of
    // another program's that holds nothing yet; one with our application id but other tables is refused
    // before it is switched to the write-ahead journal.
    {"empty_file", Start::Nothing, [](const fs::path& p) { writeBytes(p, {}); }, "an empty file", true},
    {"link_to_an_empty_file", Start::Nothing,
     [](const fs::path& p) {
         writeBytes(p.parent_path() / "other", {});
         fs::create_symlink("other", p);
     },
     "a symbolic link", true},
    {"link_to_a_cache", Start::Cache,
     [](const fs::path& p) {
         // The real cache moves aside and a link takes its name. bytesOf follows the link, so the
         // comparison covers the cache behind it.
         fs::rename(p, p.parent_path() / "other");
         fs::create_symlink("other", p);
     },
     "a symbolic link", true},
    {"another_programs_empty_database", Start::Nothing,
     [](const fs::path& p) {
         // Without this an opened but unused database would stay a file of 0 bytes, which is the
         // empty-file case; VACUUM makes it write its first page.
         sql(p, "VACUUM");
         ASSERT_GT(fs::file_size(p), 0u);
     },
     "another program's database", true},
    {"our_application_id_other_tables", Start::Nothing,
     [](const fs::path& p) {
         sql(p,
             "PRAGMA application_id = 1128560227; PRAGMA user_version = 1; CREATE TABLE songs(title TEXT);");
     },
     "not a cache of carddump (its tables)", true},
    {"directory", Start::Nothing, [](const fs::path& p) { fs::create_directory(p); }, "a directory", false},
    {"fifo", Start::Nothing, [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
     "not a regular file", false},
    {"read_only_file", Start::Cache, [](const fs::path& p) { fs::permissions(p, fs::perms(0444)); },
     "cannot be written", true},
    {"read_only_directory", Start::Nothing,
     [](const fs::path& p) { fs::permissions(p.parent_path(), fs::perms(0555)); },
     "cannot be created: Permission denied", false},
    {"cache_in_read_only_directory", Start::Cache,
     [](const fs::path& p) { fs::permissions(p.parent_path(), fs::perms(0555)); }, "cannot", true},
    {"locked", Start::CacheWithoutImage1, [](const fs::path&) {}, "cannot keep a verdict: locked by another",
     true, BadCache::Locked},
    {"locked_exclusively", Start::CacheWithoutImage1, [](const fs::path&) {}, "locked by another process",
     true, BadCache::LockedExclusively},
};

class CheckCacheBad : public CheckCacheTest, public ::testing::WithParamInterface<BadCache> {
  protected:
    // Gives the directory its write permission back, without which an ordinary user could not
    // delete the files in it. This runs before tmp is destroyed.
    void TearDown() override { fs::permissions(place, fs::perms(0755)); }
    // A directory below tmp, so that a case which takes away permissions does not touch tmp
    // itself.
    const fs::path place = tmp / "place";
    const fs::path path = place / "verdicts.db";
};

/// The bytes of the file and of its journal.
std::string bytesOf(const fs::path& p) {
    const fs::path wal = p.string() + "-wal";
    // Anything but a regular file counts as empty, since reading a FIFO would block. A missing
    // journal and an empty one look the same here, which is why journalsOf looks at the names.
    return (fs::is_regular_file(p) ? slurp(p) : "") + "|" + (fs::exists(wal) ? slurp(wal) : "");
}

/// Which of SQLite's files are beside the database.
std::string journalsOf(const fs::path& p) {
    std::string there;
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        there += fs::exists(p.string() + suffix) ? suffix : "";
    }
    return there;
}

// The child's status tells which rule broke: 2 when the permission overrides could not be dropped,
// 3 for a refusal without a warning, 4 for a verdict found, 5 for a verdict kept.
TEST_P(CheckCacheBad, WarnsAndFindsNothing) {
    const BadCache& c = GetParam();
    fs::create_directory(place);
    if (c.start != Start::Nothing) {
        auto cache = openCache(path);
        ASSERT_NE(cache, nullptr);
        // Under a plain write lock the cache can still be read, so image 1 is left out there:
        // images 2 to 201 are kept, and the lookup of image 1 misses as the test demands.
        storeImages(*cache, c.start == Start::Cache ? 1 : 2, 200);
    }
    c.spoil(path);
    const std::string before = bytesOf(path), journalsBefore = journalsOf(path);
    std::unique_ptr<Locker> locker;
    if (c.lock != BadCache::Free) {
        locker = std::make_unique<Locker>(path, c.lock == BadCache::LockedExclusively);
        ASSERT_TRUE(locker->held());
    }

    // In a process of its own, where file permissions hold for root too, and where a crash shows.
    const ChildResult r = inChild([&](std::string& out) {
        if (!dropFileOverrides()) {
            out = "cannot drop the file permission overrides";
            return 2;
        }
        std::string warning;
        auto cache = CheckCache::open(path.string(), kVersion, warning);
        out = warning;
        // A refusal at open is one accepted outcome. The other is a cache that opens but then
        // neither finds nor keeps anything.
        if (cache == nullptr) {
            return warning.empty() ? 3 : 0;
        }
        const Parts image1{part(1)};
        const auto found = cache->find(image1, warning);
        out += "\n" + warning;
        if (found) {
            out += "\nfound: " + found->record;
            return 4;
        }
        warning.clear();
        // Even a cache that did open has to refuse this, whatever the lookup before it said.
        const bool stored = cache->store(Parts{part(2)}, "new", 1, warning);
        out += "\n" + warning;
        return stored ? 5 : 0;
    });
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("cache " + path.string() + ": "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    locker.reset();
    if (c.untouched) {
        EXPECT_EQ(bytesOf(path), before);
    }
    // Checked only where no cache of ours was made first, since merely opening our own may bring
    // its -wal and -shm files.
    if (c.untouched && c.start == Start::Nothing) {
        EXPECT_EQ(journalsOf(path), journalsBefore) << "a database not ours got a journal";
    }
}

INSTANTIATE_TEST_SUITE_P(Cache, CheckCacheBad, ::testing::ValuesIn(kBadCaches), testsupport::caseName);

TEST_F(CheckCacheTest, ReadsWhileAnotherProcessWritesAndWaitsForItsEnd) {
    {
        auto cache = openCache(cachePath);
        ASSERT_NE(cache, nullptr);
        storeImages(*cache, 1, 1);
    }
    Locker locker(cachePath, false);
    ASSERT_TRUE(locker.held());
    // Opens while the other process has its write under way, so neither opening nor finding may
    // depend on the write lock.
    auto cache = openCache(cachePath);
    ASSERT_NE(cache, nullptr);
    std::string warning;
    const auto found = cache->find(Parts{part(1)}, warning);
    ASSERT_TRUE(found.has_value()) << warning;
    EXPECT_EQ(found->record, recordOf(1));
    // A write that ends well within the busy timeout only delays a store.
    std::thread ender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        locker.release();
    });
    EXPECT_TRUE(cache->store(Parts{part(2)}, recordOf(2), 2, warning)) << warning;
    // Joined before locker goes out of scope, so release never runs in two threads at once.
    ender.join();
    EXPECT_EQ(cache->find(Parts{part(2)}, warning)->record, recordOf(2));
}

TEST_F(CheckCacheTest, TwoProcessesShareOneCache) {
    // Both begin at once, on a cache neither has made yet.
    constexpr std::uint64_t kEach = 150;
    // A starting signal: both children block reading this pipe, and the parent's closing it lets
    // them go together. Each child closes its own writing end, without which the read would never
    // end.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (std::uint64_t first : {std::uint64_t(0), kEach}) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(go[1]);
            char c;
            [[maybe_unused]] ssize_t n = ::read(go[0], &c, 1);
            std::string warning;
            auto cache = CheckCache::open(cachePath.string(), kVersion, warning);
            bool ok = cache != nullptr;
            // Stops at the first failure, so warning still holds its reason.
            for (std::uint64_t i = first; ok && i < first + kEach; i++) {
                ok = cache->store(Parts{part(i), part(i, 1)}, recordOf(i), std::int64_t(i), warning) &&
                     cache->find(Parts{part(i), part(i, 1)}, warning).has_value();
            }
            // A child cannot report to the parent's test run, so it leaves its warning in a file
            // (said0 or said150) that the parent prints if the status is bad.
            std::ofstream(tmp / ("said" + std::to_string(first))) << warning;
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    for (size_t n = 0; n < children.size(); n++) {
        int wstatus = 0;
        ASSERT_EQ(::waitpid(children[n], &wstatus, 0), children[n]);
        EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0)
            << slurp(tmp / ("said" + std::to_string(n * kEach)));
    }
    auto cache = openCache(cachePath);
    ASSERT_NE(cache, nullptr);
    // The children kept images 0 to 149 and 150 to 299, so a write lost from either shows here.
    for (std::uint64_t i = 0; i < 2 * kEach; i++) {
        std::string warning;
        const auto found = cache->find(Parts{part(i), part(i, 1)}, warning);
        ASSERT_TRUE(found.has_value()) << i << " " << warning;
        EXPECT_EQ(found->record, recordOf(i));
    }
}

TEST_F(CheckCacheTest, ManyThreadsShareOneCache) {
    constexpr std::uint64_t kThreads = 8, kEach = 100;
    auto cache = openCache(cachePath);
    ASSERT_NE(cache, nullptr);
    std::vector<std::thread> threads;
    // Each thread counts in an element of its own, so no lock is needed; the elements of a
    // vector<bool> could share a byte.
    std::vector<int> failures(kThreads, 0);
    for (std::uint64_t t = 0; t < kThreads; t++) {
        // t is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            for (std::uint64_t i = t * kEach; i < (t + 1) * kEach; i++) {
                std::string warning;
                const Parts parts{part(i)};
                const bool ok = cache->store(parts, recordOf(i), std::int64_t(i), warning);
                const auto found = cache->find(parts, warning);
                // Another thread's image, kept or not yet: never another image's record.
                const Parts other{part((i * 7) % (kThreads * kEach))};
                // 7 and 800 have no common factor, so each image is looked up once this way: 150
                // leads to 1050 % 800 = 250, which another thread keeps. A miss is fine, a wrong
                // record is not.
                const auto seen = cache->find(other, warning);
                if (!ok || !found || found->record != recordOf(i) ||
                    (seen && seen->record != recordOf((i * 7) % (kThreads * kEach))) || !warning.empty()) {
                    failures[t]++;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
    std::string warning;
    for (std::uint64_t i = 0; i < kThreads * kEach; i++) {
        EXPECT_TRUE(cache->find(Parts{part(i)}, warning).has_value()) << i;
    }
}

} // namespace
} // namespace images_test
