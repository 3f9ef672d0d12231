// carddump sort: a dump in every form put under its DAT's name in the DAT's form (and as it is), checked
// again there; sources untouched by a copy, removed by a move only once their outputs hold them (a rename
// where the output is the source's own file); links; existing outputs; duplicates and other verdicts left;
// names that would lead outside OUT refused; a dry run that writes nothing; the host fault loop over sort
// and sort --move; images inside zip and 7z archives sorted as those on disk, the archives left as they are.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "cardformat/card_layout.h"
#include "images/commands/image_check.h"
#include "images/commands/image_sort.h"
#include "images/reading/image_io.h"
#include "images/sort/async_digest.h"
#include "support/archive_files.h"
#include "support/cases.h"
#include "support/host_fault_loop.h"
#include "support/image_files.h"
#include "support/images_support.h"

namespace images_test {
namespace {

namespace tool = cardimages;
namespace io = cardimages::io;
namespace hf = hzn::format;

/// The bytes of the form `form` (names as output gives them, in their order) of an image `image` whose card
/// starts after `keyArea` bytes and that has `padding` bytes of 0xFF after its data, computed here alone.
Bytes inForm(Bytes image, size_t keyArea, size_t padding, const std::vector<std::string>& form) {
    const auto has = [&](const char* change) {
        return std::find(form.begin(), form.end(), change) != form.end();
    };
    size_t card = keyArea;
    if (has("key area removed")) {
        image.erase(image.begin(), image.begin() + long(keyArea));
        card = 0;
    }
    if (has("trimmed")) {
        image.resize(image.size() - padding);
    }
    if (has("full")) {
        for (const hf::CardSizeCode& c : hf::kCardSizeCodes) {
            if (c.code == image[card + hf::kCardSizeAt]) {
                image.resize(card + c.fullImageSize, 0xFF);
            }
        }
    }
    if (has("certificate blanked")) {
        std::fill_n(image.begin() + long(card + hf::kCertOffset), hf::kCertSize, 0xFF);
    }
    return image;
}

struct Rom {
    std::string game, name;
    Bytes bytes;
};

class Sort : public ImageToolTest {
  protected:
    /// runSort in this process, its status and outputs.
    Result sort(const std::vector<std::string>& paths, const std::string& out,
                const std::function<void(tool::SortOptions&)>& set = {}) {
        tool::SortOptions opts;
        opts.check.dats = {(dir / "game.dat").string()};
        opts.check.quiet = true;
        opts.check.jobs = 2;
        opts.out = (dir / out).string();
        if (set) {
            set(opts);
        }
        std::vector<std::string> full;
        for (const std::string& p : paths) {
            full.push_back((dir / p).string());
        }
        std::ostringstream o, e;
        Result r;
        r.status = tool::runSort(full, opts, o, e);
        r.out = o.str();
        r.err = e.str();
        return r;
    }

    /// check of one file against the DAT, as JSON.
    nlohmann::json check(const fs::path& file) {
        tool::CheckOptions opts;
        opts.dats = {(dir / "game.dat").string()};
        opts.quiet = true;
        opts.format = tool::CheckFormat::Json;
        std::ostringstream o, e;
        EXPECT_EQ(tool::runCheck({file.string()}, opts, o, e), 0) << o.str() << e.str();
        return nlohmann::json::parse(o.str());
    }

    std::string sha1(const Bytes& b) {
        writeBytes(dir / ".sum", b);
        const std::string s = sumOf("sha1sum", dir / ".sum");
        fs::remove(dir / ".sum");
        return s;
    }

    /// The DAT `file` named `name` listing `roms` by their size and SHA-1.
    void writeDat(const std::string& name, const std::vector<Rom>& roms,
                  const std::string& file = "game.dat") {
        std::ostringstream x;
        x << "<?xml version=\"1.0\"?>\n<datafile><header><name>" << name << "</name></header>\n";
        for (const Rom& r : roms) {
            x << "<game name=\"" << r.game << "\"><rom name=\"" << r.name << "\" size=\"" << r.bytes.size()
              << "\" sha1=\"" << sha1(r.bytes) << "\"/></game>\n";
        }
        x << "</datafile>\n";
        std::ofstream(dir / file) << x.str();
    }

