// Finding images in directory trees: by their bytes whatever their names, split parts of every naming
// grouped with their first part, links to directories not followed, links to files read, other files
// skipped with their reasons, files taken for dumps kept whatever their bytes, the order fixed, and what
// cannot be read (or lies too deep) an error.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "images/reading/image_finder.h"
#include "images/reading/image_io.h"
#include "support/archive_files.h"
#include "support/images_support.h"

namespace images_test {
namespace {

namespace tool = cardimages;
namespace io = cardimages::io;

using Finder = ImageToolTest;

Bytes withKeyArea(const Bytes& card) {
    Bytes b = fixtures::noise(0x1000, 5);
    b.insert(b.end(), card.begin(), card.end());
    return b;
}

/// Writes `img` as the parts `names` (in `where`), all of one size but the last.
void writeParts(const fs::path& where, const std::vector<std::string>& names, const Bytes& img) {
    fs::create_directories(where);
    const size_t part = (img.size() + names.size() - 1) / names.size();
    for (size_t i = 0; i < names.size(); i++) {
        const size_t end = i + 1 == names.size() ? img.size() : (i + 1) * part;
        writeBytes(where / names[i], Bytes(img.begin() + long(i * part), img.begin() + long(end)));
    }
}

struct Found {
    std::string path, dir;
    std::vector<std::string> parts;
    bool operator==(const Found&) const = default;
};

void PrintTo(const Found& f, std::ostream* os) {
    *os << f.path << " in " << f.dir << ": " << testing::PrintToString(f.parts);
}

struct Skipped {
    std::string path, reason;
    bool operator==(const Skipped&) const = default;
};

void PrintTo(const Skipped& s, std::ostream* os) {
    *os << s.path << ": " << s.reason;
}

std::vector<Skipped> skipped(const tool::FoundImages& f) {
    std::vector<Skipped> out;
    for (const tool::SkippedFile& s : f.skipped) {
        out.push_back({s.path, s.reason});
    }
    return out;
}

std::vector<Found> found(const tool::FoundImages& f) {
    std::vector<Found> out;
    for (const tool::ImageLocation& l : f.images) {
        out.push_back({l.path, l.dir, l.parts});
    }
    return out;
}

TEST_F(Finder, FindsEveryFormInATreeOnceInNameOrder) {
    const Bytes card = sampleImage();
    const fs::path root = dir / "coll";
    fs::create_directories(root / "sub" / "deeper");
    writeBytes(root / "zz-plain.bin", card); // named like no image at all
    writeParts(root / "sub", {"c.xci", "c.xci1", "c.xci2"}, card);
    writeBytes(root / "sub" / "c.xci4", card); // after a missing number: an image of its own
    writeParts(root / "sub", {"d.xc0", "d.xc1"}, card);
    writeParts(root / "sub" / "e.xci", {"00", "01", "02"}, card);
    writeBytes(root / "sub" / "e.xci" / "notes.txt", Bytes(10, 'n')); // beside the parts: walked too
    writeBytes(root / "sub" / "key.bin", withKeyArea(card));
    writeBytes(root / "sub" / "deeper" / "p.hfs0", fixtures::buildHfs0({{"f", fixtures::noise(600, 1)}}));
    writeBytes(root / "notes.txt", Bytes(5000, 'x'));
    writeBytes(root / "empty", {});
    // Files a keeper takes for dumps whatever their bytes: images whose checks say what is wrong.
    writeBytes(root / "damaged.XCI", fixtures::noise(0x3000, 7));
    writeBytes(root / "nothing.xci", {});
    writeBytes(root / "sub" / "q.xc0", fixtures::noise(100, 8));
    writeParts(root / "folder", {"00", "01"}, fixtures::noise(0x5000, 9));
    writeBytes(root / "card-sized.bin", {});
    fs::resize_file(root / "card-sized.bin", hzn::format::fullImageSizeOf(1));
    // A file named like a later part, an archive holding no image, a lone 00: not dumps.
    writeBytes(root / "stray.xc1", fixtures::noise(100, 10));
    writeArchive(root / "game.zip", Packing::ZipDeflate, {{"readme.txt", Bytes(300, 'r')}});
    // An archive holding an image (found among the images in its place) and a file skipped; one whose
    // headers cannot be read, an error.
    writeArchive(root / "sub" / "kept.zip", Packing::ZipStored,
                 {{"notes.txt", Bytes(200, 'n')}, {"in.xci", card}});
    writeBytes(root / "sub" / "broken.zip", Bytes{'P', 'K', 3, 4, 20, 0});
    fs::create_directories(root / "lone");
    writeBytes(root / "lone" / "00", fixtures::noise(100, 11));
    writeBytes(dir / "outside.xci", card);
    fs::create_symlink("../outside.xci", root / "link.xci");  // a link to a file: read
    fs::create_directory_symlink("sub", root / "link-dir");   // a link to a directory: not followed
    fs::create_directory_symlink(".", root / "sub" / "loop"); // nor a loop
    fs::create_symlink("nowhere", root / "dangling");         // nor a link to nothing
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);    // nor a special file (never opened)

