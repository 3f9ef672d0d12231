// Support for the card image command tests: a temporary directory, images from the tests' own builder, and
// runs of the real carddump binary with their exit status and outputs.
#pragma once
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/xci_builder.h"
#include "support/temp_dir.h"

namespace images_test {

namespace fs = std::filesystem;
using fixtures::Bytes;

struct Result {
    int status = -1;
    std::string out, err;
    long maxRssKiB = 0; ///< the program's peak resident memory
    nlohmann::json json() const { return nlohmann::json::parse(out); }
};

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline Bytes readBytes(const fs::path& p) {
    const std::string s = slurp(p);
    return Bytes(s.begin(), s.end());
}

inline void writeBytes(const fs::path& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

/// Runs `command` (argv, without the program) with `dir` as working directory.
inline Result runProgram(const std::string& program, const std::vector<std::string>& args,
                         const fs::path& dir) {
    const fs::path outFile = dir / ".stdout", errFile = dir / ".stderr";
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int o = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(o, 1);
        ::dup2(e, 2);
        const int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, 0);
        if (::chdir(dir.c_str()) != 0) {
            ::_exit(126);
        }
        std::vector<char*> argv;
        std::string prog = program;
        argv.push_back(prog.data());
        std::vector<std::string> copy = args;
        for (auto& a : copy) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        ::execvp(prog.c_str(), argv.data());
        ::_exit(127);
    }
    int wstatus = 0;
    struct rusage usage {};
    ::wait4(pid, &wstatus, 0, &usage);
    Result r;
    r.maxRssKiB = usage.ru_maxrss;
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.out = slurp(outFile);
    r.err = slurp(errFile);
    fs::remove(outFile);
    fs::remove(errFile);
    return r;
}

class ImageToolTest : public ::testing::Test {
  protected:
    Result carddump(const std::vector<std::string>& args) { return runProgram(CARDDUMP_BIN, args, dir); }

    /// The first line of a system tool's output for `file` (md5sum, sha1sum, sha256sum).
    std::string sumOf(const std::string& tool, const fs::path& file) {
        const Result r = runProgram(tool, {file.string()}, dir);
        return r.out.substr(0, r.out.find(' '));
    }

    testsupport::TempDir tmp;
    const fs::path dir = tmp.path();
};

/// The layout of sampleImage().
inline fixtures::XciLayout sampleLayout() {
    fixtures::XciLayout layout;
    layout.update = {{"update.bin", fixtures::noise(3000, 1)}};
    layout.normal = {{"big.bin", fixtures::noise(70000, 2)}, {"small.txt", fixtures::noise(100, 3)}};
    layout.secure = {{"program.dat", fixtures::noise(300000, 4)}, {"meta", fixtures::noise(700, 5)}};
    layout.partition1Size = 0x80000;
    layout.seed = 9;
    return layout;
}

/// A small image from the tests' own builder: files in every partition, partition 1 padded with noise.
inline Bytes sampleImage() {
    return fixtures::buildXci(sampleLayout());
}

/// A directory tree as relative path -> bytes; a directory is "path/" with no bytes.
using Tree = std::map<std::string, Bytes>;

inline Tree treeUnder(const fs::path& root) {
    Tree t;
    if (!fs::exists(root)) {
        return t;
    }
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).string();
        if (e.is_directory()) {
            t[rel + "/"] = {};
        } else {
            t[rel] = readBytes(e.path());
        }
    }
    return t;
}

/// The files of a built image's partitions as "PARTITION/NAME" -> bytes, with the partitions' directories.
inline Tree layoutTree(const fixtures::XciLayout& layout) {
    Tree t;
    const std::pair<const char*, const std::vector<fixtures::XciFile>*> parts[] = {
        {"update", &layout.update}, {"normal", &layout.normal}, {"secure", &layout.secure}};
    for (const auto& [name, files] : parts) {
        t[std::string(name) + "/"] = {};
        for (const fixtures::XciFile& f : *files) {
            t[std::string(name) + "/" + f.name] = f.data;
        }
    }
    return t;
}

inline uint64_t le64(const Bytes& b, size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = v << 8 | b[at + i];
    }
    return v;
}
inline uint32_t le32(const Bytes& b, size_t at) {
    return uint32_t(le64(b, at) & 0xFFFFFFFF);
}

/// Where things are in an image built by fixtures::buildXci: the root header, a partition's header (by
/// root entry index) and a file's data (by partition and entry index).
struct Layout {
    const Bytes& img;
    uint64_t rootOffset() const { return le64(img, 0x130); }
    uint64_t rootData() const {
        const uint64_t r = rootOffset();
        return r + 0x10 + 0x40 * uint64_t(le32(img, r + 4)) + le32(img, r + 8);
    }
    uint64_t partition(int p) const {
        return rootData() + le64(img, rootOffset() + 0x10 + 0x40 * uint64_t(p));
    }
    uint64_t fileData(int p, int f) const {
        const uint64_t h = partition(p);
        const uint64_t data = h + 0x10 + 0x40 * uint64_t(le32(img, h + 4)) + le32(img, h + 8);
        return data + le64(img, h + 0x10 + 0x40 * uint64_t(f));
    }
    uint64_t dataEnd() const { return (le32(img, 0x118) + 1) * 0x200; }
};

/// The entries of partition header `at`: the header size and each entry's offset in the table.
struct Hfs0At {
    const Bytes& img;
    uint64_t at;
    uint64_t count() const { return le32(img, at + 4); }
    uint64_t entry(uint64_t i) const { return at + 0x10 + 0x40 * i; }
    uint64_t data() const { return at + 0x10 + 0x40 * count() + le32(img, at + 8); }
};

/// Makes the entry at `e` of a header whose data begins at `data` name [data + off, + size), hashed in full
/// up to 0x200 bytes with the right hash.
inline void pointEntry(Bytes& img, uint64_t e, uint64_t data, uint64_t off, uint64_t size, uint64_t hashed) {
    fixtures::put64(img, e, off);
    fixtures::put64(img, e + 8, size);
    fixtures::put32(img, e + 20, uint32_t(hashed));
    const auto h = fixtures::sha256(img.data() + data + off, hashed);
    std::copy(h.begin(), h.end(), img.begin() + long(e + 32));
}

/// Puts the card header's hash of the root header right again.
inline void rehashRoot(Bytes& img) {
    const auto h = fixtures::sha256(img.data() + Layout{img}.rootOffset(), le64(img, 0x138));
    std::copy(h.begin(), h.end(), img.begin() + 0x140);
}

/// Puts the partition headers' and the root header's hashes right again after their entries changed.
inline void rehash(Bytes& img) {
    const Layout l{img};
    const Hfs0At root{img, l.rootOffset()};
    for (uint64_t p = 0; p < root.count(); ++p) {
        const uint64_t e = root.entry(p);
        const uint64_t part = root.data() + le64(img, e);
        pointEntry(img, e, root.data(), le64(img, e), le64(img, e + 8), Hfs0At{img, part}.data() - part);
    }
    rehashRoot(img);
}

/// Points file `f` of partition `p` at [off, off + size) of the partition's data.
inline void pointFile(Bytes& img, int p, int f, uint64_t off, uint64_t size) {
    const Hfs0At part{img, Layout{img}.partition(p)};
    pointEntry(img, part.entry(uint64_t(f)), part.data(), off, size, std::min<uint64_t>(size, 0x200));
    rehash(img);
}

} // namespace images_test