    static ino_t inode(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st.st_ino;
    }
};

struct SortCase {
    const char* name;
    FormCase form;
    std::vector<std::string> datForm; ///< the form the DAT lists
    bool oneFile;                     ///< the DAT's form is the source's one file: a move renames it
};

const SortCase kSortCases[] = {
    {"TrimmedAsFull", kForms[0], {"full"}, false},
    {"TrimmedAsIs", kForms[0], {}, true},
    {"UntrimmedAsTrimmed", kForms[1], {"trimmed"}, false},
    {"UntrimmedAsIs", kForms[1], {}, true},
    {"SplitJoined", kForms[2], {}, false},
    {"SplitXcTrimmed", kForms[3], {"trimmed"}, false},
    {"FolderJoined", kForms[4], {}, false},
    {"KeyAreaRemoved", kForms[5], {"key area removed"}, false},
    {"KeyAreaKept", kForms[5], {}, true},
    {"KeyAreaSplitRemoved", kForms[6], {"key area removed"}, false},
    {"CertificateBlanked", kForms[0], {"certificate blanked"}, false},
    {"FullAndBlanked", kForms[0], {"full", "certificate blanked"}, false},
    {"Partition", kForms[7], {}, true},
    {"PartitionFolder", kForms[8], {}, false},
};

using testsupport::PrintTo;

class SortForms : public Sort, public ::testing::WithParamInterface<SortCase> {};

// Sorted into OUT/DAT/ROM in the DAT's form, which check then finds there as it is; the sources untouched;
// a second run writes nothing; a move leaves the source nowhere but in OUT, renamed when it is one file
// in the DAT's form.
TEST_P(SortForms, PutsTheDumpUnderItsNameInTheDatsForm) {
    const SortCase& c = GetParam();
    const StoredForm f = storeForm(dir / "in", c.form);
    const size_t keyArea = c.form.content == Content::KeyAreaCard ? 0x1000 : 0;
    const Bytes want = inForm(f.bytes, keyArea, c.form.padding, c.datForm);
    writeDat("Test DAT", {{"Game", "Game (World).xci", want}});
    const Tree sources = treeUnder(dir / "in");
    const fs::path sorted = dir / "out" / "Test DAT" / "Game (World).xci";

    const Result first = sort({"in/" + f.path}, "out");
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_NE(first.out.find("copied "), std::string::npos) << first.out;
    EXPECT_EQ(readBytes(sorted), want);
    EXPECT_EQ(treeUnder(dir / "in"), sources);
    const nlohmann::json doc = check(sorted);
    EXPECT_EQ(doc["verdict"], "have") << doc;
    EXPECT_EQ(doc["dats"][0]["form"], nlohmann::json::array()) << doc;

    const Tree out = treeUnder(dir / "out");
    const Result again = sort({"in/" + f.path}, "out");
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_NE(again.out.find("already sorted  " + (dir / "in" / f.path).string()), std::string::npos)
        << again.out;
    EXPECT_NE(again.out.find("0 copied (0 bytes written)"), std::string::npos) << again.out;
    EXPECT_EQ(treeUnder(dir / "out"), out);

    const ino_t was = inode(f.parts.front());
    const Result moved =
        sort({"in/" + f.path}, "moved", [](tool::SortOptions& o) { o.mode = tool::SortMode::Move; });
    ASSERT_EQ(moved.status, 0) << moved.out << moved.err;
    const fs::path there = dir / "moved" / "Test DAT" / "Game (World).xci";
    EXPECT_EQ(readBytes(there), want);
    for (const fs::path& p : f.parts) {
        EXPECT_FALSE(fs::exists(p)) << p;
    }
    EXPECT_EQ(inode(there) == was, c.oneFile);
    EXPECT_NE(moved.out.find(c.oneFile ? "renamed " : "copied "), std::string::npos) << moved.out;
    EXPECT_NE(moved.out.find("removed "), std::string::npos) << moved.out;
}

INSTANTIATE_TEST_SUITE_P(ImageTool, SortForms, ::testing::ValuesIn(kSortCases), testsupport::caseName);

/// A collection of one dump of each verdict: a.xci (of two DATs), its copy z-copy.xci (a duplicate), a
/// damaged b.xci, a sound u.xci no entry lists, and junk.xci, no image at all.
void writeMixed(const fs::path& in, Bytes& a) {
    fs::create_directories(in);
    a = sampleImage();
    writeBytes(in / "a.xci", a);
    writeBytes(in / "z-copy.xci", a);
    Bytes bad = a;
    bad[Layout{bad}.partition(1) + 0x30] ^= 1;
    writeBytes(in / "b.xci", bad);
    writeBytes(in / "u.xci", mediumImage());
    writeBytes(in / "junk.xci", fixtures::noise(5000, 7));
}

// Duplicates, bad and unknown images are left where they are and listed with their verdicts; a dump of two
// DATs is written once per DAT, and a move of it links both outputs to its one file before removing it.
TEST_F(Sort, LeavesWhatIsNotHaveAndWritesOncePerDat) {
    Bytes a;
    writeMixed(dir / "in", a);
    Bytes b = readBytes(dir / "in" / "b.xci");
    writeDat("First", {{"Game A", "a.xci", a}, {"Game B", "b.xci", b}});
    writeDat("Second", {{"A", "A (Europe).xci", a}}, "second.dat");
    const Tree before = treeUnder(dir / "in");
    const auto twoDats = [&](tool::SortMode mode) {
        return [this, mode](tool::SortOptions& o) {
            o.check.dats.push_back((dir / "second.dat").string());
            o.mode = mode;
        };
    };
    const Result r = sort({"in"}, "out", twoDats(tool::SortMode::Copy));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(treeUnder(dir / "in"), before);
    EXPECT_EQ(readBytes(dir / "out" / "First" / "a.xci"), a);
    EXPECT_EQ(readBytes(dir / "out" / "Second" / "A (Europe).xci"), a);
    EXPECT_EQ(treeUnder(dir / "out").size(), 4u) << "two directories and a file in each";
    const std::string in = (dir / "in").string();
    for (const std::string& line :
         {"left            " + in + "/z-copy.xci: duplicate of " + in + "/a.xci",
          "left            " + in + "/b.xci: bad, ", "left            " + in + "/u.xci: unknown",
          "left            " + in + "/junk.xci: bad, header"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
    EXPECT_NE(r.out.find("5 images: 2 copied (" + std::to_string(2 * a.size()) +
                         " bytes written), 0 renamed, 0 linked, 0 already sorted; left: 2 bad, 1 unknown, "
                         "1 duplicate, 0 unreadable"),
              std::string::npos)
        << r.out;

    const ino_t was = inode(dir / "in" / "a.xci");
    const Result m = sort({"in"}, "moved", twoDats(tool::SortMode::Move));
    EXPECT_EQ(m.status, 0) << m.out << m.err;
    EXPECT_FALSE(fs::exists(dir / "in" / "a.xci"));
    EXPECT_EQ(inode(dir / "moved" / "First" / "a.xci"), was);
    EXPECT_EQ(inode(dir / "moved" / "Second" / "A (Europe).xci"), was);
    for (const char* left : {"z-copy.xci", "b.xci", "u.xci", "junk.xci"}) {
        EXPECT_EQ(readBytes(dir / "in" / left), before.at(left)) << left;
    }
}

// A rom or DAT name that is not one plain file name is refused and named, the image left where it is, and
// nothing is created outside OUT.
TEST_F(Sort, RefusesNamesLeadingOutsideOut) {
    struct Hostile {
        std::string dat, rom, shown;
    };
    const Hostile cases[] = {
        {"D", "..", "\"..\""},
        {"D", ".", "\".\""},
        {"D", "a/../../x.xci", "contains \"/\""},
        {"D", "/tmp/absolute.xci", "contains \"/\""},
        {"D", "bell\x7f.xci", "control character"},
        {"D", std::string(300, 'a'), "longer than 255 bytes"},
        {"..", "x.xci", "\"..\""},
        {"../up", "x.xci", "contains \"/\""},
    };
    const Bytes img = sampleImage();
    fs::create_directories(dir / "in");
    writeBytes(dir / "in" / "game.xci", img);
    for (const Hostile& h : cases) {
        SCOPED_TRACE(h.dat + " / " + h.rom);
        writeDat(h.dat, {{"G", h.rom, img}});
        fs::remove_all(dir / "out");
        fs::create_directories(dir / "out");
        const Tree before = treeUnder(dir);
        const Result r = sort({"in/game.xci"}, "out/sorted");
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("refused         " + (dir / "in" / "game.xci").string()), std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find(h.shown), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("0 copied"), std::string::npos) << r.out;
        Tree after = treeUnder(dir);
        EXPECT_EQ(after.erase("out/sorted/"), 1u);
        EXPECT_EQ(after, before);
    }
}

// Whatever else stands at an output's name (or at its DAT's directory) is left alone, never followed: the
// image is not sorted (status 2).
TEST_F(Sort, LeavesAnotherFileAtTheOutputsNameAlone) {
    struct Occupant {
        const char* name;
        std::function<void(const fs::path& datDir, const fs::path& outside)> place;
    };
    const Bytes img = sampleImage();
    const Occupant cases[] = {
        {"OtherBytesOfTheSize",
         [&](const fs::path& d, const fs::path&) {
             Bytes other = img;
             other[1000] ^= 1;
             writeBytes(d / "game.xci", other);
         }},
        {"OtherSize", [](const fs::path& d, const fs::path&) { writeBytes(d / "game.xci", Bytes(10, 1)); }},
        {"LinkToAFileOutside",
         [](const fs::path& d, const fs::path& outside) {
             fs::create_symlink(outside / "victim", d / "game.xci");
         }},
        {"LinkToNowhere",
         [](const fs::path& d, const fs::path& outside) {
             fs::create_symlink(outside / "none", d / "game.xci");
         }},
        {"Directory", [](const fs::path& d, const fs::path&) { fs::create_directories(d / "game.xci"); }},
        {"DatDirectoryLinkedOutside",
         [](const fs::path& d, const fs::path& outside) {
             fs::remove(d);
             fs::create_symlink(outside, d);
         }},
    };
    fs::create_directories(dir / "in");
    writeBytes(dir / "in" / "game.xci", img);
    writeDat("D", {{"G", "game.xci", img}});
    for (const Occupant& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "out");
        fs::remove_all(dir / "outside");
        fs::create_directories(dir / "out" / "D");
        fs::create_directories(dir / "outside");
        writeBytes(dir / "outside" / "victim", Bytes(7, 7));
        c.place(dir / "out" / "D", dir / "outside");
        const Tree before = treeUnder(dir);
        for (const tool::SortMode mode : {tool::SortMode::Copy, tool::SortMode::Move, tool::SortMode::Link}) {
            const Result r = sort({"in/game.xci"}, "out", [&](tool::SortOptions& o) { o.mode = mode; });
            EXPECT_EQ(r.status, 2) << r.out << r.err;
            EXPECT_NE(r.out.find("occupied        " + (dir / "in" / "game.xci").string()), std::string::npos)
                << r.out;
            EXPECT_EQ(treeUnder(dir), before);
        }
    }
}

// --link gives the output the source's own file where its bytes are the DAT's form, and says why it copies
// where they are not or the file system takes no link; --move then removes the source all the same.
TEST_F(Sort, LinksWhereItCanAndOtherwiseCopies) {
    const Bytes trimmed = sampleImage();
    const Bytes full = inForm(trimmed, 0, 0, {"full"});
    struct LinkCase {
        const char* name;
        tool::SortMode mode;
        Bytes listed;
        int linkFails; ///< the errno value the link of the source fails with, or 0
        const char* says;
    };
    const LinkCase cases[] = {
        {"SameBytes", tool::SortMode::Link, trimmed, 0, "linked          "},
        {"NoLinkOnThisFileSystem", tool::SortMode::Link, trimmed, EXDEV,
         "no hard link here (Invalid cross-device link)"},
        {"NotPermitted", tool::SortMode::Link, trimmed, EPERM, "no hard link here (Operation not permitted)"},
        {"OtherForm", tool::SortMode::Link, full, 0, "its bytes are not the source's own file"},
        {"MoveRenames", tool::SortMode::Move, trimmed, 0, "renamed         "},
        {"MoveToAnotherFileSystem", tool::SortMode::Move, trimmed, EXDEV, "copied          "},
    };
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "out");
        fs::create_directories(dir / "in");
        writeBytes(dir / "in" / "game.xci", trimmed);
        const ino_t source = inode(dir / "in" / "game.xci");
        writeDat("D", {{"G", "g.xci", c.listed}});
        int links = 0;
        io::setFaultHook([&](io::Call k) { return k == io::Call::Link && links++ == 0 ? c.linkFails : 0; });
        const Result r = sort({"in/game.xci"}, "out", [&](tool::SortOptions& o) { o.mode = c.mode; });
        io::setFaultHook({});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        EXPECT_EQ(readBytes(dir / "out" / "D" / "g.xci"), c.listed);
        EXPECT_EQ(inode(dir / "out" / "D" / "g.xci") == source, c.linkFails == 0 && c.listed == trimmed);
        if (c.mode == tool::SortMode::Move) {
            EXPECT_FALSE(fs::exists(dir / "in" / "game.xci"));
        } else {
            EXPECT_EQ(readBytes(dir / "in" / "game.xci"), trimmed);
        }
    }
}

