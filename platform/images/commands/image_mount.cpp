#include "images/commands/image_mount.h"

#define FUSE_USE_VERSION 312
#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include "images/card/form_digests.h"
#include "images/card/image_contents.h"
#include "images/reading/image_io.h"
#include "images/output/exit_status.h"
#include "images/output/image_report.h"
#include "images/output/messages.h"
#include "images/reading/split_image.h"

namespace cardimages {

namespace {

/// How far the kernel reads ahead (when it may be told: see raiseReadAhead).
constexpr unsigned kReadAhead = 1u << 20;
/// The largest read the kernel is asked to send at once: big reads keep the requests per byte few. A reply
/// of the image's bytes is spliced through a pipe, which takes the reply, its header and a page for each of
/// the two; 1 MiB is as large as a pipe may grow without privilege, so a read stays 4 pages short of it.
constexpr unsigned kMaxRead = (1u << 20) - 4 * 4096;
/// FUSE that cannot mount or serve: status 1, as documented since mount came, though nothing failed a check.
constexpr int kCannotMount = exit_status::kCheckFailed;

std::string childPath(const std::string& parent, const std::string& name) {
    return parent == "/" ? "/" + name : parent + "/" + name;
}

/// The image's reads for the file system's threads: positioned reads that keep no state, each failure said
/// on standard error (in the foreground; a daemon's goes nowhere).
class SharedReads : public hzn::format::ByteSource {
  public:
    explicit SharedReads(const SplitImage& img) : img_(img) {}
    std::uint64_t size() const override { return img_.size(); }
    bool readAt(std::uint64_t off, std::span<std::uint8_t> dst) override {
        std::string why;
        if (img_.readShared(off, dst, why)) {
            return true;
        }
        const std::lock_guard<std::mutex> hold(lock_);
        say(std::cerr) << (why.empty() ? "read outside the image" : why);
        return false;
    }

