/*
 * Ties an output to the bytes check read, and says where those bytes lie. openSortSource reopens
 * an image on disk and maps its parts to pieces; for an archived image it records only the
 * archive's details and leaves the pieces empty. formPieces then narrows that map to the bytes an
 * output form shares with the file.
 */
#include "images/sort/sort_source.h"

#include <algorithm>

#include "images/check/archive_verdict.h"

namespace cardimages {

// Needs src.archived and src.archive already set; the copy calls it again after reading.
bool sameArchive(const SortSource& src, std::string& why) {
    PartIdentity now;
    if (!archiveIdentity(src.archived->archive, now, why)) {
        return false;
    }
    const PartIdentity& was = src.archive;
    if (now.dev != was.dev || now.ino != was.ino || now.size != was.size || now.mtimeNs != was.mtimeNs) {
        why = "its archive changed since it was checked";
        return false;
    }
    return true;
}

bool openSortSource(const CheckItem& item, const ImageOutcome& checked, SortSource& out, std::string& why) {
    if (item.archived) {
        if (!checked.archive) {
            why = "its archive was not read";
            return false;
        }
        // Points at what item holds, so item must outlive out. sameArchive reads this field and
        // the next.
        out.archived = &*item.archived;
        out.archive = *checked.archive;
        out.keyArea = checked.verdict.analysis.keyArea;
        return sameArchive(out, why);
    }
    const std::vector<ImagePart>& parts = checked.parts;
    const bool opened = item.where ? out.image.open(*item.where, why) : out.image.open(item.path, why);
    if (!opened) {
        return false;
    }
    const std::vector<ImagePart>& now = out.image.parts();
    // The counts are compared first, since std::equal would otherwise read past the end of a
    // shorter parts.
    const bool same =
        now.size() == parts.size() &&
        std::equal(now.begin(), now.end(), parts.begin(), [](const ImagePart& a, const ImagePart& b) {
            return a.path == b.path && a.size == b.size;
        });
    if (!same) {
        why = "its parts changed since it was checked";
        return false;
    }
    std::vector<int> fds;
    std::vector<std::uint64_t> sizes;
    for (size_t i = 0; i < now.size(); i++) {
        fds.push_back(out.image.file().partFd(i));
        sizes.push_back(now[i].size);
    }
    out.pieces = consecutivePieces(fds, sizes);
    out.keyArea = out.image.keyArea();
    return true;
}

std::vector<SourcePiece> formPieces(const FormLayout& layout, const std::vector<SourcePiece>& file) {
    // The runs of the form that are the file's bytes: all it stores, but the blanked bytes.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
    // With stored 1000 and blanks 200 to 300, the runs are [0, 200) and [300, 1000). Empty runs
    // drop out below.
    if (layout.blankFrom < layout.blankTo && layout.blankFrom < layout.stored) {
        runs.push_back({0, layout.blankFrom});
        runs.push_back({std::min(layout.blankTo, layout.stored), layout.stored});
    } else {
        runs.push_back({0, layout.stored});
    }
    std::vector<SourcePiece> pieces;
    for (const auto& [from, to] : runs) {
        for (const SourcePiece& p : file) {
            // Form offsets plus skip are file offsets. With skip 100, run [0, 200) and a part of
            // 150 bytes at 0, lo is 100 and hi 150: 50 bytes at form offset 0, from part offset
            // 100.
            const std::uint64_t lo = std::max(layout.skip + from, p.start);
            const std::uint64_t hi = std::min(layout.skip + to, p.start + p.size);
            if (lo < hi) {
                pieces.push_back({p.fd, lo - layout.skip, hi - lo, p.fileOffset + (lo - p.start)});
            }
        }
    }
    return pieces;
}

} // namespace cardimages
