// Fuzz target: the bytes are a card image. Parses the card header and every partition, lists every
// directory and reads every file and all of the storage, checking what is read against the input.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "os/card.h"
#include "os/media/card_image.h"

using namespace hzn::os;

namespace {

// Opens the input as a card through one of two sources, compares its raw storage with the input,
// then mounts the partitions and walks their files. A broken expectation aborts, which the fuzzer
// reports as a crash, while a refused card or partition is a normal outcome as long as it comes
// with a reason.
void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// Reads in 4096-byte steps; requiring got > 0 keeps the loop from spinning on a read that makes no
// progress.
void readFile(FileSystem& fs, const std::string& path, u64 listedSize, u64 imageSize) {
    std::unique_ptr<File> f;
    check(fs.openFile(path, OpenRead, f) == 0 && f);
    u64 size = 0;
    check(f->getSize(size) == 0 && size == listedSize && size <= imageSize);
    std::vector<u8> buf(4096);
    u64 off = 0;
    while (off < size) {
        u64 got = 0;
        check(f->read(off, buf, got) == 0 && got > 0 && got <= buf.size());
        off += got;
    }
    // Starts at 1 so that the check proves the read at end of file set it to 0.
    u64 got = 1;
    check(f->read(size, buf, got) == 0 && got == 0);
    // The largest offset, where adding a length would wrap around.
    check(f->read(~0ull, buf, got) == 0 && got == 0);
    u64 written = 1;
    check(f->write(0, buf, written) != 0 && written == 0);
}

// The root is depth 0, so directories may nest three levels below it; a fourth aborts, which also
// bounds the recursion.
void walk(FileSystem& fs, const std::string& dir, u64 imageSize, int depth) {
    check(depth < 4);
    std::vector<DirEntry> list;
    check(fs.listDirectory(dir, list) == 0);
    for (const DirEntry& e : list) {
        check(!e.name.empty() && e.name != "." && e.name != ".." && e.name.find('/') == std::string::npos);
        // The root is the empty path, so its entries get no leading slash.
        const std::string path = dir.empty() ? e.name : dir + "/" + e.name;
        if (e.type == EntryType::Directory) {
            walk(fs, path, imageSize, depth + 1);
        } else {
            readFile(fs, path, e.size, imageSize);
        }
    }
}

std::shared_ptr<Card> openFromFd(const uint8_t* data, size_t size, std::string& err) {
    // Serve the bytes from a file descriptor, as an image file is served.
    int fd = memfd_create("image", MFD_CLOEXEC);
    check(fd >= 0);
    check(size == 0 || write(fd, data, size) == ssize_t(size));
    auto src = std::make_shared<hzn::format::FileSource>(hzn::hostfiles::UniqueFd(fd), size);
    return media::openImageSource(src, "fuzz image", err);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string err;
    std::shared_ptr<Card> card;
    // The parity of the size picks the source, so both get exercised without spending an input
    // byte on the choice.
    if (size % 2 == 0) {
        card = media::openImageBytes(std::make_shared<const std::vector<u8>>(data, data + size), "fuzz image",
                                     err);
    } else {
        card = openFromFd(data, size, err);
    }
    if (!card) {
        check(!err.empty());
        return 0;
    }
    check(card->storageSize(0) + card->storageSize(1) == size);
    std::vector<u8> buf(4096);
    // Runs on across both storage areas: if the first holds 5000 bytes, it is read as 4096 and
    // 904, and the second is compared from input byte 5000.
    u64 at = 0;
    for (u32 p = 0; p < 2; p++) {
        const u64 total = card->storageSize(p);
        for (u64 off = 0; off < total; off += buf.size()) {
            const u64 n = std::min<u64>(buf.size(), total - off);
            check(card->readStorage(p, off, std::span(buf).first(n)) == 0);
            check(std::memcmp(buf.data(), data + at, n) == 0);
            at += n;
        }
        // Unlike a file read, a storage read past the end must fail.
        check(card->readStorage(p, total, std::span(buf).first(1)) != 0);
    }
    for (u32 p = 0; p < 3; p++) {
        std::shared_ptr<FileSystem> fs;
        if (card->openFileSystem(p, fs) != 0) {
            // A partition that does not mount must have a problem to report.
            check(!media::partitionProblem(*card, p).empty());
            continue;
        }
        walk(*fs, "", size, 0);
    }
    check(!card->describe().empty());
    return 0;
}