  private:
    const SplitImage& img_;
    std::mutex lock_;
};

/// The state the file system's calls see.
struct Mounted {
    const MountTree* tree;
    const SplitImage* image; ///< its first part owns every entry; all its parts give their times
    int padding;             ///< a file of kMaxRead bytes of 0xFF that padding is spliced from, or -1
};

/// A file in memory of kMaxRead bytes of 0xFF, for the kernel to splice padding from as from the image's
/// files; invalid when the system gives none (padding is then made in memory).
io::UniqueFd paddingFile() {
    io::UniqueFd fd(::memfd_create("carddump-padding", MFD_CLOEXEC));
    const std::vector<char> ff(kMaxRead, char(0xFF));
    if (fd.get() < 0 || ::pwrite(fd.get(), ff.data(), ff.size(), 0) != ssize_t(ff.size())) {
        return io::UniqueFd();
    }
    return fd;
}

bool later(const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

/// Every entry's owner (the first part's) and times: the latest of the image's parts as they are now (a
/// part that cannot be looked at counts as it was when mounted), so that a change to any part, while
/// mounted or between mounts, shows in what stat tells of every view.
void setOwnerAndTimes(const SplitImage& img, struct stat& st) {
    st.st_uid = img.partStat(0).st_uid;
    st.st_gid = img.partStat(0).st_gid;
    for (size_t i = 0; i < img.parts().size(); i++) {
        struct stat now;
        if (io::stat(img.partFd(i), now) != 0) {
            now = img.partStat(i);
        }
        if (i == 0 || later(now.st_atim, st.st_atim)) {
            st.st_atim = now.st_atim;
        }
        if (i == 0 || later(now.st_mtim, st.st_mtim)) {
            st.st_mtim = now.st_mtim;
        }
        if (i == 0 || later(now.st_ctim, st.st_ctim)) {
            st.st_ctim = now.st_ctim;
        }
    }
}

Mounted& mounted() {
    return *static_cast<Mounted*>(fuse_get_context()->private_data);
}

int getattrOp(const char* path, struct stat* st, fuse_file_info*) {
    const Mounted& m = mounted();
    const MountTree::Node* n = m.tree->find(path);
    if (n == nullptr) {
        return -ENOENT;
    }
    *st = {};
    setOwnerAndTimes(*m.image, *st);
    if (n->dir) {
        st->st_mode = S_IFDIR | 0555;
        st->st_nlink = 2;
    } else {
        st->st_mode = S_IFREG | 0444;
        st->st_nlink = 1;
        st->st_size = off_t(n->bytes->size());
        st->st_blocks = off_t((n->bytes->size() + 511) / 512);
    }
    return 0;
}

int readdirOp(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
    const MountTree::Node* n = mounted().tree->find(path);
    if (n == nullptr) {
        return -ENOENT;
    }
    if (!n->dir) {
        return -ENOTDIR;
    }
    fill(buf, ".", nullptr, 0, fuse_fill_dir_flags(0));
    fill(buf, "..", nullptr, 0, fuse_fill_dir_flags(0));
    for (const std::string& name : n->children) {
        fill(buf, name.c_str(), nullptr, 0, fuse_fill_dir_flags(0));
    }
    return 0;
}

int openOp(const char* path, fuse_file_info* fi) {
    const MountTree::Node* n = mounted().tree->find(path);
    if (n == nullptr) {
        return -ENOENT;
    }
    if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC)) {
        return -EROFS;
    }
    if (n->dir) {
        return -EISDIR;
    }
    // A file's bytes never change while mounted: what the kernel cached of them stays good across opens.
    fi->keep_cache = 1;
    return 0;
}

/// Where bytes of the image lie in one of its part files, for the kernel to take them from there.
struct PartBytes {
    int fd;
    std::uint64_t pos;
};

/// The part file holding all of the image's bytes [off, off + len), when one does and still holds them (a
/// part cut short since it was opened is read as any other bytes, whose read says why it fails).
std::optional<PartBytes> partBytes(const SplitImage& img, std::uint64_t off, std::uint64_t len) {
    std::uint64_t start = 0;
    for (size_t i = 0; i < img.parts().size(); start += img.parts()[i].size, i++) {
        const std::uint64_t size = img.parts()[i].size;
        if (off - start < size) {
            struct stat now;
            if (len > size - (off - start) || io::stat(img.partFd(i), now) != 0 ||
                std::uint64_t(now.st_size) < off - start + len) {
                return std::nullopt;
            }
            return PartBytes{img.partFd(i), off - start};
        }
    }
    return std::nullopt;
}

/// A read: bytes that are the image's own go to the kernel as a part file's descriptor and offset, so that
/// it splices them from the file's pages with no copy through here, and padding likewise from the file of
/// 0xFF; the blanked certificate and reads across parts are made in memory.
int readBufOp(const char* path, fuse_bufvec** bufp, size_t size, off_t off, fuse_file_info*) {
    const Mounted& m = mounted();
    const MountTree::Node* n = m.tree->find(path);
    if (n == nullptr || n->dir) {
        return n == nullptr ? -ENOENT : -EISDIR;
    }
    hzn::format::ByteSource& bytes = *n->bytes;
    if (off < 0) {
        return -EINVAL;
    }
    const size_t count = std::uint64_t(off) >= bytes.size()
                             ? 0
                             : size_t(std::min<std::uint64_t>(size, bytes.size() - std::uint64_t(off)));
    // libfuse frees the vector and every buffer in memory of it with free().
    auto* vec = static_cast<fuse_bufvec*>(std::malloc(sizeof(fuse_bufvec)));
    if (vec == nullptr) {
        return -ENOMEM;
    }
    *vec = FUSE_BUFVEC_INIT(count);
    const std::optional<std::uint64_t> at =
        count == 0 ? std::nullopt : n->imageOffset(std::uint64_t(off), count);
    if (const std::optional<PartBytes> part = at ? partBytes(*m.image, *at, count) : std::nullopt) {
        vec->buf[0].flags = fuse_buf_flags(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
        vec->buf[0].fd = part->fd;
        vec->buf[0].pos = off_t(part->pos);
    } else if (count != 0 && count <= kMaxRead && m.padding >= 0 && n->padding &&
               n->padding(std::uint64_t(off), count)) {
        vec->buf[0].flags = fuse_buf_flags(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
        vec->buf[0].fd = m.padding;
        vec->buf[0].pos = 0;
    } else if (count != 0) {
        vec->buf[0].mem = std::malloc(count);
        if (vec->buf[0].mem == nullptr ||
            !bytes.readAt(std::uint64_t(off),
                          std::span(static_cast<std::uint8_t*>(vec->buf[0].mem), count))) {
            const int e = vec->buf[0].mem == nullptr ? -ENOMEM : -EIO;
            std::free(vec->buf[0].mem);
            std::free(vec);
            return e;
        }
    }
    *bufp = vec;
    return 0;
}

// Every call that would change the file system.
int readOnly() {
    return -EROFS;
}
int mknodOp(const char*, mode_t, dev_t) {
    return readOnly();
}
int mkdirOp(const char*, mode_t) {
    return readOnly();
}
int removeOp(const char*) {
    return readOnly();
}
int linkOp(const char*, const char*) {
    return readOnly();
}
int renameOp(const char*, const char*, unsigned) {
    return readOnly();
}
int chmodOp(const char*, mode_t, fuse_file_info*) {
    return readOnly();
}
int chownOp(const char*, uid_t, gid_t, fuse_file_info*) {
    return readOnly();
}
int truncateOp(const char*, off_t, fuse_file_info*) {
    return readOnly();
}
int writeOp(const char*, const char*, size_t, off_t, fuse_file_info*) {
    return readOnly();
}
int setxattrOp(const char*, const char*, const char*, size_t, int) {
    return readOnly();
}
int createOp(const char*, mode_t, fuse_file_info*) {
    return readOnly();
}
int utimensOp(const char*, const timespec*, fuse_file_info*) {
    return readOnly();
}

void* initOp(fuse_conn_info* conn, fuse_config* cfg) {
    conn->max_read = kMaxRead;
    conn->max_write = kMaxRead; // sets the largest request the kernel sends, reads too
    conn->max_readahead = kReadAhead;
    // Replies that name a part file's bytes are spliced from it (readBufOp).
    if ((conn->capable & FUSE_CAP_SPLICE_WRITE) != 0) {
        conn->want |= FUSE_CAP_SPLICE_WRITE;
    }
    // A view's bytes are taken not to change while mounted (keep_cache): the kernel need not ask for a
    // file's times before each read to learn whether what it cached is still good, as it would with
    // attr_timeout 0. stat still asks each time.
    conn->want &= ~unsigned(FUSE_CAP_AUTO_INVAL_DATA);
    // The names never change while mounted: the kernel may keep what it learnt of them. Their times follow
    // the parts' (a part may change while mounted), so the kernel asks for them each time.
    cfg->entry_timeout = cfg->negative_timeout = 3600;
    cfg->attr_timeout = 0;
    return fuse_get_context()->private_data;
}

fuse_operations operations() {
    fuse_operations ops{};
    ops.getattr = getattrOp;
    ops.readdir = readdirOp;
    ops.open = openOp;
    ops.read_buf = readBufOp;
    ops.mknod = mknodOp;
    ops.mkdir = mkdirOp;
    ops.unlink = removeOp;
    ops.rmdir = removeOp;
    ops.symlink = linkOp;
    ops.link = linkOp;
    ops.rename = renameOp;
    ops.chmod = chmodOp;
    ops.chown = chownOp;
    ops.truncate = truncateOp;
    ops.write = writeOp;
    ops.setxattr = setxattrOp;
    ops.removexattr = [](const char*, const char*) { return readOnly(); };
    ops.create = createOp;
    ops.utimens = utimensOp;
    ops.init = initOp;
    return ops;
}

/// The file name of the image (the last component of `path`, a folder's too) split at its extension:
/// {"game", ".xci"}; a name that cannot stand in a file name gives "image".
std::pair<std::string, std::string> nameOf(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    const size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1), extension;
    if (const size_t dot = name.find_last_of('.'); dot != std::string::npos && dot > 0) {
        extension = name.substr(dot);
        name.resize(dot);
    }
    std::string why;
    if (!plainFileName(name, why) || !(extension.empty() || plainFileName(extension, why))) {
        return {"image", ""};
    }
    return {name, extension};
}

/// `path` as /proc/self/mountinfo writes mount points: blank, tab, newline and backslash in octal.
std::string mountInfoPath(const std::string& path) {
    std::string out;
    for (const char c : path) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            const char octal[] = {'\\', char('0' + (std::uint8_t(c) >> 6)),
                                  char('0' + ((std::uint8_t(c) >> 3) & 7)), char('0' + (std::uint8_t(c) & 7)),
                                  0};
            out += octal;
        } else {
            out += c;
        }
    }
    return out;
}

