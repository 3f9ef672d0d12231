// carddump check over collections: any number of jobs gives the output of one, JSON Lines and the summary,
// stopping on a signal with what was done, images that change while they are read, several DATs with their
// have/bad/unknown/missing tallies and the fixdat, the cache of verdicts (and caches that cannot be used),
// directories walked, a collection of every kind of dump, and the progress line.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include "images/check/check_progress.h"
#include "images/commands/image_check.h"
#include "images/output/check_renderer.h"
#include "images/output/image_report.h"
#include "images/reading/image_io.h"
#include "images/reading/split_image.h"
#include "support/archive_files.h"
#include "support/cases.h"
#include "support/images_support.h"

namespace images_test {
namespace {

namespace tool = cardimages;
namespace io = cardimages::io;

using Collection = ImageToolTest;

/// The JSON documents of --jsonl output, one per line.
std::vector<nlohmann::json> jsonLines(const std::string& out) {
    std::vector<nlohmann::json> docs;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        docs.push_back(nlohmann::json::parse(line));
    }
    return docs;
}

/// A sound image of `size` bytes whose data runs to its end: the tests' own image, then zeros that no hash
/// covers, left as a hole so that it takes no disk.
void writeLongImage(const fs::path& p, size_t size) {
    Bytes img = sampleImage();
    fixtures::put64(img, 0x118, size / 0x200 - 1);
    writeBytes(p, img);
    fs::resize_file(p, size);
}

/// Starts carddump with `args` in `dir`, its output to `out` and its errors to the descriptor `errFd`.
pid_t startCarddump(const std::vector<std::string>& args, const fs::path& dir, const fs::path& out,
                    int errFd) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(o, 1);
        ::dup2(errFd, 2);
        if (::chdir(dir.c_str()) != 0) {
            ::_exit(126);
        }
        std::vector<std::string> copy = args;
        std::vector<char*> argv = {const_cast<char*>(CARDDUMP_BIN)};
        for (std::string& a : copy) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        ::execv(CARDDUMP_BIN, argv.data());
        ::_exit(127);
    }
    return pid;
}

int waitFor(pid_t pid) {
    int w = 0;
    ::waitpid(pid, &w, 0);
    return WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w);
}

/// Images of every verdict: sound, damaged, untrimmed, not an image, missing, split with stale parts.
std::vector<std::string> mixedImages(const fs::path& dir) {
    Bytes img = sampleImage();
    writeBytes(dir / "a.xci", img);
    Bytes bad = img;
    bad[Layout{bad}.partition(1) + 0x30] ^= 1;
    writeBytes(dir / "b.xci", bad);
    Bytes untrimmed = img;
    untrimmed.resize(img.size() + 0x20000, 0xFF);
    writeBytes(dir / "c.xci", untrimmed);
    writeBytes(dir / "d.xci", fixtures::noise(50000, 4));
    writeBytes(dir / "e.xci", Bytes(img.begin(), img.begin() + 0x9000));
    writeBytes(dir / "e.xci1", Bytes(img.begin() + 0x9000, img.end()));
    writeBytes(dir / "f.xci", img);
    return {"a.xci", "b.xci", "c.xci", "d.xci", "missing.xci", "e.xci", "f.xci", "a.xci"};
}

// Many jobs check the images at once, yet every output form, the errors and the status are those of one
// job, and the results come in the order given.
TEST_F(Collection, AnyNumberOfJobsGivesTheOutputOfOne) {
    const std::vector<std::string> images = mixedImages(dir);
    for (const char* format : {"", "--json", "--jsonl"}) {
        SCOPED_TRACE(format);
        std::vector<std::string> args = {"check"};
        args.insert(args.end(), images.begin(), images.end());
        if (*format) {
            args.push_back(format);
        }
        args.push_back("--jobs");
        args.push_back("1");
        const Result one = carddump(args);
        EXPECT_EQ(one.status, 2) << one.err;
        for (const char* jobs : {"3", "8"}) {
            args.back() = jobs;
            const Result many = carddump(args);
            EXPECT_EQ(many.status, one.status);
            EXPECT_EQ(many.out, one.out);
            EXPECT_EQ(many.err, one.err);
        }
    }
}

TEST_F(Collection, JsonLinesGiveEachImageInOrderThenTheSummary) {
    const std::vector<std::string> images = mixedImages(dir);
    std::vector<std::string> args = {"check", "--jsonl", "--jobs", "4"};
    args.insert(args.end(), images.begin(), images.end());
    const Result r = carddump(args);
    EXPECT_EQ(r.status, 2);
    const std::vector<nlohmann::json> docs = jsonLines(r.out);
    ASSERT_EQ(docs.size(), images.size() + 1) << r.out;
    const std::vector<bool> ok = {true, false, true, false, false, false, true, true};
    const std::vector<std::string> verdict = {"ok", "bad", "ok", "bad", "unreadable", "bad", "ok", "ok"};
    for (size_t i = 0; i < images.size(); i++) {
        EXPECT_EQ(docs[i]["path"], images[i]);
        EXPECT_EQ(docs[i]["ok"], ok[i]) << docs[i];
        EXPECT_EQ(docs[i]["verdict"], verdict[i]) << docs[i];
    }
    EXPECT_TRUE(docs[4].contains("error")) << docs[4];
    // Every byte of a sound image is read once; its headers are read again before that.
    EXPECT_GE(docs[0]["bytes_read"].get<uint64_t>(), fs::file_size(dir / "a.xci"));
    EXPECT_LT(docs[0]["bytes_read"].get<uint64_t>(), 2 * fs::file_size(dir / "a.xci"));
    EXPECT_EQ(docs.back(), nlohmann::json::parse(R"({"summary": {"images": 8, "ok": 4, "failed": 3,
        "unreadable": 1, "skipped": 0, "bad": 3, "skipped_files": []}})"));
    // The text output ends with the same summary.
    args[1] = "--quiet";
    const Result text = carddump(args);
    EXPECT_TRUE(text.out.ends_with("\nsummary: 8 images: 4 ok, 3 bad, 1 unreadable; 0 files skipped\n"))
        << text.out;
}

