// trim while the image changes under it, in parts of each naming too: bytes appended, a file renamed onto a
// part's name, bytes overwritten, a new part beside it. The change comes at trim's last read (through the I/O
// test seam), when the checks are done or the copy is made; trim then refuses with status 1, cuts nothing and
// publishes nothing, and every file stays as the change left it.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "images/reading/image_io.h"
#include "images/commands/image_trim.h"
#include "images/reading/split_image.h"
#include "support/image_files.h"
#include "support/trim_forms.h"
#include "support/cases.h"

namespace images_test {
namespace {

namespace tool = cardimages;
namespace io = cardimages::io;

/// Part `n` of the image (0 the first) as a path.
using PartPath = std::function<fs::path(size_t n)>;

struct Change {
    const char* name;
    bool inPlace;
    bool split; ///< parts of the data end's size and a little more: the later parts hold only 0xFF
    std::function<void(const PartPath& part)> apply;
    const char* mentions;
    Naming naming = Naming::Numbered;
    Content content = Content::Card;
};

using testsupport::PrintTo;

void append(const fs::path& file, size_t n, uint8_t value) {
    std::ofstream(file, std::ios::binary | std::ios::app) << std::string(n, char(value));
}

void overwrite(const fs::path& file, size_t at, uint8_t value) {
    std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(long(at));
    f.put(char(value));
}

/// Overwrites a byte and sets the modification time back, as `touch -r` after an edit does: only the change
/// time tells.
void overwriteKeepingTime(const fs::path& file, size_t at, uint8_t value) {
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    overwrite(file, at, value);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

/// Puts a copy of `file` (with one byte changed at its end) in its place, as a rename onto its name does.
void replace(const fs::path& file) {
    Bytes b = readBytes(file);
    b.back() = 0;
    writeBytes(file.string() + ".new", b);
    fs::rename(file.string() + ".new", file);
}

class TrimChange : public ImageToolTest, public ::testing::WithParamInterface<Change> {
  protected:
    void TearDown() override { io::setFaultHook({}); }

    int trim(std::string& err) {
        std::ostringstream out, e;
        const Change& c = GetParam();
        const tool::TrimOptions opts{c.inPlace ? std::nullopt : std::optional((dir / "out.xci").string()),
                                     c.inPlace, true};
        const int status = tool::runTrim((dir / img.path).string(), opts, out, e);
        err = e.str();
        return status;
    }

    /// Every file's modification time set well in the past, so that any write shows in it.
    void ageFiles() {
        for (const auto& e : fs::directory_iterator(img.partsDir())) {
            const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, e.path().c_str(), times, 0), 0);
        }
    }

    TrimImage img;
};

TEST_P(TrimChange, RefusesAndCutsNothing) {
    const Change& c = GetParam();
    Bytes card = mediumImage();
    const size_t end = Layout{card}.dataEnd();
    const size_t partSize = c.split ? end + 0x1000 : 0;
    card.resize(end + (c.split ? 2 * partSize + 0x800 : 0x30000), 0xFF);
    img = storeTrimForm(dir, {c.name, c.content, c.naming, partSize}, card);
    const fs::path parts = img.partsDir();
    const PartPath part = [&](size_t n) { return parts / partNameIn(c.naming, n); };
    const Files original = filesIn(parts);

    // A run without the change counts the reads (and trims).
    int reads = 0;
    io::setFaultHook([&](io::Call call) {
        reads += call == io::Call::Read;
        return 0;
    });
    std::string err;
    ASSERT_EQ(trim(err), 0) << err;
    fs::remove(dir / "out.xci");

    // What the files are once changed.
    restore(parts, original);
    c.apply(part);
    const Files changed = filesIn(parts);
    restore(parts, original);
    ageFiles();

    int seen = 0;
    io::setFaultHook([&](io::Call call) {
        if (call == io::Call::Read && ++seen == reads) {
            c.apply(part);
        }
        return 0;
    });
    EXPECT_EQ(trim(err), 1);
    EXPECT_NE(err.find(c.mentions), std::string::npos) << err;
    EXPECT_EQ(filesIn(parts), changed);
    EXPECT_FALSE(fs::exists(dir / "out.xci"));
}

const Change kChanges[] = {
    {"BytesAppendedInPlace", true, false, [](const PartPath& p) { append(p(0), 4096, 0); }, "changed while"},
    {"FileRenamedOntoThePathInPlace", true, false, [](const PartPath& p) { replace(p(0)); },
     "names another file"},
    {"DataOverwrittenInPlace", true, false, [](const PartPath& p) { overwrite(p(0), 0x8000, 0); },
     "changed while"},
    {"DataOverwrittenWithItsTimeSetBackInPlace", true, false,
     [](const PartPath& p) { overwriteKeepingTime(p(0), 0x8000, 0); }, "changed while"},
    {"LastPartGrowsInPlace", true, true, [](const PartPath& p) { append(p(2), 16, 0xFF); }, "changed while"},
    {"NewPartInPlace", true, true, [](const PartPath& p) { append(p(3), 16, 0xFF); }, "appeared"},
    {"FirstPartReplacedInPlace", true, true, [](const PartPath& p) { replace(p(0)); }, "names another file"},
    {"BytesAppendedDuringTheCopy", false, false, [](const PartPath& p) { append(p(0), 4096, 0); },
     "changed while"},
    {"PartRemovedDuringTheCopy", false, true, [](const PartPath& p) { fs::remove(p(2)); },
     "removed or renamed"},
    // The same for the other namings and a key area in front.
    {"NewXcPartInPlace", true, true, [](const PartPath& p) { append(p(3), 16, 0xFF); }, "appeared",
     Naming::Xc},
    {"XcPartReplacedInPlace", true, true, [](const PartPath& p) { replace(p(1)); }, "names another file",
     Naming::Xc},
    {"FolderPartGrowsInPlace", true, true, [](const PartPath& p) { append(p(2), 16, 0xFF); }, "changed while",
     Naming::Folder},
    {"NewFolderPartDuringTheCopy", false, true, [](const PartPath& p) { append(p(3), 16, 0xFF); }, "appeared",
     Naming::Folder},
    {"KeyAreaOverwrittenInPlace", true, true, [](const PartPath& p) { overwrite(p(0), 0x10, 0); },
     "changed while", Naming::Numbered, Content::KeyAreaCard},
    {"KeyAreaPartRemovedDuringTheCopy", false, true, [](const PartPath& p) { fs::remove(p(1)); },
     "removed or renamed", Naming::Numbered, Content::KeyAreaCard},
};

INSTANTIATE_TEST_SUITE_P(ImageTool, TrimChange, ::testing::ValuesIn(kChanges), testsupport::caseName);

} // namespace
} // namespace images_test