/// Lets the kernel read ahead 1 MiB of a file of the mount at `mountPoint` (the default is 128 KiB, and
/// FUSE cannot raise it itself): fewer, larger requests keep a sequential reader fed. It takes root (the
/// setting is the mount's own, gone with it); elsewhere the reads stay smaller, and nothing else differs.
void raiseReadAhead(const std::string& mountPoint) {
    std::ifstream info("/proc/self/mountinfo");
    const std::string want = mountInfoPath(mountPoint);
    for (std::string line; std::getline(info, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        if (fields >> id >> parent >> device >> root >> point && point == want &&
            line.find(" - fuse.carddump ") != std::string::npos) {
            std::ofstream("/sys/class/bdi/" + device + "/read_ahead_kb") << kReadAhead / 1024 << "\n";
        }
    }
}

/// Why DIR cannot take the mount ("" when it can: an empty directory).
std::string unusableDir(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        return std::strerror(errno);
    }
    std::string why;
    while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            why = "not empty (mount needs an empty directory)";
            break;
        }
    }
    ::closedir(d);
    return why;
}

} // namespace

std::string formFileName(const std::string& base, const std::vector<FormChange>& changes,
                         const std::string& extension) {
    return changes.empty() ? base + extension : base + " (" + formName(changes) + ")" + extension;
}