// A dry run says what each mode would do, from where to where, in which form and how many bytes, and
// writes nothing: not even OUT.
TEST_F(Sort, DryRunWritesNothing) {
    const StoredForm split = storeForm(dir / "in", kForms[2]);
    fs::create_directories(dir / "in2");
    writeBytes(dir / "in2" / "one.xci", mediumImage());
    writeDat("D", {{"G", "g.xci", inForm(split.bytes, 0, 0, {"full"})}, {"H", "h.xci", mediumImage()}});
    struct DryCase {
        tool::SortMode mode;
        std::vector<std::string> says;
    };
    const std::string g = (dir / "in" / "game.xci").string(), h = (dir / "in2" / "one.xci").string();
    const std::string out = (dir / "out" / "D").string();
    const DryCase cases[] = {
        {tool::SortMode::Copy,
         {"would copy      " + g + " -> " + out + "/g.xci (full, ", "would copy      " + h}},
        {tool::SortMode::Move,
         {"would copy      " + g, "would remove    " + g,
          "would rename    " + h + " -> " + out + "/h.xci (as is, " + std::to_string(mediumImage().size()) +
              " bytes)",
          "would remove    " + h}},
        {tool::SortMode::Link, {"would copy      " + g, "would link      " + h}},
    };
    const Tree before = treeUnder(dir);
    for (const DryCase& c : cases) {
        SCOPED_TRACE(tool::sortModeName(c.mode));
        const Result r = sort({"in/game.xci", "in2"}, "out", [&](tool::SortOptions& o) {
            o.mode = c.mode;
            o.dryRun = true;
        });
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        for (const std::string& line : c.says) {
            EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
        }
        EXPECT_NE(r.out.find("dry run, nothing written: 2 images"), std::string::npos) << r.out;
        EXPECT_EQ(treeUnder(dir), before);
    }
}