    const std::string r = root.string();
    const tool::FoundImages f = tool::findImages({r});
    ASSERT_EQ(f.errors.size(), 1u);
    EXPECT_TRUE(f.errors[0].starts_with(r + "/sub/broken.zip: a damaged zip archive: ")) << f.errors[0];
    ASSERT_EQ(f.archived.size(), 1u);
    EXPECT_EQ(f.archived[0].first, 10u); // between sub/e.xci and sub/key.bin
    EXPECT_EQ(f.archived[0].second.path, r + "/sub/kept.zip/in.xci");
    const std::vector<Found> want = {
        {r + "/card-sized.bin", r, {"card-sized.bin"}},
        {r + "/damaged.XCI", r, {"damaged.XCI"}},
        {r + "/folder", r + "/folder", {"00", "01"}},
        {r + "/link.xci", r, {"link.xci"}},
        {r + "/nothing.xci", r, {"nothing.xci"}},
        {r + "/sub/c.xci", r + "/sub", {"c.xci", "c.xci1", "c.xci2"}},
        {r + "/sub/c.xci4", r + "/sub", {"c.xci4"}},
        {r + "/sub/d.xc0", r + "/sub", {"d.xc0", "d.xc1"}},
        {r + "/sub/deeper/p.hfs0", r + "/sub/deeper", {"p.hfs0"}},
        {r + "/sub/e.xci", r + "/sub/e.xci", {"00", "01", "02"}},
        {r + "/sub/key.bin", r + "/sub", {"key.bin"}},
        {r + "/sub/q.xc0", r + "/sub", {"q.xc0"}},
        {r + "/zz-plain.bin", r, {"zz-plain.bin"}},
    };
    EXPECT_EQ(found(f), want);
    const std::string notImage = "not an image: no card header at 0x100 or 0x1100, no partition header at 0";
    const std::vector<Skipped> wantSkipped = {
        {r + "/dangling", "a link to nothing"},
        {r + "/empty", "empty"},
        {r + "/fifo", "not a regular file (a device, pipe or socket)"},
        {r + "/game.zip", "an archive (zip) holding no image"},
        {r + "/link-dir", "a link to a directory: not followed"},
        {r + "/lone/00", notImage},
        {r + "/notes.txt", notImage},
        {r + "/stray.xc1", notImage},
        {r + "/sub/e.xci/notes.txt", notImage},
        {r + "/sub/kept.zip/notes.txt", notImage},
        {r + "/sub/loop", "a link to a directory: not followed"},
    };
    EXPECT_EQ(skipped(f), wantSkipped);

    // Each opens as the image it is.
    for (const tool::ImageLocation& where : f.images) {
        const std::string name = fs::path(where.path).filename();
        if (name == "card-sized.bin" || name == "damaged.XCI" || name == "folder" || name == "nothing.xci" ||
            name == "q.xc0") {
            continue; // a damaged dump: its checks tell
        }
        tool::ImageSource src;
        std::string err;
        ASSERT_TRUE(src.open(where, err)) << where.path << ": " << err;
        tool::CardAnalysis a;
        ASSERT_TRUE(tool::analyzeImage(src, a, err)) << err;
        const bool partition = where.path.ends_with(".hfs0");
        EXPECT_EQ(a.kind, partition ? tool::ImageKind::Partition : tool::ImageKind::Card) << where.path;
        EXPECT_EQ(a.keyArea, where.path.ends_with("key.bin") ? 0x1000u : 0u) << where.path;
        EXPECT_EQ(src.card().size(), partition ? fs::file_size(root / "sub/deeper/p.hfs0") : card.size());
    }