MountTree::MountTree(hzn::format::ByteSource& file, const std::string& imageName, std::uint64_t keyArea,
                     const CardAnalysis& a, std::vector<std::string>& leftOut)
    : file_(file), card_(std::make_unique<SliceView>(file, keyArea, file.size() - keyArea)) {
    const SliceView* card = card_.get();
    nodes_["/"].dir = true;
    add("/", kFormsDir, true);
    // Every form check knows of the image, as it would compute them all (--forms all).
    // A card image's forms are card images (.xci); a partition image keeps its own extension.
    auto [base, extension] = nameOf(imageName);
    if (a.kind == ImageKind::Card) {
        extension = ".xci";
    }
    for (FormDigests& form : chooseForms(a, keyArea, FormPolicy{{}, true, {}})) {
        const std::string name = formFileName(base, form.changes, extension);
        auto view = std::make_unique<FormView>(file_, keyArea, std::move(form.changes), form.size);
        Node& node = add("/" + std::string(kFormsDir), name, false);
        node.imageOffset = [v = view.get()](std::uint64_t off, std::uint64_t len) {
            return v->fileOffset(off, len);
        };
        node.padding = [v = view.get()](std::uint64_t off, std::uint64_t len) {
            return v->padding(off, len);
        };
        node.bytes = std::move(view);
    }
    // Without the root partition header no partition is known: image/ is all there is.
    for (const Check& c : a.checks) {
        if (c.what == "root" && !c.ok && a.partitions.empty()) {
            leftOut.push_back("every partition: the root partition header cannot be read: " +
                              cli::printable(c.detail));
        }
    }
    for (const PartitionInfo& p : a.partitions) {
        std::string why;
        if (!plainFileName(p.name, why) || p.name == kFormsDir || nodes_.count("/" + p.name)) {
            leftOut.push_back("partition " + cli::printable(p.name) + ": " +
                              (why.empty() ? "name taken" : why));
            continue;
        }
        add("/", p.name, true);
        if (!p.problem.empty()) {
            leftOut.push_back("the files of partition " + cli::printable(p.name) + ": " +
                              cli::printable(p.problem));
        }
        for (const FileInfo& f : p.files) {
            const std::string dir = "/" + p.name;
            std::string bad;
            if (!plainFileName(f.name, bad) || nodes_.count(childPath(dir, f.name))) {
                leftOut.push_back(cli::printable(p.name) + "/" + cli::printable(f.name) + ": " +
                                  (bad.empty() ? "name taken" : bad));
                continue;
            }
            auto slice = std::make_unique<SliceView>(*card_, f.offset, f.size);
            Node& node = add(dir, f.name, false);
            node.imageOffset = [s = slice.get(), card](std::uint64_t off, std::uint64_t len) {
                const std::optional<std::uint64_t> at = s->sourceOffset(off, len);
                return at ? card->sourceOffset(*at, len) : std::nullopt;
            };
            node.bytes = std::move(slice);
        }
    }
}