// Every host call of each kind failed in turn, over sort and sort --move of a one-file dump (renamed by a
// move) and a split one (written, its parts joined): after each run every dump is complete in its source or
// its output, OUT holds no file that is not a whole output, and no descriptor is left.
TEST_F(Sort, HostFaultsLoseNoDump) {
    const StoredForm split = storeForm(dir / "in", kForms[2]);
    const Bytes one = mediumImage();
    writeBytes(dir / "in" / "one.xci", one);
    const Bytes full = split.bytes;
    writeDat("D", {{"G", "g.xci", full}, {"H", "h.xci", one}});
    const Tree sources = treeUnder(dir / "in");
    for (const tool::SortMode mode : {tool::SortMode::Copy, tool::SortMode::Move}) {
        SCOPED_TRACE(tool::sortModeName(mode));
        HostFaultLoop loop;
        loop.restore = [&] {
            fs::remove_all(dir / "in");
            fs::remove_all(dir / "out");
            fs::create_directories(dir / "in");
            for (const auto& [name, bytes] : sources) {
                writeBytes(dir / "in" / name, bytes);
            }
        };
        int status = 0;
        loop.run = [&] {
            status = sort({"in/game.xci", "in/one.xci"}, "out", [&](tool::SortOptions& o) {
                         o.mode = mode;
                     }).status;
        };
        loop.check = [&](const FaultPoint&) {
            const Tree in = treeUnder(dir / "in");
            const Tree out = treeUnder(dir / "out");
            const auto kept = [&](const std::vector<std::string>& parts) {
                return std::all_of(parts.begin(), parts.end(), [&](const std::string& p) {
                    return in.contains(p) && in.at(p) == sources.at(p);
                });
            };
            std::vector<std::string> parts;
            for (const fs::path& p : split.parts) {
                parts.push_back(p.filename().string());
            }
            const bool splitKept = kept(parts);
            EXPECT_TRUE(splitKept || (out.contains("D/g.xci") && out.at("D/g.xci") == full));
            EXPECT_TRUE(kept({"one.xci"}) || (out.contains("D/h.xci") && out.at("D/h.xci") == one));
            if (mode == tool::SortMode::Copy) {
                EXPECT_EQ(in, sources);
            }
            for (const auto& [name, bytes] : out) {
                EXPECT_TRUE(name == "D/" || (name == "D/g.xci" && bytes == full) ||
                            (name == "D/h.xci" && bytes == one))
                    << name;
            }
        };
        auto points = loop.drive();
        EXPECT_GT(points[io::Call::Write] + points[io::Call::Copy], 0);
        loop.runClean();
        EXPECT_EQ(status, 0);
    }
}

} // namespace
} // namespace images_test

