// check, info and ls of images inside zip and 7z archives: the verdicts, forms and DAT matches of the
// dumps on disk; the cache keyed by the archive and the member; the archive's checksum a check of its
// own beside the card's hashes; hostile archives a clear line at a bounded cost, nothing written.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "images/commands/image_check.h"
#include "support/archive_files.h"
#include "support/cases.h"
#include "support/host_fault_loop.h"
#include "support/image_files.h"

namespace images_test {
namespace {

using testsupport::PrintTo;

using Docs = std::map<std::string, nlohmann::json>;

/// The documents of a check --jsonl run by the path under `root` ("FORM/game.xci").
Docs docsUnder(const Result& r, const std::string& root) {
    Docs docs;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        nlohmann::json d = nlohmann::json::parse(line);
        if (d.contains("path")) {
            const std::string path = d["path"];
            EXPECT_TRUE(path.starts_with(root + "/")) << path;
            docs[path.substr(root.size() + 1)] = std::move(d);
        }
    }
    return docs;
}

/// What must be the same of an image on disk and in an archive: all but where it is, its parts, what was
/// read and the archive's own check.
nlohmann::json verdictOf(nlohmann::json d) {
    for (const char* k : {"path", "parts", "bytes_read", "from_cache", "checked_at", "duplicate_of"}) {
        d.erase(k);
    }
    nlohmann::json checks = nlohmann::json::array();
    for (const nlohmann::json& c : d["checks"]) {
        if (c["what"] != "archive") {
            checks.push_back(c["what"].get<std::string>() + (c["ok"].get<bool>() ? " ok" : " failed"));
        }
    }
    d["checks"] = checks;
    return d;
}

void writeDat(const fs::path& p, const std::vector<std::pair<std::string, nlohmann::json>>& entries) {
    std::ofstream out(p);
    out << "<?xml version=\"1.0\"?>\n<datafile><header><name>forms</name></header>\n";
    for (const auto& [rom, d] : entries) {
        out << "<game name=\"" << rom << "\"><rom name=\"" << rom << ".xci\" size=\"" << d["size"]
            << "\" crc=\"" << d["digests"]["crc32"].get<std::string>() << "\" sha1=\""
            << d["digests"]["sha1"].get<std::string>() << "\"/></game>\n";
    }
    out << "<game name=\"lost\"><rom name=\"lost.xci\" size=\"4096\" "
           "crc=\"01234567\"/></game>\n</datafile>\n";
}

/// Every form of the sample image on disk under `disk`/FORM and as the members FORM/... of one archive.
std::vector<Member> storeForms(const fs::path& disk) {
    std::vector<Member> members;
    for (const FormCase& c : kForms) {
        const fs::path in = disk / c.name;
        const StoredForm f = storeForm(in, c);
        for (const fs::path& p : f.parts) {
            members.push_back({std::string(c.name) + "/" + fs::relative(p, in).string(), readBytes(p)});
        }
    }
    return members;
}

class ArchiveCheck : public ImageToolTest, public ::testing::WithParamInterface<Packing> {};

TEST_P(ArchiveCheck, VerdictsFormsAndMatchesAreThoseOnDisk) {
    const fs::path disk = dir / "disk", archive = dir / "forms.archive";
    std::vector<Member> members = storeForms(disk);
    // The archive stores each image's later parts before its first.
    std::reverse(members.begin(), members.end());
    writeArchive(archive, GetParam(), members);

    const Result plain = carddump({"check", disk.string(), "--jsonl"});
    ASSERT_EQ(plain.status, 0) << plain.out << plain.err;
    const Docs first = docsUnder(plain, disk.string());
    ASSERT_EQ(first.size(), std::size(kForms));
    writeDat(dir / "forms.dat", {{"trimmed", first.at("Trimmed/game.xci")},
                                 {"keyed", first.at("KeyArea/game.xci")},
                                 {"partition", first.at("Partition/game.xci")}});

    const Result onDisk = carddump({"check", disk.string(), "--dat", "forms.dat", "--jsonl"});
    const Result inArchive = carddump({"check", archive.string(), "--dat", "forms.dat", "--jsonl"});
    EXPECT_EQ(inArchive.status, onDisk.status) << inArchive.err;
    EXPECT_EQ(inArchive.err, "");
    const Docs want = docsUnder(onDisk, disk.string()), got = docsUnder(inArchive, archive.string());
    ASSERT_EQ(got.size(), want.size());
    size_t matched = 0;
    for (const auto& [path, d] : want) {
        SCOPED_TRACE(path);
        ASSERT_EQ(got.count(path), 1u);
        const nlohmann::json& a = got.at(path);
        EXPECT_EQ(verdictOf(a), verdictOf(d));
        matched += d["dats"].empty() ? 0 : 1;
        // The archive's checksum of every part was compared with its bytes.
        const nlohmann::json archiveCheck = {{"what", "archive"}, {"ok", true}};
        EXPECT_NE(std::find(a["checks"].begin(), a["checks"].end(), archiveCheck), a["checks"].end())
            << a["checks"];
        ASSERT_EQ(a["parts"].size(), d["parts"].size());
        EXPECT_TRUE(a["parts"][0].get<std::string>().starts_with(archive.string() + "/" +
                                                                 path.substr(0, path.find('/'))));
    }
    EXPECT_GE(matched, 3u);
    // The summary's DAT tally too, the images named where they are.
    const auto tally = [](const Result& r, const fs::path& root) {
        std::string t = r.out.substr(r.out.rfind("{\"summary\""));
        for (size_t at = 0; (at = t.find(root.string(), at)) != std::string::npos;) {
            t.replace(at, root.string().size(), "ROOT");
        }
        return nlohmann::json::parse(t).at("summary").at("dats");
    };
    EXPECT_EQ(tally(inArchive, archive), tally(onDisk, disk));

    // The text and CSV lines name the member as ARCHIVE/MEMBER.
    const Result text = carddump({"check", archive.string(), "--dat", "forms.dat"});
    EXPECT_NE(text.out.find("have      " + archive.string() + "/Trimmed/game.xci: \"trimmed\""),
              std::string::npos)
        << text.out;
    const Result csv = carddump({"check", archive.string(), "--csv"});
    EXPECT_NE(csv.out.find("\n" + archive.string() + "/Folder/game.xci,"), std::string::npos) << csv.out;
}

INSTANTIATE_TEST_SUITE_P(ImageTool, ArchiveCheck,
                         ::testing::Values(Packing::ZipStored, Packing::ZipDeflate, Packing::SevenZip),
                         [](const auto& info) { return std::string(packingName(info.param)); });

/// The verdicts kept in the cache for members, read back without a byte of the archive read; the archive
/// changed is read again. A cache of the schema before members were kept is used, its verdicts with it.
TEST_F(ImageToolTest, ArchiveCacheMakesARescanReadNothing) {
    writeBytes(dir / "plain.xci", sampleImage());
    const Result plain = carddump({"check", "plain.xci", "--cache", "c.db", "--json"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    {
        // Back to the first schema, as an earlier version made it.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir / "c.db").c_str(), &db), SQLITE_OK);
        char* msg = nullptr;
        EXPECT_EQ(
            sqlite3_exec(db,
                         "DROP INDEX verdicts_key; ALTER TABLE verdicts DROP COLUMN member;"
                         "CREATE UNIQUE INDEX verdicts_key ON verdicts(checks_version, dev, ino);"
                         "UPDATE cache_info SET value = '1' WHERE name = 'schema'; PRAGMA user_version = 1;",
                         nullptr, nullptr, &msg),
            SQLITE_OK)
            << msg;
        sqlite3_free(msg);
        sqlite3_close(db);
    }
    const Bytes img = sampleImage();
    writeArchive(dir / "two.zip", Packing::ZipDeflate,
                 {{"a.xci", img},
                  {"b/game.xci", Bytes(img.begin(), img.begin() + 0x80000)},
                  {"b/game.xci1", Bytes(img.begin() + 0x80000, img.end())}});
    const auto run = [&] {
        const Result r = carddump({"check", "plain.xci", "two.zip", "--cache", "c.db", "--jsonl"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        std::vector<nlohmann::json> docs;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            docs.push_back(nlohmann::json::parse(line));
        }
        docs.pop_back(); // the summary
        return docs;
    };
    const std::vector<nlohmann::json> once = run();
    ASSERT_EQ(once.size(), 3u);
    EXPECT_EQ(once[0]["from_cache"], true); // kept by the schema before
    EXPECT_EQ(once[0]["digests"], plain.json()["digests"]);
    EXPECT_EQ(once[1]["from_cache"], false);
    EXPECT_GT(once[1]["bytes_read"], 0);
    EXPECT_EQ(once[2]["path"], "two.zip/b/game.xci");
    const std::vector<nlohmann::json> twice = run();
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(twice[i]["from_cache"], true) << twice[i]["path"];
        EXPECT_EQ(twice[i]["bytes_read"], 0);
        EXPECT_EQ(verdictOf(twice[i]), verdictOf(once[i]));
    }
    // Another archive of the same name: read again.
    writeArchive(dir / "two.zip", Packing::ZipStored, {{"a.xci", img}});
    const std::vector<nlohmann::json> changed = run();
    ASSERT_EQ(changed.size(), 2u);
    EXPECT_EQ(changed[1]["from_cache"], false);
    EXPECT_EQ(verdictOf(changed[1]), verdictOf(once[1]));
}

/// A byte of a stored member changed: the archive's checksum fails, and so does the hash of the file
/// whose bytes it is in; the rest of the pass goes on.
TEST_F(ImageToolTest, ArchiveChecksumFailsAndTheCardHashNamesTheRegion) {
    const Bytes img = sampleImage();
    writeArchive(dir / "one.zip", Packing::ZipStored, {{"game.xci", img}});
    Bytes zip = readBytes(dir / "one.zip");
    const auto at = std::search(zip.begin(), zip.end(), img.begin(), img.begin() + 0x400);
    ASSERT_NE(at, zip.end());
    zip[size_t(at - zip.begin()) + Layout{img}.fileData(2, 0) + 10] ^= 1; // in secure/program.dat
    writeBytes(dir / "one.zip", zip);
    const Result r = carddump({"check", "one.zip/game.xci", "--json"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const nlohmann::json d = r.json();
    EXPECT_EQ(d["path"], "one.zip/game.xci");
    std::map<std::string, std::string> failed;
    for (const nlohmann::json& c : d["checks"]) {
        if (!c["ok"].get<bool>()) {
            failed[c["what"]] = c["detail"];
        }
    }
    ASSERT_EQ(failed.count("archive"), 1u) << d["checks"];
    EXPECT_NE(failed["archive"].find("CRC"), std::string::npos) << failed["archive"];
    EXPECT_EQ(failed.count("secure/program.dat"), 1u) << d["checks"];
    EXPECT_EQ(failed.size(), 2u) << d["checks"];
    const Result text = carddump({"check", "one.zip/game.xci"});
    EXPECT_NE(text.out.find("archive"), std::string::npos) << text.out;
    // ls reads the member once too: the file's region fails, the others pass.
    const Result ls = carddump({"ls", "one.zip/game.xci", "--json"});
    EXPECT_EQ(ls.status, 1) << ls.err;
    const nlohmann::json listed = ls.json();
    for (const nlohmann::json& p : listed["partitions"]) {
        for (const nlohmann::json& f : p["files"]) {
            EXPECT_EQ(f["ok"], p["name"] != "secure" || f["name"] != "program.dat") << f;
        }
    }
    const Result one = carddump({"ls", "one.zip/game.xci", "normal/big.bin"});
    EXPECT_EQ(one.status, 0) << one.out << one.err;
}

/// A hostile archive: the line that says what is wrong, the status, nothing written, memory bounded.
struct HostileArchive {
    const char* name;
    std::function<void(const fs::path&)> write; ///< writes hostile.zip in the directory
    int status;
    const char* line;
};

const HostileArchive kHostileArchives[] = {
    {"claims_a_terabyte",
     [](const fs::path& d) {
         writeRawZip(d / "hostile.zip", {{"big.xci", sampleImage(), 0, 0, std::uint64_t(1) << 40, {}, true}});
     },
     2, "1099511627776 bytes, more than the 68719476736 bytes read from an archive"},
    {"deflate_bomb",
     [](const fs::path& d) {
         // 256 MiB of zeros (a quarter of a MiB deflated) stated as 64 KiB.
         writeArchive(d / "hostile.zip", Packing::ZipDeflate, {{"bomb.xci", Bytes(256u << 20, 0)}});
         Bytes zip = readBytes(d / "hostile.zip");
         // The uncompressed size in the local header and in the central directory.
         for (const auto& [signature, at] :
              {std::pair<Bytes, size_t>{{'P', 'K', 3, 4}, 22}, {{'P', 'K', 1, 2}, 24}}) {
             const auto header = std::search(zip.begin(), zip.end(), signature.begin(), signature.end());
             ASSERT_NE(header, zip.end());
             const size_t size = size_t(header - zip.begin()) + at;
             zip[size] = 0;
             zip[size + 1] = 0;
             zip[size + 2] = 1;
             zip[size + 3] = 0;
         }
         writeBytes(d / "hostile.zip", zip);
     },
     2, "more bytes than the 65536 bytes its header states"},
    {"named_outside",
     [](const fs::path& d) {
         writeArchive(d / "hostile.zip", Packing::ZipStored, {{"../x.xci", sampleImage()}});
     },
     0, "hostile.zip/../x.xci"},
    {"encrypted",
     [](const fs::path& d) {
         writeRawZip(d / "hostile.zip", {{"secret.xci", sampleImage(), 0, 1}});
     },
     2, "an encrypted member: not read"},
    {"unsupported_method",
     [](const fs::path& d) {
         writeRawZip(d / "hostile.zip", {{"odd.xci", sampleImage(), 97}});
     },
     2, "Unsupported"},
    {"truncated",
     [](const fs::path& d) {
         writeArchive(d / "hostile.zip", Packing::ZipDeflate, {{"game.xci", sampleImage()}});
         fs::resize_file(d / "hostile.zip", fs::file_size(d / "hostile.zip") / 2);
     },
     2, "hostile.zip"},
    {"fewer_bytes_than_stated",
     [](const fs::path& d) {
         writeRawZip(d / "hostile.zip", {{"short.xci", sampleImage(), 0, 0, sampleImage().size() + 4096}});
     },
     2, "short.xci"},
};

class ArchiveHostileCheck : public ImageToolTest, public ::testing::WithParamInterface<HostileArchive> {};

TEST_P(ArchiveHostileCheck, ClearLineBoundedCostNothingWritten) {
    const HostileArchive& c = GetParam();
    // The memory of a check of a small good member, against which the hostile one's is bounded.
    fs::create_directory(dir / "base");
    writeArchive(dir / "base" / "good.zip", Packing::ZipDeflate, {{"game.xci", sampleImage()}});
    const Result base = carddump({"check", "base/good.zip"});
    ASSERT_EQ(base.status, 0) << base.out << base.err;
    fs::create_directory(dir / "in");
    c.write(dir / "in");
    const Tree before = treeUnder(dir);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"check", "in/hostile.zip"}, {"check", "in"}, {"check", "in", "--json"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        const Result r = carddump(args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.line), std::string::npos) << r.out << r.err;
        // (A sanitizer's quarantine keeps some freed memory: the margin allows for it.)
        EXPECT_LT(r.maxRssKiB, base.maxRssKiB + 64 * 1024);
    }
    EXPECT_EQ(treeUnder(dir), before);
    EXPECT_FALSE(fs::exists(dir / "x.xci"));
}

INSTANTIATE_TEST_SUITE_P(ImageTool, ArchiveHostileCheck, ::testing::ValuesIn(kHostileArchives),
                         testsupport::caseName);

/// info and ls of ARCHIVE/MEMBER say what they say of the file, its parts named in the archive.
TEST_F(ImageToolTest, ArchiveInfoAndLsOfAMember) {
    for (const FormCase& c : kForms) {
        SCOPED_TRACE(c.name);
        const fs::path in = dir / c.name;
        const StoredForm f = storeForm(in, c);
        std::vector<Member> members;
        for (const fs::path& p : f.parts) {
            members.push_back({fs::relative(p, in).string(), readBytes(p)});
        }
        writeArchive(in / "a.7z", Packing::SevenZip, members);
        for (const auto& [command, json] : std::vector<std::pair<std::string, bool>>{
                 {"info", true}, {"info", false}, {"ls", true}, {"ls", false}}) {
            SCOPED_TRACE(command + (json ? " --json" : ""));
            std::vector<std::string> args = {command, (in / f.path).string()};
            if (json) {
                args.push_back("--json");
            }
            const Result disk = carddump(args);
            args[1] = (in / "a.7z" / f.path).string();
            const Result member = carddump(args);
            EXPECT_EQ(member.status, disk.status) << member.err;
            std::string want = disk.out;
            for (const fs::path& p : f.parts) {
                const std::string from = p.string(), to = (in / "a.7z" / fs::relative(p, in)).string();
                for (size_t at = 0; (at = want.find(from, at)) != std::string::npos; at += to.size()) {
                    want.replace(at, from.size(), to);
                }
            }
            const std::string from = (in / f.path).string(), to = (in / "a.7z" / f.path).string();
            if (want.starts_with(from)) {
                want.replace(0, from.size(), to);
            }
            if (json) {
                nlohmann::json w = nlohmann::json::parse(want), g = member.json();
                w["path"] = g["path"];
                EXPECT_EQ(g, w);
            } else {
                EXPECT_EQ(member.out.substr(member.out.find('\n')), want.substr(want.find('\n')));
            }
        }
    }
    const Result none = carddump({"info", (dir / "Trimmed" / "a.7z" / "nothing.xci").string()});
    EXPECT_EQ(none.status, 2);
    EXPECT_NE(none.err.find("no member named nothing.xci"), std::string::npos) << none.err;
}

/// Every host call of a check of archives failed in turn (the archive's opens, reads and stats, the
/// decompressing thread's start, the cache's): each run ends, leaves no descriptor open, and says an image
/// it could not read unreadable, never bad; a verdict it gives is the one a run without faults gives.
TEST_F(ImageToolTest, ArchiveCheckUnderEveryHostFault) {
    const Bytes img = sampleImage();
    writeArchive(dir / "a.zip", Packing::ZipDeflate,
                 {{"one.xci", img},
                  {"split.xci1", Bytes(img.begin() + 0x80000, img.end())},
                  {"split.xci", Bytes(img.begin(), img.begin() + 0x80000)}});
    writeArchive(dir / "b.7z", Packing::SevenZip, {{"seven.xci", img}});
    const std::vector<std::string> paths = {(dir / "a.zip").string(), (dir / "b.7z").string()};
    std::string out;
    int status = -1;
    HostFaultLoop loop;
    loop.restore = [&] { fs::remove(dir / "c.db"); };
    loop.run = [&] {
        cardimages::CheckOptions o;
        o.format = cardimages::CheckFormat::Jsonl;
        o.quiet = true;
        o.jobs = 2;
        o.cache = (dir / "c.db").string();
        std::ostringstream o1, e1;
        status = cardimages::runCheck(paths, o, o1, e1);
        out = o1.str();
    };
    loop.runClean();
    ASSERT_EQ(status, 0) << out;
    const std::string clean = out;
    const auto verdicts = [](const std::string& text) {
        std::map<std::string, std::string> v;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            const nlohmann::json d = nlohmann::json::parse(line);
            if (d.contains("path")) {
                v[d["path"]] = d["verdict"] == "unreadable" ? "unreadable" : d["digests"].dump();
            }
        }
        return v;
    };
    const std::map<std::string, std::string> want = verdicts(clean);
    ASSERT_EQ(want.size(), 3u);
    loop.check = [&](const FaultPoint&) {
        EXPECT_TRUE(status == 0 || status == 2) << status << out;
        for (const auto& [path, v] : verdicts(out)) {
            EXPECT_TRUE(v == "unreadable" || v == want.at(path)) << path << ": " << v;
        }
    };
    EXPECT_GT(reportFaultPoints("check of archives", loop.drive()), 10);
}

} // namespace
} // namespace images_test
