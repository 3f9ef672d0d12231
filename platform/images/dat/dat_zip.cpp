/*
 * Loads the DAT members of a zip file through libarchive. The archive is walked once, front to
 * back; each regular member with a DAT's extension gets its own ZippedDat, whose text is inflated
 * into one shared buffer and parsed piece by piece. The parser pulls the pieces through a
 * callback, which also counts the inflated bytes against the limits. The first error ends the
 * load, and `out` then keeps what was read before it, the failing member's entry included.
 */
#include "images/dat/dat_zip.h"

#include <archive.h>
#include <archive_entry.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "images/reading/image_io.h"

namespace cardimages {

namespace {

constexpr size_t kPiece = 64 << 10;

struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};

// Case is ignored, and something must stand before the extension: "a.DAT" passes, ".dat" alone
// does not, as 4 > 4 is false.
bool datMemberName(const std::string& name) {
    auto endsWith = [&](const char* ext) {
        const size_t n = std::strlen(ext);
        return name.size() > n && strncasecmp(name.c_str() + name.size() - n, ext, n) == 0;
    };
    return endsWith(".dat") || endsWith(".xml");
}

std::string archiveError(archive* a) {
    const char* e = archive_error_string(a);
    return e != nullptr ? e : "cannot be read as a zip file";
}

} // namespace

bool isZipFile(std::span<const std::uint8_t> s) {
    // A local file header, or the end record of an empty zip.
    return s.size() >= 4 && s[0] == 'P' && s[1] == 'K' &&
           ((s[2] == 3 && s[3] == 4) || (s[2] == 5 && s[3] == 6));
}

bool loadZippedDats(const std::string& path, size_t maxFiles, std::uint64_t maxBytes,
                    std::vector<ZippedDat>& out, std::string& err) {
    io::UniqueFd fd;
    std::uint64_t size = 0;
    // Bounds the zip file as stored; what it inflates to is counted below.
    if (!openDatFile(path, fd, size, err)) {
        return false;
    }
    // Declared after `fd`, so the reader is freed before the descriptor it reads from.
    const std::unique_ptr<archive, ArchiveCloser> zip(archive_read_new());
    if (!zip || archive_read_support_format_zip(zip.get()) != ARCHIVE_OK ||
        archive_read_open_fd(zip.get(), fd.get(), kPiece) != ARCHIVE_OK) {
        err = path + ": " + (zip ? archiveError(zip.get()) : "out of memory for the zip reader");
        return false;
    }
    std::uint64_t total = 0;
    std::string buffer(kPiece, '\0');
    for (;;) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(zip.get(), &entry);
        if (r == ARCHIVE_EOF) {
            break;
        }
        // After a warning the header is still usable; other results end the load.
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
            err = path + ": " + archiveError(zip.get());
            return false;
        }
        const char* member = archive_entry_pathname(entry);
        const std::string name = member != nullptr ? member : "";
        if (archive_entry_filetype(entry) != AE_IFREG || !datMemberName(name)) {
            continue; // its data is skipped by the next header
        }
        // Entries `out` held before the call count too.
        if (out.size() >= maxFiles) {
            err = path + ": more than " + std::to_string(maxFiles) + " DAT files given";
            return false;
        }
        ZippedDat& dat = out.emplace_back();
        dat.path = path + "/" + name;
        dat.notes.origin = dat.path;
        const auto next = [&](std::string_view& piece, bool& last, std::string& why) {
            // Whole pieces (the first tells the DAT's format), however little each inflating step gives.
            size_t got = 0;
            // A piece short of the buffer marks the end: 100000 bytes come as 65536, then 34464
            // with `last` set. A member of exactly 65536 bytes gives one full piece, then an empty
            // last one.
            while (got < buffer.size()) {
                const la_ssize_t n = archive_read_data(zip.get(), buffer.data() + got, buffer.size() - got);
                if (n < 0) {
                    why = archiveError(zip.get());
                    return false;
                }
                if (n == 0) {
                    break;
                }
                got += size_t(n);
            }
            dat.bytes += std::uint64_t(got);
            total += std::uint64_t(got);
            // Both limits are checked before the piece is handed on, so the parser gets no piece
            // that crosses them.
            if (dat.bytes > kMaxDatSize) {
                why = "larger than " + std::to_string(kMaxDatSize) + " bytes, too large for a DAT file";
                return false;
            }
            if (total > maxBytes) {
                why = "the DAT files given hold more than " + std::to_string(maxBytes) + " bytes in all";
                return false;
            }
            piece = std::string_view(buffer).substr(0, got);
            last = got < buffer.size();
            return true;
        };
        // The size the zip claims only sizes the room made at first.
        const std::uint64_t claimed = std::uint64_t(std::max<la_int64_t>(0, archive_entry_size(entry)));
        // The claim is signed, so a negative one becomes 0, which parseDatPieces takes as unknown;
        // one of 5 GiB is cut to kMaxDatSize, 1 GiB.
        if (!parseDatPieces(next, dat.roms, err, &dat.notes, std::min(claimed, kMaxDatSize))) {
            err = dat.path + ": " + err;
            return false;
        }
    }
    if (out.empty()) {
        err = path + ": no DAT files (*.dat, *.xml) in this zip file";
        return false;
    }
    return true;
}

} // namespace cardimages