namespace images_test {
namespace {

// --form as-is writes the image's bytes as they are, its parts joined, whatever form its entry lists.
TEST_F(Sort, AsIsWritesTheImagesOwnBytes) {
    struct AsIsCase {
        const char* name;
        FormCase form;
        std::vector<std::string> listed;
    };
    const AsIsCase cases[] = {
        {"TrimmedListedFull", kForms[0], {"full"}},
        {"KeyAreaListedWithout", kForms[5], {"key area removed"}},
        {"SplitListedAsIs", kForms[2], {}},
        {"UntrimmedListedTrimmed", kForms[1], {"trimmed"}},
    };
    for (const AsIsCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "in");
        fs::remove_all(dir / "out");
        const StoredForm f = storeForm(dir / "in", c.form);
        const size_t keyArea = c.form.content == Content::KeyAreaCard ? 0x1000 : 0;
        writeDat("D", {{"G", "g.xci", inForm(f.bytes, keyArea, c.form.padding, c.listed)}});
        const Result r =
            sort({"in/" + f.path}, "out", [](tool::SortOptions& o) { o.form = tool::SortForm::AsIs; });
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(readBytes(dir / "out" / "D" / "g.xci"), f.bytes);
        EXPECT_NE(r.out.find("(as is, " + std::to_string(f.bytes.size()) + " bytes)"), std::string::npos)
            << r.out;
    }
}

/// Flips a byte of the file `p` in place, its size kept.
void flipByte(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDWR);
    uint8_t b = 0;
    ASSERT_EQ(::pread(fd, &b, 1, 0x200), 1);
    b ^= 0xFF;
    ASSERT_EQ(::pwrite(fd, &b, 1, 0x200), 1);
    ::close(fd);
}

// A source written to between its check and its output: the bytes written do not have the entry's digest
// and the output is removed (status 1), or the file linked is no longer the one read and the link is
// removed (status 2); the source stays either way.
TEST_F(Sort, ASourceChangedAfterItsCheckIsNotSorted) {
    struct ChangeCase {
        const char* name;
        FormCase form;
        std::vector<std::string> listed;
        tool::SortMode mode;
        io::Call when; ///< the first call of this kind changes the source
        int status;
        const char* says;
    };
    const ChangeCase cases[] = {
        {"CopyOfTheFile", kForms[0], {}, tool::SortMode::Copy, io::Call::TmpFile, 1, "differs         "},
        {"MoveWrittenFull",
         kForms[2],
         {"full"},
         tool::SortMode::Move,
         io::Call::TmpFile,
         1,
         "differs         "},
        {"MoveByLink", kForms[0], {}, tool::SortMode::Move, io::Call::Link, 2, "changed since it was read"},
        {"Link", kForms[0], {}, tool::SortMode::Link, io::Call::Link, 2, "changed since it was read"},
    };
    for (const ChangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "in");
        fs::remove_all(dir / "out");
        const StoredForm f = storeForm(dir / "in", c.form);
        writeDat("D", {{"G", "g.xci", inForm(f.bytes, 0, c.form.padding, c.listed)}});
        bool changed = false;
        io::setFaultHook([&](io::Call k) {
            if (k == c.when && !changed) {
                changed = true;
                flipByte(f.parts.front());
            }
            return 0;
        });
        const Result r = sort({"in/" + f.path}, "out", [&](tool::SortOptions& o) { o.mode = c.mode; });
        io::setFaultHook({});
        EXPECT_TRUE(changed);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        EXPECT_EQ(treeUnder(dir / "out"), (Tree{{"D/", {}}}));
        for (const fs::path& p : f.parts) {
            EXPECT_TRUE(fs::exists(p)) << p;
        }
    }
}