MountTree::Node& MountTree::add(const std::string& parent, const std::string& name, bool dir) {
    nodes_[parent].children.push_back(name);
    Node& n = nodes_[childPath(parent, name)];
    n.dir = dir;
    return n;
}

const MountTree::Node* MountTree::find(const std::string& path) const {
    const auto it = nodes_.find(path);
    return it == nodes_.end() ? nullptr : &it->second;
}

int runMount(const std::string& image, const std::string& dir, bool foreground, std::ostream& out,
             std::ostream& err) {
    ImageContents contents;
    if (const int status = contents.open(image, err); status != 0) {
        return status;
    }
    const CardAnalysis& a = contents.analysis();
    const SplitImage& img = contents.file();
    if (const std::string why = unusableDir(dir); !why.empty()) {
        say(err) << dir << ": " << why;
        return exit_status::kCannotReadOrWrite;
    }
    // The daemon works from "/": it unmounts by the absolute path.
    char* resolved = ::realpath(dir.c_str(), nullptr);
    if (resolved == nullptr) {
        say(err) << dir << ": " << std::strerror(errno);
        return exit_status::kCannotReadOrWrite;
    }
    const std::string mountPoint = resolved;
    std::free(resolved);
    if (const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC); fd < 0) {
        say(err) << "FUSE cannot mount here: /dev/fuse: " << std::strerror(errno);
        return kCannotMount;
    } else {
        ::close(fd);
    }

    SharedReads reads(img);
    std::vector<std::string> leftOut;
    const MountTree tree(reads, image, contents.keyArea(), a, leftOut);
    for (const std::string& line : leftOut) {
        say(err) << image << ": left out " << line;
    }
    const io::UniqueFd padding = paddingFile();
    Mounted state{&tree, &img, padding.get()};

    const std::string options =
        "ro,default_permissions,fsname=carddump,subtype=carddump,max_read=" + std::to_string(kMaxRead);
    const char* argv[] = {"carddump", "-o", options.c_str()};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    const fuse_operations ops = operations();
    fuse* fs = fuse_new(&args, &ops, sizeof ops, &state);
    fuse_opt_free_args(&args); // what fuse_new added to them
    if (fs == nullptr || fuse_mount(fs, mountPoint.c_str()) != 0) {
        say(err) << "FUSE cannot mount " << dir << " here (the reason is above)";
        if (fs != nullptr) {
            fuse_destroy(fs);
        }
        return kCannotMount;
    }
    raiseReadAhead(mountPoint);
    out << cli::printable(image) << ": mounted on " << cli::printable(dir) << " (unmount: fusermount3 -u "
        << cli::printable(dir) << ")" << std::endl;
    err.flush();
    int status = 0;
    fuse_session* session = fuse_get_session(fs);
    if (fuse_daemonize(foreground ? 1 : 0) != 0 || fuse_set_signal_handlers(session) != 0) {
        say(err) << "cannot serve the mount";
        status = kCannotMount;
    } else {
        fuse_loop_config* config = fuse_loop_cfg_create();
        const int loop = fuse_loop_mt(fs, config);
        fuse_loop_cfg_destroy(config);
        fuse_remove_signal_handlers(session);
        // A signal ends the loop with its number: the normal way to stop.
        if (loop < 0) {
            say(err) << "the mount failed: " << std::strerror(-loop);
            status = kCannotMount;
        }
    }
    fuse_unmount(fs);
    fuse_destroy(fs);
    return status;
}

} // namespace cardimages