// The memory of a job follows the image it reads: 300 small images at 64 jobs stay far within the bound of
// 64 MiB plus 32 MiB a job (a fixed buffer per job took about 49 MB each, 3 GB at 64).
TEST_F(Collection, ManyJobsOfSmallImagesStayWithinTheMemoryBound) {
    const Bytes img = sampleImage();
    fs::create_directory(dir / "many");
    for (int i = 0; i < 300; i++) {
        writeBytes(dir / "many" / ("g" + std::to_string(i) + ".xci"), img);
    }
    const Result r = carddump({"check", "many", "--jobs", "64", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("summary: 300 images: 300 ok, 0 bad, 0 unreadable; 0 files skipped\n"))
        << r.out;
    const long boundKiB = (64 + 32 * 64) * 1024;
    std::cout << "[peak memory] 300 images of " << img.size() << " bytes at 64 jobs: " << r.maxRssKiB
              << " KiB\n";
    EXPECT_LE(r.maxRssKiB, boundKiB);
}

TEST_F(Collection, BadJobsAreRefused) {
    writeBytes(dir / "game.xci", sampleImage());
    for (const std::string jobs : {"0", "65", "257", "-1", "abc", "", "1.5", "1000", " 2"}) {
        const Result r = carddump({"check", "game.xci", "--jobs", jobs});
        EXPECT_EQ(r.status, 2) << "--jobs '" << jobs << "'";
        EXPECT_NE(r.err.find("--jobs"), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    EXPECT_EQ(carddump({"check", "game.xci", "--jobs", "64"}).status, 0);
    EXPECT_EQ(carddump({"check", "game.xci", "--jobs", "1", "--jobs", "2"}).status, 2);
    EXPECT_EQ(carddump({"check", "game.xci", "--json", "--jsonl"}).status, 2);
}

class CheckStopped : public ImageToolTest, public ::testing::WithParamInterface<int> {};

// A signal stops the run: no image begins after it, the images being read are abandoned (never reported as
// checked), the ones finished are reported in order with the summary of what was done, and the status is
// 128 + the signal.
TEST_P(CheckStopped, ReportsWhatWasDone) {
    const int sig = GetParam();
    const size_t count = 24;
    std::vector<std::string> args = {"check", "--jsonl", "--jobs", "2", "--cache", "cache.db"};
    for (size_t i = 0; i < count; i++) {
        const std::string name = "img" + std::to_string(100 + i) + ".xci";
        writeLongImage(dir / name, 48 << 20);
        args.push_back(name);
    }
    const fs::path out = dir / "out.jsonl";
    const int errFd = ::open((dir / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const pid_t pid = startCarddump(args, dir, out, errFd);
    ::close(errFd);
    // Once the first result is out.
    for (int i = 0; i < 2000 && slurp(out).find('\n') == std::string::npos; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, sig);
    EXPECT_EQ(waitFor(pid), 128 + sig);
    const std::vector<nlohmann::json> docs = jsonLines(slurp(out));
    ASSERT_GE(docs.size(), 2u);
    const size_t done = docs.size() - 1;
    EXPECT_LT(done, count) << "every image was checked before the signal";
    for (size_t i = 0; i < done; i++) {
        EXPECT_EQ(docs[i]["path"], args[6 + i]);
        EXPECT_EQ(docs[i]["ok"], true) << docs[i];
    }
    const nlohmann::json& summary = docs.back()["summary"];
    EXPECT_EQ(summary["images"], done);
    EXPECT_EQ(summary["ok"], done);
    EXPECT_EQ(summary["not_checked"], count - done);
    EXPECT_EQ(summary["stopped_by_signal"], sig);
    EXPECT_NE(slurp(dir / "err.txt").find("interrupted: " + std::to_string(done) + " of 24 images checked"),
              std::string::npos)
        << slurp(dir / "err.txt");
    // Only the images reported were kept in the cache: those abandoned are read again.
    const Result again = carddump(args);
    EXPECT_EQ(again.status, 0) << again.err;
    const std::vector<nlohmann::json> all = jsonLines(again.out);
    ASSERT_EQ(all.size(), count + 1);
    for (size_t i = 0; i < count; i++) {
        EXPECT_EQ(all[i]["from_cache"], i < done) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(ImageTool, CheckStopped, ::testing::Values(SIGINT, SIGTERM));

struct Change {
    const char* name;
    std::function<void(const fs::path& dir)> apply; ///< made while the image is being read
    const char* says;                               ///< what the failed check says
};

using testsupport::PrintTo;

class CheckChange : public ImageToolTest, public ::testing::WithParamInterface<Change> {
  protected:
    void TearDown() override { io::setFaultHook({}); }
};

// Any change to a part between its opening and the end of its read (of its contents, size, times, or which
// file its name names, or a new part) makes the image fail as changed while checked, with status 1.
TEST_P(CheckChange, FailsTheImage) {
    const Bytes img = sampleImage();
    writeBytes(dir / "game.xci", img);
    writeBytes(dir / "other.xci", img);
    std::atomic<int> reads{0};
    io::setFaultHook([&](io::Call c) {
        if (c == io::Call::Read && ++reads == 3) {
            GetParam().apply(dir);
        }
        return 0;
    });
    tool::CheckOptions opts;
    opts.format = tool::CheckFormat::Json;
    opts.quiet = true;
    std::ostringstream out, err;
    const int status = tool::runCheck({(dir / "game.xci").string()}, opts, out, err);
    io::setFaultHook({});
    EXPECT_EQ(status, 1) << out.str() << err.str();
    const nlohmann::json doc = nlohmann::json::parse(out.str());
    EXPECT_EQ(doc["ok"], false);
    EXPECT_EQ(doc["checks"][0]["what"], "unchanged") << doc["checks"][0];
    EXPECT_EQ(doc["checks"][0]["ok"], false);
    const std::string detail = doc["checks"][0].value("detail", "");
    EXPECT_TRUE(detail.starts_with("changed while checked: ")) << detail;
    EXPECT_NE(detail.find(GetParam().says), std::string::npos) << detail;
}

void rewriteFirstByte(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDWR);
    char b = 0;
    EXPECT_EQ(::pread(fd, &b, 1, 0), 1);
    EXPECT_EQ(::pwrite(fd, &b, 1, 0), 1);
    ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    ImageTool, CheckChange,
    ::testing::Values(
        Change{"Rewritten", [](const fs::path& d) { rewriteFirstByte(d / "game.xci"); },
               "game.xci changed while it was being read"},
        Change{"Grown", [](const fs::path& d) { std::ofstream(d / "game.xci", std::ios::app) << "x"; },
               "game.xci changed while it was being read"},
        Change{"ModeChanged", [](const fs::path& d) { ::chmod((d / "game.xci").c_str(), 0600); },
               "game.xci changed while it was being read"},
        Change{"Replaced", [](const fs::path& d) { fs::rename(d / "other.xci", d / "game.xci"); },
               "game.xci names another file than the one that was read"},
        Change{"Removed", [](const fs::path& d) { fs::remove(d / "game.xci"); },
               "game.xci was removed or renamed while it was being read"},
        Change{"PartAppeared", [](const fs::path& d) { writeBytes(d / "game.xci1", Bytes(10, 1)); },
               "game.xci1 appeared while the image was being read"}),
    testsupport::caseName);

struct DatEntry {
    std::string game, rom;
    uint64_t size;
    std::string crc32, sha1;
};

/// A Logiqx DAT named `name` of `entries`.
void writeDat(const fs::path& p, const std::string& name, const std::vector<DatEntry>& entries) {
    std::ofstream out(p);
    out << "<?xml version=\"1.0\"?>\n<datafile><header><name>" << name << "</name></header>\n";
    for (const DatEntry& e : entries) {
        out << "<game name=\"" << e.game << "\"><rom name=\"" << e.rom << "\" size=\"" << e.size
            << "\" crc=\"" << e.crc32 << "\" sha1=\"" << e.sha1 << "\"/></game>\n";
    }
    out << "</datafile>\n";
}

/// The DAT entry of the image `name` as it is.
DatEntry entryOf(const std::string& game, const std::string& name, const Result& check) {
    const nlohmann::json doc = check.json();
    return {game, name, doc["size"].get<uint64_t>(), doc["digests"]["crc32"], doc["digests"]["sha1"]};
}

// Several DATs (a file and a directory of them): each image's entry, and per DAT the images matched whose
// checks pass (have), those whose checks fail (bad), those no entry matched (unknown) and the entries no
// image matched (missing), in the summary and in the fixdat.
TEST_F(Collection, DatsReportHaveBadUnknownAndMissing) {
    mixedImages(dir);
    const DatEntry a = entryOf("a card", "a.xci", carddump({"check", "a.xci", "--json"}));
    const DatEntry b = entryOf("b card", "b.xci", carddump({"check", "b.xci", "--json"}));
    writeDat(dir / "one.dat", "one",
             {a,
              {"lost card", "lost.xci", 1u << 20, "01234567", std::string(40, '1')},
              {"lost too", "too.xci", 12345, "89abcdef", std::string(40, '2')}});
    fs::create_directory(dir / "more");
    writeDat(dir / "more" / "two.xml", "two", {b});
    std::vector<std::string> args = {"check", "a.xci",   "b.xci", "c.xci", "d.xci",    "--jsonl",
                                     "--dat", "one.dat", "--dat", "more",  "--fixdat", "fix.dat"};
    const Result r = carddump(args);
    EXPECT_EQ(r.status, 1) << r.err;
    const std::vector<nlohmann::json> docs = jsonLines(r.out);
    ASSERT_EQ(docs.size(), 5u) << r.out;
    EXPECT_EQ(docs[0]["dat"]["game"], "a card");
    EXPECT_EQ(docs[0]["dat"]["dat"], "one");
    EXPECT_EQ(docs[0]["dat"]["form"], nlohmann::json::array());
    EXPECT_EQ(docs[0]["ok"], true);
    EXPECT_EQ(docs[1]["dat"]["game"], "b card");
    EXPECT_EQ(docs[1]["dat"]["dat"], "two");
    EXPECT_EQ(docs[1]["ok"], false); // matched, but its checks fail
    // The untrimmed image is the first one with its padding: its trimmed form is that entry.
    EXPECT_EQ(docs[2]["dat"]["game"], "a card");
    EXPECT_EQ(docs[2]["dat"]["form"], nlohmann::json::array({"trimmed"}));
    EXPECT_EQ(docs[2]["ok"], true);
    EXPECT_EQ(docs[3]["dat"]["matched"], false);
    const nlohmann::json& dats = docs[4]["summary"]["dats"];
    ASSERT_EQ(dats.size(), 2u) << docs[4];
    EXPECT_EQ(docs[2]["verdict"], "have");
    EXPECT_EQ(docs[2]["duplicate_of"], "a.xci");
    const auto counts = [](const nlohmann::json& d) {
        return std::vector<int>{d["entries"], d["have"],    d["missing"],
                                d["bad"],     d["unknown"], d["duplicates"]};
    };
    // Entries are had or missing (b's entry only by a damaged image: missing); the images are counted apart.
    EXPECT_EQ(counts(dats[0]), (std::vector<int>{3, 1, 2, 2, 0, 1})) << dats[0];
    EXPECT_EQ(counts(dats[1]), (std::vector<int>{1, 0, 1, 2, 2, 0})) << dats[1];
    EXPECT_EQ(dats[0]["duplicate_images"],
              nlohmann::json::parse(R"([{"path": "c.xci", "duplicate_of": "a.xci",
        "game": "a card", "rom": "a.xci"}])"));
    EXPECT_EQ(dats[0]["missing_entries"], nlohmann::json::parse(R"([{"game": "lost card", "rom": "lost.xci"},
        {"game": "lost too", "rom": "too.xci"}])"));
    EXPECT_EQ(dats[1]["path"], "more/two.xml");
    // The fixdat lists the missing entries and reads back as a DAT of them.
    const std::string fix = slurp(dir / "fix.dat");
    EXPECT_NE(fix.find("<name>one + two (fixdat)</name>"), std::string::npos) << fix;
    EXPECT_NE(fix.find("lost.xci"), std::string::npos) << fix;
    EXPECT_EQ(fix.find("a.xci"), std::string::npos) << fix;
    // An OUT that exists is refused before any image is checked.
    const Result again = carddump(args);
    EXPECT_EQ(again.status, 2);
    EXPECT_TRUE(again.out.empty()) << again.out;
    EXPECT_EQ(slurp(dir / "fix.dat"), fix);
    // The text summary says the same.
    args = {"check", "a.xci", "b.xci", "c.xci", "d.xci", "--dat", "one.dat", "--dat", "more"};
    const Result text = carddump(args);
    EXPECT_TRUE(text.out.starts_with("have      a.xci: \"a card\" rom \"a.xci\" of one\n")) << text.out;
    EXPECT_NE(text.out.find("have      c.xci: \"a card\" rom \"a.xci\" (form: trimmed) of one; duplicate of "
                            "a.xci\n"),
              std::string::npos)
        << text.out;
    EXPECT_NE(
        text.out.find(
            "dat \"one\" (one.dat): 3 entries: 1 have, 2 missing; images: 2 bad, 0 unknown, 1 duplicate\n"
            "  missing \"lost card\" rom \"lost.xci\"\n  missing \"lost too\" rom \"too.xci\"\n"
            "  duplicate c.xci of a.xci: \"a card\" rom \"a.xci\"\n"
            "dat \"two\" (more/two.xml): 1 entry: 0 have, 1 missing; images: 2 bad, 2 unknown, 0 "
            "duplicates\n  missing \"b card\" rom \"b.xci\"\n"),
        std::string::npos)
        << text.out;
    EXPECT_EQ(carddump({"check", "a.xci", "--fixdat", "x.dat"}).status, 2);
    // OUT that cannot be created (here, root too cannot make a file) is refused before any image is read.
    const Result cannot =
        carddump({"check", "a.xci", "b.xci", "--dat", "one.dat", "--fixdat", "/proc/fix.dat", "--jsonl"});
    EXPECT_EQ(cannot.status, 2);
    EXPECT_EQ(cannot.out, "");
    EXPECT_TRUE(cannot.err.starts_with("carddump: cannot create /proc/fix.dat: ")) << cannot.err;
}

/// An image's result without what tells a run that read it from one that took it from the cache.
nlohmann::json verdictOnly(nlohmann::json doc) {
    for (const char* key : {"from_cache", "checked_at", "bytes_read"}) {
        doc.erase(key);
    }
    return doc;
}

/// The images of a --jsonl run (the summary left out).
std::vector<nlohmann::json> imagesOf(const Result& r) {
    std::vector<nlohmann::json> docs = jsonLines(r.out);
    if (!docs.empty()) {
        docs.pop_back();
    }
    return docs;
}

// A second run over unchanged images reads none of them and gives every verdict again, each from the cache
// with the time it was made; an image touched since is read again, and it alone.
TEST_F(Collection, CacheReadsOnlyWhatChanged) {
    std::vector<std::string> args = {"check", "--jsonl", "--jobs", "1", "--cache", "cache.db"};
    for (const std::string& image : mixedImages(dir)) {
        args.push_back(image);
    }
    const Result first = carddump(args);
    ASSERT_EQ(first.status, 2) << first.err;
    EXPECT_EQ(first.err.find("cache"), std::string::npos) << first.err;
    const std::vector<nlohmann::json> read = imagesOf(first);
    ASSERT_EQ(read.size(), 8u) << first.out;
    // The last image is the first one again: its verdict was kept a moment before.
    for (size_t i = 0; i + 1 < read.size(); i++) {
        EXPECT_EQ(read[i].value("from_cache", false), false) << read[i];
    }
    args[3] = "8";
    const Result second = carddump(args);
    EXPECT_EQ(second.status, first.status);
    EXPECT_EQ(second.err, first.err);
    const std::vector<nlohmann::json> again = imagesOf(second);
    ASSERT_EQ(again.size(), read.size()) << second.out;
    for (size_t i = 0; i < read.size(); i++) {
        SCOPED_TRACE(read[i]["path"]);
        EXPECT_EQ(verdictOnly(again[i]), verdictOnly(read[i]));
        if (read[i].contains("error")) {
            continue; // missing: nothing to keep
        }
        EXPECT_EQ(again[i]["from_cache"], true);
        EXPECT_EQ(again[i]["bytes_read"], 0);
        EXPECT_TRUE(again[i].contains("checked_at"));
    }
    EXPECT_EQ(jsonLines(second.out).back(), jsonLines(first.out).back());

    const auto when = fs::last_write_time(dir / "c.xci");
    fs::last_write_time(dir / "c.xci", when + std::chrono::seconds(1));
    const std::vector<nlohmann::json> third = imagesOf(carddump(args));
    ASSERT_EQ(third.size(), read.size());
    for (size_t i = 0; i < read.size(); i++) {
        if (!read[i].contains("error")) {
            EXPECT_EQ(third[i]["from_cache"], read[i]["path"] != "c.xci") << third[i];
        }
        EXPECT_EQ(verdictOnly(third[i]), verdictOnly(read[i]));
    }
    // The text output says where a verdict came from.
    args[1] = "--verbose";
    EXPECT_NE(carddump(args).out.find("  from the cache: checked 20"), std::string::npos);
}

/// The forms of an image's result, as what each changed.
std::vector<nlohmann::json> formsOf(const nlohmann::json& doc) {
    std::vector<nlohmann::json> forms;
    for (const nlohmann::json& f : doc["forms"]) {
        forms.push_back(f["form"]);
    }
    return forms;
}

// A verdict cached without a form that the DATs of a later run ask for (the full form of a trimmed image,
// once a DAT has an entry of its size) is not taken from the cache: the image is read again.
TEST_F(Collection, CachedVerdictLackingAFormIsReadAgain) {
    writeBytes(dir / "a.xci", sampleImage());
    writeDat(dir / "full.dat", "full",
             {{"full card", "a.xci", 952ull << 20, "01234567", std::string(40, '3')}});
    const auto run = [&](bool dat) {
        std::vector<std::string> args = {"check", "a.xci", "--json", "--cache", "cache.db"};
        if (dat) {
            args.insert(args.end(), {"--dat", "full.dat"});
        }
        return carddump(args).json();
    };
    const nlohmann::json plain = run(false);
    EXPECT_EQ(formsOf(plain), std::vector<nlohmann::json>{nlohmann::json::array()});
    const nlohmann::json withDat = run(true);
    EXPECT_EQ(withDat["from_cache"], false);
    const std::vector<nlohmann::json> forms = formsOf(withDat);
    EXPECT_NE(std::find(forms.begin(), forms.end(), nlohmann::json::array({"full"})), forms.end()) << withDat;
    EXPECT_EQ(run(true)["from_cache"], true);
    EXPECT_EQ(formsOf(run(true)), forms);
    // A verdict with more forms than asked for serves.
    EXPECT_EQ(run(false)["from_cache"], true);
}

// The padding of a trimmed image's full form is hashed only for an entry that could match it: one of its
// size and CRC32 (which costs nothing), or of its size and no CRC32. For an entry of its size alone the
// form has its CRC32 and no other digest; a cached verdict lacking what a later DAT needs is read again.
TEST_F(Collection, FullFormPaddingHashedOnlyForAnEntryOfItsCrc) {
    writeBytes(dir / "a.xci", sampleImage());
    const auto fullForm = [](const nlohmann::json& doc) {
        for (const nlohmann::json& f : doc["forms"]) {
            if (f["form"] == nlohmann::json::array({"full"})) {
                return f;
            }
        }
        ADD_FAILURE() << "no full form in " << doc;
        return nlohmann::json();
    };
    const nlohmann::json all = fullForm(carddump({"check", "a.xci", "--json", "--forms", "all"}).json());
    const std::string crc = all["digests"]["crc32"], sha1 = all["digests"]["sha1"];
    ASSERT_EQ(all["size"], 952ull << 20);
    writeDat(dir / "other.dat", "other",
             {{"full card", "a.xci", 952ull << 20, "01234567", std::string(40, '3')}});
    writeDat(dir / "crc.dat", "crc", {{"full card", "a.xci", 952ull << 20, crc, sha1}});
    {
        std::ofstream out(dir / "nocrc.dat");
        out << "<datafile><game name=\"full card\"><rom name=\"a.xci\" size=\"" << (952ull << 20)
            << "\" sha1=\"" << sha1 << "\"/></game></datafile>\n";
    }
    const auto run = [&](const char* dat, const std::string& cache) {
        return carddump({"check", "a.xci", "--json", "--cache", cache, "--dat", dat});
    };
    for (const char* dat : {"crc.dat", "nocrc.dat"}) {
        SCOPED_TRACE(dat);
        const std::string cache = std::string(dat) + ".db";
        const Result other = run("other.dat", cache);
        EXPECT_EQ(other.status, 1) << other.err;
        EXPECT_EQ(fullForm(other.json())["digests"], nlohmann::json({{"crc32", crc}})) << other.out;
        for (const bool cached : {false, true}) {
            const Result r = run(dat, cache);
            const nlohmann::json doc = r.json();
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(doc["from_cache"], cached);
            EXPECT_EQ(doc["dat"]["game"], "full card") << doc["dat"];
            EXPECT_EQ(doc["dat"]["form"], nlohmann::json::array({"full"}));
            EXPECT_EQ(fullForm(doc), all);
        }
        // A verdict with more digests than asked for serves.
        EXPECT_EQ(run("other.dat", cache).json()["from_cache"], true);
    }
}

// A directory is walked: its images in a list (even one), the other files counted as skipped.
TEST_F(Collection, DirectoryGivesAListAndCountsWhatIsSkipped) {
    fs::create_directories(dir / "games" / "sub");
    writeBytes(dir / "games" / "sub" / "renamed.bin", sampleImage());
    writeBytes(dir / "games" / "readme.txt", fixtures::noise(100, 1));
    writeBytes(dir / "games" / "empty", {});
    Result r = carddump({"check", "games", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    const nlohmann::json doc = r.json();
    ASSERT_TRUE(doc.is_array()) << r.out;
    ASSERT_EQ(doc.size(), 1u);
    EXPECT_EQ(doc[0]["path"], "games/sub/renamed.bin");
    r = carddump({"check", "games"});
    EXPECT_TRUE(
        r.out.ends_with("summary: 1 image: 1 ok, 0 bad, 0 unreadable; 2 files skipped\n"
                        "skipped: empty\n  games/empty\n"
                        "skipped: not an image: no card header at 0x100 or 0x1100, no partition header at 0\n"
                        "  games/readme.txt\n"))
        << r.out;
    r = carddump({"check", "games", "missing"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("missing"), std::string::npos) << r.err;
}

// What a directory held is summed up, a folder-form image given alone included (JSON still gives its one
// object); the paths the walk could not read are counted with the rest (status 2).
TEST_F(Collection, SummaryCountsWhatTheWalkFound) {
    fs::create_directories(dir / "folder");
    writeBytes(dir / "folder" / "00", sampleImage());
    Result r = carddump({"check", "folder"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("summary: 1 image: 1 ok, 0 bad, 0 unreadable; 0 files skipped\n")) << r.out;
    r = carddump({"check", "folder", "--json"});
    EXPECT_TRUE(r.json().is_object()) << r.out;

    fs::path deep = dir / "games";
    for (size_t i = 0; i < 130; i++) { // past the depth the walk goes to
        deep /= "d";
    }
    fs::create_directories(deep);
    writeBytes(dir / "games" / "game.xci", sampleImage());
    r = carddump({"check", "games"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("nested deeper than"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.ends_with("summary: 1 image: 1 ok, 0 bad, 0 unreadable; 0 files skipped; 1 path "
                                "of the directories could not be read\n"))
        << r.out;
    r = carddump({"check", "games", "--jsonl"});
    const std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
    EXPECT_EQ(nlohmann::json::parse(last)["summary"]["walk_errors"], 1) << r.out;
}

struct BadCache {
    const char* name;
    std::function<void(const fs::path& cache)> make;
};

/// A process a case started that holds the cache locked: ended after the case.
pid_t lockHolder = 0;

class CheckBadCache : public ImageToolTest, public ::testing::WithParamInterface<BadCache> {
  protected:
    void TearDown() override {
        if (lockHolder > 0) {
            ::kill(lockHolder, SIGKILL);
            waitFor(lockHolder);
            lockHolder = 0;
        }
    }
};

// A cache that cannot be used gives a warning and changes no verdict, no status and no other output.
TEST_P(CheckBadCache, ChangesNoVerdict) {
    std::vector<std::string> args = {"check", "--jsonl", "--jobs", "3"};
    for (const std::string& image : mixedImages(dir)) {
        args.push_back(image);
    }
    const Result plain = carddump(args);
    // A cache with every verdict in it, made unusable.
    const fs::path cache = dir / "cache.db";
    args.insert(args.end(), {"--cache", cache.string()});
    ASSERT_EQ(carddump(args).status, plain.status);
    GetParam().make(cache);
    const Result r = carddump(args);
    EXPECT_EQ(r.status, plain.status);
    EXPECT_NE(r.err.find("cache"), std::string::npos) << r.err;
    const std::vector<nlohmann::json> want = imagesOf(plain), got = imagesOf(r);
    ASSERT_EQ(got.size(), want.size()) << r.out;
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(verdictOnly(got[i]), verdictOnly(want[i]));
        EXPECT_EQ(got[i].value("from_cache", false), false) << got[i];
    }
    EXPECT_EQ(jsonLines(r.out).back(), jsonLines(plain.out).back());
}

/// Runs a Python program with `args`.
void python(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-c", program};
    all.insert(all.end(), args.begin(), args.end());
    const Result r = runProgram("python3", all, fs::temp_directory_path());
    ASSERT_EQ(r.status, 0) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    ImageTool, CheckBadCache,
    ::testing::Values(
        BadCache{"Truncated", [](const fs::path& c) { fs::resize_file(c, fs::file_size(c) / 2); }},
        BadCache{"Garbage", [](const fs::path& c) { writeBytes(c, fixtures::noise(64 << 10, 8)); }},
        BadCache{"Emptied", [](const fs::path& c) { writeBytes(c, Bytes(4096, 0)); }},
        BadCache{"Foreign",
                 [](const fs::path& c) {
                     fs::remove(c);
                     python("import sqlite3,sys; d=sqlite3.connect(sys.argv[1]); "
                            "d.execute('create table verdicts (x)'); d.commit()",
                            {c.string()});
                 }},
        BadCache{"Directory",
                 [](const fs::path& c) {
                     fs::remove(c);
                     fs::create_directory(c);
                 }},
        BadCache{"Locked",
                 [](const fs::path& c) {
                     // Another process holds the database locked for longer than a run waits (while the
                     // cache is being made: a cache in use lets readers in).
                     fs::remove(c);
                     lockHolder = ::fork();
                     if (lockHolder == 0) {
                         ::execlp(
                             "python3", "python3", "-c",
                             "import sqlite3,sys,time; d=sqlite3.connect(sys.argv[1], isolation_level=None); "
                             "d.execute('begin exclusive'); open(sys.argv[1] + '.held', 'w').close(); "
                             "time.sleep(12)",
                             c.c_str(), nullptr);
                         ::_exit(127);
                     }
                     const fs::path held = c.string() + ".held";
                     for (int i = 0; i < 1000 && !fs::exists(held); i++) {
                         std::this_thread::sleep_for(std::chrono::milliseconds(10));
                     }
                     ASSERT_TRUE(fs::exists(held));
                 }}),
    testsupport::caseName);

/// A collection of every kind of dump, checked in this process against one DAT.
class WholeCollection : public ImageToolTest {
  protected:
    /// runCheck over `paths` with `args` set; its status and outputs.
    Result check(const std::vector<std::string>& paths, const std::function<void(tool::CheckOptions&)>& set) {
        tool::CheckOptions opts;
        opts.quiet = true;
        set(opts);
        std::ostringstream out, err;
        Result r;
        r.status = tool::runCheck(paths, opts, out, err);
        r.out = out.str();
        r.err = err.str();
        return r;
    }

    /// The image's entry in the DAT: its size and digests, in the form `form` of its check.
    DatEntry entry(const std::string& game, const fs::path& image, const std::vector<std::string>& form) {
        const Result r = check({image.string()}, [](tool::CheckOptions& o) {
            o.format = tool::CheckFormat::Json;
            o.formsAll = true;
        });
        const nlohmann::json doc = r.json();
        for (const nlohmann::json& f : doc["forms"]) {
            if (f["form"] == nlohmann::json(form)) {
                return {game, image.filename().string(), f["size"], f["digests"]["crc32"],
                        f["digests"]["sha1"]};
            }
        }
        ADD_FAILURE() << "no such form of " << image << ": " << r.out;
        return {};
    }

    void writeParts(const fs::path& first, const fs::path& second, const Bytes& b) {
        const long half = long(b.size() + 1) / 2;
        writeBytes(first, Bytes(b.begin(), b.begin() + half));
        writeBytes(second, Bytes(b.begin() + half, b.end()));
    }
};

struct Expected {
    std::string verdict;
    std::string game; ///< the entry matched ("" for none)
    std::vector<std::string> form;
    std::string duplicateOf; ///< the file name of the image that had the entry first
};

/// The rows of CSV text (RFC 4180: quoted fields, quotes doubled, rows ending in CRLF).
std::vector<std::vector<std::string>> csvRows(const std::string& text) {
    std::vector<std::vector<std::string>> rows(1);
    std::string field;
    bool quoted = false;
    for (size_t i = 0; i < text.size(); i++) {
        const char ch = text[i];
        if (quoted) {
            if (ch == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                i++;
            } else if (ch == '"') {
                quoted = false;
            } else {
                field += ch;
            }
        } else if (ch == '"') {
            quoted = true;
        } else if (ch == ',') {
            rows.back().push_back(std::move(field));
            field.clear();
        } else if (ch == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            rows.back().push_back(std::move(field));
            field.clear();
            rows.emplace_back();
            i++;
        } else {
            field += ch;
        }
    }
    EXPECT_TRUE(field.empty() && rows.back().empty()) << "the last row ends in CRLF";
    rows.pop_back();
    return rows;
}

/// "as is", or the names of what a form changed joined by ", ".
std::string formText(const nlohmann::json& form) {
    std::string s;
    for (const nlohmann::json& c : form) {
        s += (s.empty() ? "" : ", ") + c.get<std::string>();
    }
    return s.empty() ? "as is" : s;
}

// Untrimmed and trimmed dumps (the DAT listing the full form of the trimmed one), with and without the
// certificate, with a key area, split in the three namings, a partition dump in two DATs, duplicates, a
// corrupted image, a dump whose header is damaged, an empty dump, a sound image no entry lists, files that
// are not images and an entry no image matches: every verdict, form and tally, the skipped files named, the
// fixdat, the same output whatever the jobs, and the lines of text and rows of CSV saying what the JSON
// says.
TEST_F(WholeCollection, EveryDumpIsFoundMatchedAndCounted) {
    const fs::path c = dir / "collection";
    fs::create_directories(c / "folder.xci");
    // Cards of 2 GB, so that only the trimmed dump of a 1 GB card below has a full form of the DAT's
    // entry's size to compute (952 MiB of padding hashed).
    Bytes withCert = sampleImage();
    withCert[0x10D] = 0xF8;
    Bytes blank = withCert;
    std::fill(blank.begin() + 0x7000, blank.begin() + 0x7200, 0xFF);
    writeBytes(c / "certificate.xci", withCert);
    writeBytes(c / "nocert.xci", blank);
    Bytes corrupt = blank;
    corrupt[Layout{corrupt}.fileData(2, 0) + 5] ^= 1;
    writeBytes(c / "corrupt.xci", corrupt);
    Bytes keyArea = fixtures::noise(0x1000, 77);
    keyArea.insert(keyArea.end(), withCert.begin(), withCert.end());
    writeBytes(c / "keyarea.xci", keyArea);
    writeParts(c / "split.xci", c / "split.xci1", blank);
    writeParts(c / "name.xc0", c / "name.xc1", blank);
    writeParts(c / "folder.xci" / "00", c / "folder.xci" / "01", blank);
    writeBytes(c / "partition.hfs0", fixtures::buildHfs0({{"program.dat", fixtures::noise(300000, 4)},
                                                          {"meta", fixtures::noise(700, 5)}}));
    fixtures::XciLayout other;
    other.secure = {{"game.bin", fixtures::noise(50000, 21)}};
    other.partition1Size = 0x80000;
    other.seed = 21;
    Bytes trimmed = fixtures::buildXci(other);
    writeBytes(c / "trimmed.xci", trimmed);
    other.seed = 22;
    Bytes untrimmed = fixtures::buildXci(other);
    untrimmed[0x10D] = 0xF8;
    untrimmed.resize(untrimmed.size() + 0x40000, 0xFF);
    writeBytes(c / "untrimmed.xci", untrimmed);
    writeBytes(c / "notes.txt", fixtures::noise(3000, 5));
    Bytes damaged = withCert;
    damaged[0x101] ^= 1; // the header's magic
    writeBytes(c / "damaged.xci", damaged);
    writeBytes(c / "empty.xci", {});
    writeArchive(c / "game.zip", Packing::ZipDeflate, {{"readme.txt", Bytes(300, 'r')}});
    other.seed = 23;
    const std::string stranger = "stranger, \"the\".xci"; // a name CSV quotes
    writeBytes(c / stranger, fixtures::buildXci(other));

    const DatEntry full = entry("full card", c / "trimmed.xci", {"full"});
    EXPECT_EQ(full.size, 952ull << 20) << "a 1 GB card's full image";
    writeDat(dir / "games.dat", "games",
             {entry("blank card", c / "nocert.xci", {}),
              entry("partition card", c / "partition.hfs0", {}),
              full,
              entry("untrimmed card", c / "untrimmed.xci", {}),
              {"lost card", "lost.xci", 1u << 20, "01234567", std::string(40, '1')}});
    writeDat(dir / "more.dat", "more", {entry("hfs card", c / "partition.hfs0", {})});

    const std::map<std::string, Expected> want = {
        {"certificate.xci", {"have", "blank card", {"certificate blanked"}, ""}},
        {"corrupt.xci", {"bad", "", {}, ""}},
        {"damaged.xci", {"bad", "", {}, ""}},
        {"empty.xci", {"bad", "", {}, ""}},
        {"folder.xci", {"have", "blank card", {}, "certificate.xci"}},
        {"keyarea.xci",
         {"have", "blank card", {"certificate blanked", "key area removed"}, "certificate.xci"}},
        {"name.xc0", {"have", "blank card", {}, "certificate.xci"}},
        {"nocert.xci", {"have", "blank card", {}, "certificate.xci"}},
        {"partition.hfs0", {"have", "partition card", {}, ""}},
        {"split.xci", {"have", "blank card", {}, "certificate.xci"}},
        {stranger, {"unknown", "", {}, ""}},
        {"trimmed.xci", {"have", "full card", {"full"}, ""}},
        {"untrimmed.xci", {"have", "untrimmed card", {}, ""}}};
    const auto run = [&](tool::CheckFormat format, unsigned jobs, const char* fixdat) {
        return check({c.string()}, [&](tool::CheckOptions& o) {
            o.format = format;
            o.jobs = jobs;
            o.dats = {(dir / "games.dat").string(), (dir / "more.dat").string()};
            if (fixdat) {
                o.fixdat = (dir / fixdat).string();
            }
        });
    };
    const Result r = run(tool::CheckFormat::Jsonl, 1, "fix.dat");
    EXPECT_EQ(r.status, 1) << r.err;
    const std::vector<nlohmann::json> docs = jsonLines(r.out);
    ASSERT_EQ(docs.size(), want.size() + 1) << r.out;
    std::vector<std::string> order;
    for (size_t i = 0; i + 1 < docs.size(); i++) {
        const nlohmann::json& d = docs[i];
        const std::string name = fs::path(d["path"].get<std::string>()).filename().string();
        order.push_back(name);
        SCOPED_TRACE(name);
        ASSERT_EQ(want.count(name), 1u);
        const Expected& w = want.at(name);
        EXPECT_EQ(d["verdict"], w.verdict) << d;
        EXPECT_EQ(d["ok"], w.verdict == "have") << d;
        EXPECT_EQ(d.value("duplicate_of", ""), w.duplicateOf.empty() ? "" : (c / w.duplicateOf).string())
            << d;
        EXPECT_EQ(d["dat"].value("game", ""), w.game) << d["dat"];
        // Every DAT an image matches is listed: the partition dump is in both.
        EXPECT_EQ(d["dats"].size(), name == "partition.hfs0" ? 2u : w.game.empty() ? 0u : 1u) << d;
        if (name == "partition.hfs0") {
            EXPECT_EQ(d["dats"][1], nlohmann::json::parse(R"({"dat": "more", "game": "hfs card",
                "rom": "partition.hfs0", "form": []})"));
        }
        if (!w.game.empty()) {
            EXPECT_EQ(d["dat"]["form"], nlohmann::json(w.form));
        }
        if (w.verdict == "bad" && name != "corrupt.xci") {
            EXPECT_EQ(d["checks"][0]["what"], "header") << "the dump whose header is damaged is bad";
        }
        EXPECT_EQ(d["kind"], name == "partition.hfs0" ? "partition image" : "card image");
        EXPECT_EQ(d["key_area"], name == "keyarea.xci");
        EXPECT_EQ(d["forms"][0]["form"], nlohmann::json::array()) << "the image as it is comes first";
        EXPECT_EQ(d["from_cache"], false);
    }
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    // The counts add up: images = have + bad + unknown + unreadable; per DAT, entries = have + missing.
    const nlohmann::json& summary = docs.back()["summary"];
    EXPECT_EQ(summary["images"], want.size());
    const auto counts = [](const nlohmann::json& d, std::vector<const char*> keys) {
        std::vector<int> n;
        for (const char* k : keys) {
            n.push_back(d[k]);
        }
        return n;
    };
    EXPECT_EQ(counts(summary, {"have", "bad", "unknown", "unreadable", "duplicates"}),
              (std::vector<int>{9, 3, 1, 0, 5}))
        << summary;
    EXPECT_EQ(
        summary["skipped_files"],
        nlohmann::json::parse(
            R"([{"path": ")" + (c / "game.zip").string() +
            R"(", "reason": "an archive (zip) holding no image"},
                  {"path": ")" +
            (c / "notes.txt").string() +
            R"(", "reason": "not an image: no card header at 0x100 or 0x1100, no partition header at 0"}])"));
    EXPECT_EQ(summary["skipped"], 2);
    const nlohmann::json& tally = summary["dats"][0];
    EXPECT_EQ(counts(tally, {"entries", "have", "missing", "bad", "unknown", "duplicates"}),
              (std::vector<int>{5, 4, 1, 3, 1, 5}))
        << tally;
    EXPECT_EQ(tally["missing_entries"],
              nlohmann::json::parse(R"([{"game": "lost card", "rom": "lost.xci"}])"));
    ASSERT_EQ(tally["duplicate_images"].size(), 5u);
    EXPECT_EQ(tally["duplicate_images"][0],
              nlohmann::json({{"path", (c / "folder.xci").string()},
                              {"duplicate_of", (c / "certificate.xci").string()},
                              {"game", "blank card"},
                              {"rom", "nocert.xci"}}));
    EXPECT_EQ(counts(summary["dats"][1], {"entries", "have", "missing", "bad", "unknown", "duplicates"}),
              (std::vector<int>{1, 1, 0, 3, 9, 0}))
        << summary["dats"][1];

    // The lines of text and the rows of CSV of the same collection say what the JSON says.
    const Result text = run(tool::CheckFormat::Text, 4, nullptr);
    const Result csv = run(tool::CheckFormat::Csv, 4, nullptr);
    EXPECT_EQ(text.status, r.status);
    EXPECT_EQ(csv.status, r.status);
    const std::vector<std::vector<std::string>> rows = csvRows(csv.out);
    ASSERT_EQ(rows.size(), want.size() + 1) << csv.out;
    EXPECT_EQ(rows[0], (std::vector<std::string>{"path", "verdict", "dat", "game", "rom", "form", "size",
                                                 "crc32", "md5", "sha1", "sha256", "problem"}));
    std::istringstream lines(text.out);
    for (size_t i = 0; i + 1 < docs.size(); i++) {
        const nlohmann::json& d = docs[i];
        const std::string path = d["path"];
        SCOPED_TRACE(path);
        const bool matched = !d["dats"].empty();
        const std::string problem = d["verdict"] == "bad" ? d["checks"][0]["what"].get<std::string>() + ": " +
                                                                d["checks"][0]["detail"].get<std::string>()
                                    : d["verdict"] == "unknown" ? "no DAT entry matches"
                                    : d.contains("duplicate_of")
                                        ? "duplicate of " + d["duplicate_of"].get<std::string>()
                                        : "";
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        std::string verdict = d["verdict"];
        verdict.resize(10, ' ');
        EXPECT_TRUE(line.starts_with(verdict + path)) << line;
        if (matched) {
            const nlohmann::json& m = d["dats"][0];
            EXPECT_NE(line.find(": \"" + m["game"].get<std::string>() + "\" rom \"" +
                                m["rom"].get<std::string>() + "\""),
                      std::string::npos)
                << line;
            EXPECT_EQ(line.find("; also ") != std::string::npos, d["dats"].size() > 1) << line;
        }
        EXPECT_NE(line.find(problem), std::string::npos) << line;
        const std::vector<std::string>& row = rows[i + 1];
        ASSERT_EQ(row.size(), 12u);
        EXPECT_EQ(row[0], path);
        EXPECT_EQ(row[1], d["verdict"]);
        EXPECT_EQ(row[2], matched ? d["dats"][0]["dat"].get<std::string>() : "");
        EXPECT_EQ(row[3], matched ? d["dats"][0]["game"].get<std::string>() : "");
        EXPECT_EQ(row[4], matched ? d["dats"][0]["rom"].get<std::string>() : "");
        EXPECT_EQ(row[5], matched ? formText(d["dats"][0]["form"]) : "");
        EXPECT_EQ(row[6], std::to_string(d["size"].get<uint64_t>()));
        EXPECT_EQ((std::vector<std::string>(row.begin() + 7, row.begin() + 11)),
                  (std::vector<std::string>{d["digests"]["crc32"], d["digests"]["md5"], d["digests"]["sha1"],
                                            d["digests"]["sha256"]}));
        EXPECT_TRUE(row[11].starts_with(problem)) << row[11];
    }
    // Then the summary, the skipped files by reason, and per DAT its entries and images.
    std::string rest(std::istreambuf_iterator<char>(lines), {});
    EXPECT_TRUE(
        rest.starts_with("summary: 13 images: 9 have (5 duplicates), 3 bad, 1 unknown, 0 unreadable; 2 "
                         "files skipped\nskipped: an archive (zip) holding no image\n  " +
                         (c / "game.zip").string() + "\nskipped: not an image: "))
        << rest;
    EXPECT_NE(rest.find("dat \"games\" (" + (dir / "games.dat").string() +
                        "): 5 entries: 4 have, 1 missing; images: 3 bad, 1 unknown, 5 duplicates\n"),
              std::string::npos)
        << rest;

    // A damaged dump alone: bad, status 1.
    fs::create_directories(dir / "one");
    writeBytes(dir / "one" / "game.xci", damaged);
    const Result alone =
        check({(dir / "one").string()}, [](tool::CheckOptions& o) { o.format = tool::CheckFormat::Text; });
    EXPECT_EQ(alone.status, 1) << alone.out;
    EXPECT_TRUE(alone.out.find("  verdict: bad\n") != std::string::npos) << alone.out;
    const std::string fix = slurp(dir / "fix.dat");
    EXPECT_NE(fix.find("<name>games + more (fixdat)</name>"), std::string::npos) << fix;
    EXPECT_NE(fix.find("lost card"), std::string::npos) << fix;
    EXPECT_EQ(fix.find("blank card"), std::string::npos) << fix;
    for (const tool::CheckFormat format : {tool::CheckFormat::Text, tool::CheckFormat::Jsonl}) {
        const Result one = run(format, 1, nullptr), eight = run(format, 8, nullptr);
        EXPECT_EQ(eight.status, one.status);
        EXPECT_EQ(eight.out, one.out);
        EXPECT_EQ(eight.err, one.err);
    }
}

/// What check's stages hand a renderer, kept as a renderer that writes nothing.
class Recorder : public tool::CheckRenderer {
  public:
    struct Seen {
        std::string path, verdict, game, crc32;
        bool readable = false;
        auto operator<=>(const Seen&) const = default;
    };
    size_t found = 0, ended = 0;
    std::vector<Seen> images;
    tool::Tally tally;

    void begin(size_t n) override { found = n; }
    void image(const tool::Listing& l, const tool::ImageOutcome& o) override {
        images.push_back(seen(l, o, true));
    }
    void unreadable(const tool::Listing& l, const tool::ImageOutcome& o) override {
        images.push_back(seen(l, o, false));
    }
    void end(const tool::CheckSummary& s) override {
        ended++;
        tally = s.tally;
        EXPECT_EQ(s.found, found);
    }

  private:
    static Seen seen(const tool::Listing& l, const tool::ImageOutcome& o, bool readable) {
        return {l.path, tool::verdictName(l.verdict), l.matches.empty() ? "" : l.matches.front().rom.game,
                readable ? o.verdict.digests.crc32 : "", readable};
    }
};

// Every output format is one renderer over the same stages: each format shows for every image the verdict,
// the entry and the digest a renderer that writes nothing is given, in the same order, with the same counts
// and the same status, and adds nothing to standard error but text's lines of the images it cannot read.
TEST_F(Collection, EveryFormatRendersWhatTheStagesDecided) {
    std::vector<std::string> images = mixedImages(dir);
    fixtures::XciLayout other = sampleLayout();
    other.seed = 10;
    writeBytes(dir / "u.xci", fixtures::buildXci(other));
    images.push_back("u.xci");
    writeDat(dir / "one.dat", "one",
             {entryOf("a card", "a.xci", carddump({"check", "a.xci", "--json"})),
              {"lost card", "lost.xci", 1u << 20, "01234567", std::string(40, '1')}});
    for (std::string& image : images) {
        image = (dir / image).string();
    }
    tool::CheckOptions opts;
    opts.quiet = true;
    opts.jobs = 3;
    opts.dats = {(dir / "one.dat").string()};
    Recorder recorder;
    std::ostringstream recorderErr;
    const int status = tool::runCheck(images, opts, recorder, recorderErr);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(recorder.ended, 1u);
    ASSERT_EQ(recorder.images.size(), images.size()); // a.xci given twice: checked twice
    std::vector<std::string> verdicts;
    for (const Recorder::Seen& s : recorder.images) {
        verdicts.push_back(s.verdict);
    }
    EXPECT_EQ(verdicts, (std::vector<std::string>{"have", "bad", "have", "bad", "unreadable", "bad", "have",
                                                  "have", "unknown"}));
    EXPECT_EQ(recorder.tally.have, 4u);
    EXPECT_EQ(recorder.tally.duplicates, 3u);

    const auto run = [&](tool::CheckFormat format) {
        tool::CheckOptions o = opts;
        o.format = format;
        std::ostringstream out, err;
        const int s = tool::runCheck(images, o, out, err);
        EXPECT_EQ(s, status);
        return std::pair{out.str(), err.str()};
    };
    const auto fromJson = [](const nlohmann::json& j) {
        const bool readable = j["verdict"] != "unreadable";
        return Recorder::Seen{j["path"], j["verdict"],
                              readable && j["dat"]["matched"] == true ? std::string(j["dat"]["game"]) : "",
                              readable ? std::string(j["digests"]["crc32"]) : "", readable};
    };
    for (const tool::CheckFormat format : {tool::CheckFormat::Json, tool::CheckFormat::Jsonl}) {
        const auto [out, err] = run(format);
        EXPECT_EQ(err, recorderErr.str());
        std::vector<nlohmann::json> docs;
        if (format == tool::CheckFormat::Json) {
            docs = nlohmann::json::parse(out).get<std::vector<nlohmann::json>>();
        } else {
            docs = jsonLines(out);
            ASSERT_FALSE(docs.empty());
            const nlohmann::json summary = docs.back()["summary"];
            docs.pop_back();
            EXPECT_EQ(summary["images"], recorder.tally.images);
            EXPECT_EQ(summary["have"], recorder.tally.have);
            EXPECT_EQ(summary["bad"], recorder.tally.bad);
            EXPECT_EQ(summary["unknown"], recorder.tally.unknown);
            EXPECT_EQ(summary["unreadable"], recorder.tally.unreadable);
            EXPECT_EQ(summary["duplicates"], recorder.tally.duplicates);
        }
        std::vector<Recorder::Seen> shown;
        for (const nlohmann::json& j : docs) {
            shown.push_back(fromJson(j));
        }
        EXPECT_EQ(shown, recorder.images) << out;
    }
    {
        const auto [out, err] = run(tool::CheckFormat::Csv);
        EXPECT_EQ(err, recorderErr.str());
        std::vector<std::vector<std::string>> rows = csvRows(out);
        ASSERT_EQ(rows.size(), recorder.images.size() + 1) << out;
        for (size_t i = 0; i < recorder.images.size(); i++) {
            const Recorder::Seen& s = recorder.images[i];
            EXPECT_EQ(rows[i + 1][0], s.path);
            EXPECT_EQ(rows[i + 1][1], s.verdict);
            EXPECT_EQ(rows[i + 1][3], s.game);
            EXPECT_EQ(rows[i + 1][7], s.crc32);
        }
    }
    {
        const auto [out, err] = run(tool::CheckFormat::Text);
        std::istringstream lines(out);
        ASSERT_TRUE(err.starts_with(recorderErr.str())) << err;
        std::istringstream errLines(err.substr(recorderErr.str().size()));
        for (const Recorder::Seen& s : recorder.images) {
            std::string line;
            std::getline(lines, line);
            EXPECT_TRUE(line.starts_with(tool::column(s.verdict, 10) + s.path)) << line;
            if (!s.readable) {
                std::getline(errLines, line);
                EXPECT_TRUE(line.starts_with("carddump: " + s.path + ": cannot be read: ")) << line;
            }
        }
        std::string more;
        EXPECT_FALSE(std::getline(errLines, more)) << more;
    }
}

TEST(CheckProgressLine, CountsImagesBytesSpeedAndTimeLeft) {
    EXPECT_EQ(tool::CheckProgress::line(1, 4, 100 << 20, 300 << 20, 2.0),
              "1 of 4 images, 100.0 MiB of 300.0 MiB, 50.0 MiB/s, 4 s left");
    EXPECT_EQ(tool::CheckProgress::line(3, 40, 1ull << 30, 100ull << 30, 10.0),
              "3 of 40 images, 1.0 GiB of 100.0 GiB, 102.4 MiB/s, 16 min 30 s left");
    EXPECT_EQ(tool::CheckProgress::line(0, 2, 0, 1 << 20, 0.0),
              "0 of 2 images, 0 bytes of 1.0 MiB, 0 bytes/s, -- left");
}

// On a terminal the progress line goes to standard error (and never to the output), unless --quiet.
TEST_F(Collection, ShowsProgressOnATerminal) {
    std::vector<std::string> images;
    for (int i = 0; i < 6; i++) {
        images.push_back("img" + std::to_string(i) + ".xci");
        writeLongImage(dir / images.back(), 48 << 20);
    }
    for (const bool quiet : {false, true}) {
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave, 0);
        std::vector<std::string> args = {"check", "--jobs", "1"};
        args.insert(args.end(), images.begin(), images.end());
        if (quiet) {
            args.push_back("--quiet");
        }
        const pid_t pid = startCarddump(args, dir, dir / "out.txt", slave);
        ::close(slave);
        std::string shown;
        char buf[4096];
        for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) {
            shown.append(buf, size_t(n));
        }
        ::close(master);
        EXPECT_EQ(waitFor(pid), 0);
        const std::string out = slurp(dir / "out.txt");
        EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
        if (quiet) {
            EXPECT_TRUE(shown.empty()) << shown;
        } else {
            EXPECT_NE(shown.find(" of 6 images, "), std::string::npos) << shown;
            EXPECT_NE(shown.find(" left"), std::string::npos) << shown;
            EXPECT_TRUE(shown.ends_with("\r\x1b[K")) << "the line is not cleared at the end";
        }
    }
}

} // namespace
} // namespace images_test