// Every output format says what the stages decided: the same images in the same order, each with its
// verdict and action, and the same counts; the status does not depend on the format.
TEST_F(Sort, EveryFormatSaysWhatWasDone) {
    Bytes a;
    writeMixed(dir / "in", a);
    writeDat("First", {{"Game A", "a.xci", a}});
    const std::string in = (dir / "in").string();
    struct Row {
        std::string path, verdict, action;
    };
    const std::vector<Row> want = {
        {in + "/a.xci", "have", "copied"},    {in + "/b.xci", "bad", "left"},
        {in + "/junk.xci", "bad", "left"},    {in + "/u.xci", "unknown", "left"},
        {in + "/z-copy.xci", "have", "left"}, {in + "/missing.xci", "unreadable", "left"}};
    const auto rowsOf = [](const nlohmann::json& images) {
        std::vector<Row> rows;
        for (const nlohmann::json& i : images) {
            rows.push_back(
                {i["path"], i["verdict"], i["outputs"].empty() ? "left" : i["outputs"][0]["action"]});
        }
        return rows;
    };
    const auto same = [](const std::vector<Row>& got, const std::vector<Row>& w) {
        ASSERT_EQ(got.size(), w.size());
        for (size_t i = 0; i < w.size(); i++) {
            EXPECT_EQ(got[i].path, w[i].path);
            EXPECT_EQ(got[i].verdict, w[i].verdict) << w[i].path;
            EXPECT_EQ(got[i].action, w[i].action) << w[i].path;
        }
    };
    const auto expectSummary = [&](const nlohmann::json& s) {
        EXPECT_EQ(s["images"], 6);
        EXPECT_EQ(s["copied"], 1);
        EXPECT_EQ(s["bytes_written"], a.size());
        EXPECT_EQ(s["left"],
                  (nlohmann::json{{"bad", 2}, {"unknown", 1}, {"duplicates", 1}, {"unreadable", 1}}));
    };
    for (const tool::SortFormat format :
         {tool::SortFormat::Text, tool::SortFormat::Json, tool::SortFormat::Jsonl, tool::SortFormat::Csv}) {
        fs::remove_all(dir / "out");
        const Result r =
            sort({"in", "in/missing.xci"}, "out", [&](tool::SortOptions& o) { o.format = format; });
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_EQ(readBytes(dir / "out" / "First" / "a.xci"), a);
        std::vector<Row> got;
        switch (format) {
        case tool::SortFormat::Text: {
            std::istringstream lines(r.out);
            for (std::string line; std::getline(lines, line) && !line.starts_with("6 images: ");) {
                const size_t at = line.find(in);
                const std::string path = line.substr(at, line.find_first_of(" :", at) - at);
                got.push_back({path, "", line.substr(0, line.find(' '))});
            }
            for (size_t i = 0; i < want.size() && i < got.size(); i++) {
                got[i].verdict = want[i].verdict;
            }
            EXPECT_NE(r.out.find("6 images: 1 copied (" + std::to_string(a.size()) +
                                 " bytes written), 0 renamed, 0 linked, 0 already sorted; left: 2 bad, 1 "
                                 "unknown, 1 duplicate, 1 unreadable\n"),
                      std::string::npos)
                << r.out;
            break;
        }
        case tool::SortFormat::Json: {
            const nlohmann::json doc = r.json();
            got = rowsOf(doc["images"]);
            expectSummary(doc["summary"]);
            break;
        }
        case tool::SortFormat::Jsonl: {
            std::istringstream lines(r.out);
            nlohmann::json images = nlohmann::json::array();
            for (std::string line; std::getline(lines, line);) {
                const nlohmann::json doc = nlohmann::json::parse(line);
                if (doc.contains("summary")) {
                    expectSummary(doc["summary"]);
                } else {
                    images.push_back(doc);
                }
            }
            got = rowsOf(images);
            break;
        }
        case tool::SortFormat::Csv: {
            std::istringstream lines(r.out);
            std::string line;
            std::getline(lines, line);
            EXPECT_EQ(line, "path,verdict,action,dat,game,rom,output,form,size,why\r");
            while (std::getline(lines, line)) {
                std::vector<std::string> f;
                std::istringstream fields(line);
                for (std::string field; std::getline(fields, field, ',');) {
                    f.push_back(field);
                }
                ASSERT_GE(f.size(), 3u) << line;
                got.push_back({f[0], f[1], f[2]});
            }
            break;
        }
        }
        same(got, want);
    }
}

} // namespace
} // namespace images_test

namespace images_test {
namespace {

// A command line sort cannot run is refused before anything is read or written.
TEST_F(Sort, RefusesBadArguments) {
    writeBytes(dir / "game.xci", sampleImage());
    writeDat("D", {{"G", "g.xci", sampleImage()}});
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"sort", "game.xci", "-o", "out"}, "sort needs --dat"},
        {{"sort", "game.xci", "--dat", "game.dat"}, "sort needs -o OUT"},
        {{"sort", "--dat", "game.dat", "-o", "out"}, "sort needs at least one PATH"},
        {{"sort", "game.xci", "--dat", "game.dat", "-o", "out", "--move", "--link"},
         "--move or --link, not both"},
        {{"sort", "game.xci", "--dat", "game.dat", "-o", "out", "--json", "--csv"}, "one of --json, --jsonl"},
        {{"sort", "game.xci", "--dat", "game.dat", "-o", "out", "--form", "full"}, "takes 'dat' or 'as-is'"},
        {{"sort", "game.xci", "--dat", "missing.dat", "-o", "out"}, "cannot use the DAT file"},
    };
    for (const auto& [args, says] : cases) {
        const Result r = carddump(args);
        EXPECT_EQ(r.status, 2) << args.back();
        EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir / "out")) << args.back();
    }
}

} // namespace
} // namespace images_test

namespace images_test {
namespace {

// The digest made on a thread of its own is that of every byte given, in order, whatever the pieces and
// however far the bytes outrun its ring; and in line when no thread can start. Bytes given in a buffer it
// lent (filled whole or in part, every other piece or every one) count alike, in their place.
TEST_F(Sort, DigestBesideTheCopyIsThatOfTheBytes) {
    const Bytes bytes = fixtures::noise(70 << 20, 11);
    writeBytes(dir / "bytes", bytes);
    const std::string want = sumOf("sha256sum", dir / "bytes");
    for (const size_t piece :
         {size_t(1), size_t(4093), size_t(1 << 20), size_t((1 << 20) + 7), bytes.size()}) {
        for (const bool threads : {true, false}) {
            for (const int lend : {0, 1, 2}) {
                SCOPED_TRACE(std::to_string(piece) + (threads ? "" : ", no thread") +
                             (lend == 0   ? ""
                              : lend == 1 ? ", every other piece lent"
                                          : ", every piece lent"));
                io::setFaultHook([&](io::Call c) { return c == io::Call::Thread && !threads ? EAGAIN : 0; });
                tool::AsyncDigest d(tool::DigestKind::Sha256);
                io::setFaultHook({});
                const size_t upTo = piece == 1 ? 100000 : bytes.size();
                size_t n = 0;
                for (size_t at = 0; at < upTo; n++) {
                    const auto given = std::span(bytes).subspan(at, std::min(piece, upTo - at));
                    if (lend == 2 || (lend == 1 && n % 2 == 1)) {
                        // A buffer asked for more than is put in it, as the last read of a file gives less.
                        const std::span<std::uint8_t> b = d.buffer(given.size() + 3);
                        ASSERT_FALSE(b.empty());
                        const size_t k = std::min(given.size(), b.size());
                        std::copy_n(given.begin(), k, b.begin());
                        d.update(b.first(k));
                        at += k;
                    } else {
                        d.update(given);
                        at += given.size();
                    }
                }
                if (upTo == bytes.size()) {
                    EXPECT_EQ(d.finish(), want);
                } else {
                    writeBytes(dir / "head", Bytes(bytes.begin(), bytes.begin() + long(upTo)));
                    EXPECT_EQ(d.finish(), sumOf("sha256sum", dir / "head"));
                }
            }
        }
    }
}

} // namespace
} // namespace images_test