    // The order is that of the paths given; a file given is an image whatever it holds, with its parts.
    const tool::FoundImages g =
        tool::findImages({r + "/sub/deeper", r + "/notes.txt", r + "/sub/c.xci", dir.string() + "/missing"});
    const std::vector<Found> wantGiven = {
        {r + "/sub/deeper/p.hfs0", r + "/sub/deeper", {"p.hfs0"}},
        {r + "/notes.txt", r, {"notes.txt"}},
        {r + "/sub/c.xci", r + "/sub", {"c.xci", "c.xci1", "c.xci2"}},
    };
    EXPECT_EQ(found(g), wantGiven);
    ASSERT_EQ(g.errors.size(), 1u);
    EXPECT_EQ(g.errors[0], dir.string() + "/missing: cannot open: " + std::strerror(ENOENT));
    EXPECT_TRUE(g.skipped.empty());
}

// A given directory that is itself the folder form, and a given link to a directory (followed: the user
// named it), with names relative to the current directory.
TEST_F(Finder, AGivenFolderIsOneImageAndGivenLinksAreFollowed) {
    const Bytes card = sampleImage();
    writeParts(dir / "f.xci", {"00", "01"}, card);
    fs::create_directory_symlink("f.xci", dir / "alias");
    const std::string cwd = fs::current_path();
    ASSERT_EQ(::chdir(dir.c_str()), 0);
    const tool::FoundImages f = tool::findImages({"f.xci", "alias/", "f.xci/00"});
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
    const std::vector<Found> want = {
        {"f.xci", "f.xci", {"00", "01"}},
        {"alias/", "alias/", {"00", "01"}},
        {"f.xci/00", "f.xci", {"00", "01"}},
    };
    EXPECT_EQ(found(f), want);
    EXPECT_TRUE(f.errors.empty()) << f.errors[0];
}

TEST_F(Finder, TreesDeeperThanTheBoundAreAnError) {
    const Bytes card = sampleImage();
    fs::path deep = dir / "t";
    for (size_t i = 0; i < tool::kMaxWalkDepth + 5; i++) {
        deep /= "d";
        if (i == 3) {
            fs::create_directories(deep);
            writeBytes(deep / "shallow.xci", card);
        }
    }
    fs::create_directories(deep);
    writeBytes(deep / "deep.xci", card);
    const tool::FoundImages f = tool::findImages({(dir / "t").string()});
    ASSERT_EQ(f.images.size(), 1u);
    EXPECT_TRUE(f.images[0].path.ends_with("/shallow.xci")) << f.images[0].path;
    ASSERT_EQ(f.errors.size(), 1u);
    EXPECT_NE(f.errors[0].find("nested deeper than 128 levels"), std::string::npos) << f.errors[0];
}

// A link to nothing where a part would be is a missing part, the same in a walk (a folder's 02, a
// numbered part) as in the probe of a file given: the image ends before it, and the link is skipped.
TEST_F(Finder, ALinkToNothingIsAMissingPart) {
    const Bytes card = sampleImage();
    const fs::path root = dir / "coll";
    writeParts(root / "f", {"00", "01"}, card);
    writeParts(root / "n", {"c.xci", "c.xci1"}, card);
    fs::create_symlink("gone", root / "f" / "02");
    fs::create_symlink("gone", root / "n" / "c.xci2");
    const tool::FoundImages walked = tool::findImages({root.string()});
    EXPECT_TRUE(walked.errors.empty()) << testing::PrintToString(walked.errors);
    EXPECT_EQ(
        found(walked),
        (std::vector<Found>{{(root / "f").string(), (root / "f").string(), {"00", "01"}},
                            {(root / "n" / "c.xci").string(), (root / "n").string(), {"c.xci", "c.xci1"}}}));
    EXPECT_EQ(skipped(walked),
              (std::vector<Skipped>{{(root / "f" / "02").string(), "a link to nothing"},
                                    {(root / "n" / "c.xci2").string(), "a link to nothing"}}));
    const tool::FoundImages given = tool::findImages({(root / "n" / "c.xci").string()});
    EXPECT_EQ(found(given), std::vector<Found>{found(walked)[1]});
    // The check reads the image, and finds it as the probe of a folder given (ls, info) does.
    for (const char* path : {"coll/f", "coll/f/00"}) {
        const Result r = carddump({"check", path});
        EXPECT_EQ(r.status, 0) << path << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find("  parts: " + std::string(path).substr(0, 6) + "/00, coll/f/01\n"),
                  std::string::npos)
            << r.out;
        const Result info = carddump({"info", path});
        EXPECT_EQ(info.status, 0) << info.err;
    }
}

// Every call the walk makes that fails (the 1st, 2nd, ... open, stat or read) is an error naming the path
// and why, and what is found besides is what a run without the failure finds.
TEST_F(Finder, EveryFailedCallIsAnError) {
    const Bytes card = sampleImage();
    const fs::path root = dir / "coll";
    writeParts(root / "sub", {"b.xci", "b.xci1"}, card);
    writeParts(root / "f", {"00", "01"}, card);
    writeBytes(root / "a.xci", card);
    writeBytes(root / "notes.txt", Bytes(100, 'x'));
    fs::create_symlink("a.xci", root / "link");
    const tool::FoundImages clean = tool::findImages({root.string()});
    ASSERT_EQ(clean.images.size(), 4u);
    ASSERT_TRUE(clean.errors.empty());
    int points = 0;
    for (const io::Call call : io::kCalls) {
        for (int n = 1;; n++) {
            int seen = 0;
            io::setFaultHook([&](io::Call c) { return c == call && ++seen == n ? EIO : 0; });
            const tool::FoundImages f = tool::findImages({root.string()});
            io::setFaultHook({});
            if (seen < n) {
                break;
            }
            points++;
            SCOPED_TRACE(std::string(io::callName(call)) + " #" + std::to_string(n));
            ASSERT_EQ(f.errors.size(), 1u);
            EXPECT_TRUE(f.errors[0].starts_with(dir.string())) << f.errors[0];
            EXPECT_TRUE(f.errors[0].ends_with(std::strerror(EIO))) << f.errors[0];
            // What was found is what the clean run found, less what the failure hid.
            size_t k = 0;
            for (const tool::ImageLocation& l : f.images) {
                while (k < clean.images.size() && clean.images[k].path != l.path) {
                    k++;
                }
                ASSERT_LT(k, clean.images.size()) << l.path;
                EXPECT_EQ(l.parts, clean.images[k].parts);
            }
            EXPECT_LE(f.skipped.size(), clean.skipped.size());
        }
    }
    EXPECT_GT(points, 10);
}

} // namespace
} // namespace images_test