namespace images_test {
namespace {

// OUT inside the collection sorted again, with --move: the sorted file is found as a source, is its own
// output and stays; nothing is removed that is not held elsewhere.
TEST_F(Sort, MovingIntoTheCollectionItselfKeepsTheSortedFile) {
    const Bytes img = sampleImage();
    fs::create_directories(dir / "in");
    writeBytes(dir / "in" / "game.xci", img);
    writeDat("D", {{"G", "a.xci", img}});
    const auto move = [](tool::SortOptions& o) { o.mode = tool::SortMode::Move; };
    const Result first = sort({"in"}, "in/sorted", move);
    EXPECT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_FALSE(fs::exists(dir / "in" / "game.xci"));
    const Result again = sort({"in"}, "in/sorted", move);
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_NE(again.out.find("kept            " + (dir / "in" / "sorted" / "D" / "a.xci").string() +
                             ": it is the sorted file itself"),
              std::string::npos)
        << again.out;
    EXPECT_EQ(treeUnder(dir / "in"), (Tree{{"sorted/", {}}, {"sorted/D/", {}}, {"sorted/D/a.xci", img}}));
}

} // namespace
} // namespace images_test

namespace images_test {
namespace {

class SortArchived : public Sort, public ::testing::WithParamInterface<Packing> {
  protected:
    /// The files under `root` by their SHA-1 (a directory: ""), read without holding them in memory.
    std::map<std::string, std::string> sumsUnder(const fs::path& root) {
        std::map<std::string, std::string> sums;
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            sums[fs::relative(e.path(), root).string()] = e.is_directory() ? "" : sumOf("sha1sum", e.path());
        }
        return sums;
    }
};

// Every form of a dump stored as members of an archive (its parts, the later ones first, in one archive)
// sorts to the very files the same dump on disk sorts to, in the DAT's form and as it is, which check then
// finds there; a second run writes nothing; a move writes the output and leaves the archive as it is. The
// full form (a GiB of padding) is written from one packing only; the certificate blanked with it from none.
TEST_P(SortArchived, WritesTheFilesTheDumpOnDiskSortsTo) {
    const fs::path zip = dir / "dumps.archive";
    for (const SortCase& c : kSortCases) {
        const bool full = std::find(c.datForm.begin(), c.datForm.end(), "full") != c.datForm.end();
        if (full && (c.datForm.size() > 1 || GetParam() != Packing::ZipDeflate)) {
            continue;
        }
        SCOPED_TRACE(c.name);
        for (const char* d : {"in", "ref", "got", "moved"}) {
            fs::remove_all(dir / d);
        }
        const StoredForm f = storeForm(dir / "in", c.form);
        std::vector<Member> members;
        for (const fs::path& p : f.parts) {
            members.push_back({fs::relative(p, dir / "in").string(), readBytes(p)});
        }
        std::reverse(members.begin(), members.end());
        writeArchive(zip, GetParam(), members);
        const Bytes archived = readBytes(zip);
        const size_t keyArea = c.form.content == Content::KeyAreaCard ? 0x1000 : 0;
        const Bytes want = inForm(f.bytes, keyArea, c.form.padding, c.datForm);
        writeDat("Test DAT", {{"Game", "Game (World).xci", want}});
        const fs::path sorted = dir / "got" / "Test DAT" / "Game (World).xci";

        for (const tool::SortForm form : {tool::SortForm::AsIs, tool::SortForm::Dat}) {
            SCOPED_TRACE(tool::sortFormName(form));
            fs::remove_all(dir / "ref");
            fs::remove_all(dir / "got");
            const auto as = [&](tool::SortOptions& o) { o.form = form; };
            const Result onDisk = sort({"in/" + f.path}, "ref", as);
            ASSERT_EQ(onDisk.status, 0) << onDisk.out << onDisk.err;
            const Result inArchive = sort({zip.filename()}, "got", as);
            ASSERT_EQ(inArchive.status, 0) << inArchive.out << inArchive.err;
            EXPECT_NE(inArchive.out.find("copied          " + (zip / f.path).string() + " -> "),
                      std::string::npos)
                << inArchive.out;
            EXPECT_EQ(sumsUnder(dir / "got"), sumsUnder(dir / "ref"));
            // Its size and SHA-1 those of the entry, in the DAT's form; else the image's as it is.
            const nlohmann::json doc = check(sorted);
            EXPECT_EQ(doc["verdict"], "have") << doc;
            EXPECT_EQ(doc["dats"][0]["form"] == nlohmann::json::array(),
                      form == tool::SortForm::Dat || c.datForm.empty())
                << doc;
            if (form == tool::SortForm::AsIs) {
                EXPECT_EQ(readBytes(sorted), f.bytes);
            }
        }

        const auto out = sumsUnder(dir / "got");
        const Result again = sort({zip.filename()}, "got");
        EXPECT_EQ(again.status, 0) << again.out << again.err;
        EXPECT_NE(again.out.find("already sorted  " + (zip / f.path).string()), std::string::npos)
            << again.out;
        EXPECT_EQ(sumsUnder(dir / "got"), out);

        const Result moved =
            sort({zip.filename()}, "moved", [](tool::SortOptions& o) { o.mode = tool::SortMode::Move; });
        EXPECT_EQ(moved.status, 0) << moved.out << moved.err;
        EXPECT_NE(moved.out.find("kept            " + (zip / f.path).string() +
                                 ": it lies in an archive, which is left as it is\n"),
                  std::string::npos)
            << moved.out;
        EXPECT_EQ(sumsUnder(dir / "moved"), out);
        EXPECT_EQ(readBytes(zip), archived);
    }
}

INSTANTIATE_TEST_SUITE_P(ImageTool, SortArchived,
                         ::testing::Values(Packing::ZipStored, Packing::ZipDeflate, Packing::SevenZip),
                         [](const auto& info) { return std::string(packingName(info.param)); });

// An image inside an archive with --link and in dry runs: copied (or to be copied), saying why, the archive
// left; a member whose bytes differ from the archive's checksum is bad and never written.
TEST_F(Sort, ArchivedImageIsCopiedAndItsArchiveLeft) {
    const Bytes img = sampleImage();
    writeArchive(dir / "a.zip", Packing::ZipStored, {{"game.xci", img}});
    writeArchive(dir / "bad.zip", Packing::ZipStored, {{"game.xci", img}});
    Bytes bad = readBytes(dir / "bad.zip");
    const auto at = std::search(bad.begin(), bad.end(), img.begin(), img.begin() + 0x400);
    ASSERT_NE(at, bad.end());
    bad[size_t(at - bad.begin()) + Layout{img}.fileData(2, 0) + 10] ^= 1;
    writeBytes(dir / "bad.zip", bad);
    writeDat("D", {{"G", "g.xci", img}});
    const std::string a = (dir / "a.zip" / "game.xci").string(), out = (dir / "out" / "D" / "g.xci").string();
    const std::string size = std::to_string(img.size());
    struct ArchivedCase {
        const char* name;
        tool::SortMode mode;
        bool dryRun;
        std::vector<std::string> lines;
    };
    const ArchivedCase cases[] = {
        {"Link",
         tool::SortMode::Link,
         false,
         {"copied          " + a + " -> " + out + " (as is, " + size +
          " bytes; no hard link into an archive)"}},
        {"LinkDryRun",
         tool::SortMode::Link,
         true,
         {"would copy      " + a + " -> " + out + " (as is, " + size +
          " bytes; no hard link into an archive)"}},
        {"MoveDryRun",
         tool::SortMode::Move,
         true,
         {"would copy      " + a + " -> " + out + " (as is, " + size + " bytes)",
          "would keep      " + a + ": it lies in an archive, which is left as it is"}},
    };
    const Tree archives = treeUnder(dir);
    for (const ArchivedCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "out");
        const Result r = sort({"bad.zip", "a.zip"}, "out", [&](tool::SortOptions& o) {
            o.mode = c.mode;
            o.dryRun = c.dryRun;
        });
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        std::vector<std::string> lines = c.lines;
        lines.insert(lines.begin(), "left            " + (dir / "bad.zip" / "game.xci").string() + ": bad, ");
        for (const std::string& line : lines) {
            EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
        }
        EXPECT_EQ(treeUnder(dir / "out"), (c.dryRun ? Tree{} : Tree{{"D/", {}}, {"D/g.xci", img}}));
        fs::remove_all(dir / "out");
        EXPECT_EQ(treeUnder(dir), archives);
    }
}

// The archive changed between its check and the output's write: its identity or its member's stated size
// is no longer what check read, and nothing is written (status 2); the archive stays as it is then.
TEST_F(Sort, AnArchiveChangedAfterItsCheckIsNotSorted) {
    const Bytes img = sampleImage();
    writeDat("D", {{"G", "g.xci", img}});
    struct ChangeCase {
        const char* name;
        std::function<void()> change;
        const char* says;
    };
    const ChangeCase cases[] = {
        {"RewrittenAsItWas", [&] { writeBytes(dir / "a.zip", readBytes(dir / "a.zip")); },
         "its archive changed since it was checked"},
        {"MemberGrown",
         [&] {
             Bytes longer = img;
             longer.resize(img.size() + 0x200, 0xFF);
             writeArchive(dir / "a.zip", Packing::ZipDeflate, {{"game.xci", longer}});
         },
         "its size changed since it was listed"},
    };
    for (const ChangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "out");
        writeArchive(dir / "a.zip", Packing::ZipDeflate, {{"game.xci", img}});
        bool changed = false;
        io::setFaultHook([&](io::Call k) {
            if (k == io::Call::TmpFile && !changed) {
                changed = true;
                c.change();
            }
            return 0;
        });
        const Result r = sort({"a.zip"}, "out");
        io::setFaultHook({});
        EXPECT_TRUE(changed);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_NE(r.out.find("failed          " + (dir / "a.zip" / "game.xci").string()), std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        EXPECT_EQ(treeUnder(dir / "out"), (Tree{{"D/", {}}}));
    }
}

} // namespace
} // namespace images_test
