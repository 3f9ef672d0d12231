#include "host/imagetool/dat_file.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <pugixml.hpp>

#include "host/imagetool/image_io.h"

namespace hzn::host::imagetool {

namespace {

constexpr size_t kMaxNear = 5;

/// Lower-cases `v` into `out` when it is `digits` hexadecimal digits.
bool hexField(const char* v, size_t digits, std::string& out) {
    std::string s(v);
    if (s.size() != digits) {
        return false;
    }
    for (char& c : s) {
        if (c >= 'A' && c <= 'F') {
            c = char(c - 'A' + 'a');
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    out = std::move(s);
    return true;
}

std::string describe(const DatRom& r) {
    return "\"" + r.game + "\" rom \"" + r.name + "\"";
}

std::string baseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

bool parseDat(std::string_view text, std::vector<DatRom>& out, std::string& err) {
    if (text.size() > kMaxDatSize) {
        err = "DAT file larger than " + std::to_string(kMaxDatSize) + " bytes";
        return false;
    }
    pugi::xml_document doc;
    // Default parsing: the five predefined entities and character references only; a DOCTYPE is skipped,
    // so nothing a DAT declares is ever expanded or fetched.
    const pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size(), pugi::parse_default);
    if (!parsed) {
        err = std::string("not well-formed XML at byte ") + std::to_string(parsed.offset) + ": " +
              parsed.description();
        return false;
    }
    const pugi::xml_node root = doc.child("datafile");
    if (!root) {
        err = "not a Logiqx DAT file (no <datafile> element)";
        return false;
    }
    std::vector<DatRom> roms;
    for (const pugi::xml_node game : root.children()) {
        if (std::strcmp(game.name(), "game") != 0 && std::strcmp(game.name(), "machine") != 0) {
            continue;
        }
        for (const pugi::xml_node rom : game.children("rom")) {
            DatRom r;
            r.game = game.attribute("name").value();
            r.name = rom.attribute("name").value();
            auto bad = [&](const std::string& what) {
                err = "entry " + describe(r) + ": " + what;
                return false;
            };
            if (const pugi::xml_attribute a = rom.attribute("size")) {
                const char* v = a.value();
                u64 size = 0;
                const auto [end, ec] = std::from_chars(v, v + std::strlen(v), size);
                if (ec != std::errc() || end != v + std::strlen(v) || *v == '\0') {
                    return bad("size \"" + std::string(v) + "\" is not a number");
                }
                r.size = size;
            }
            struct Field {
                const char* attr;
                size_t digits;
                std::string* into;
            };
            for (const Field& f : {Field{"crc", 8, &r.crc32}, Field{"md5", 32, &r.md5},
                                   Field{"sha1", 40, &r.sha1}, Field{"sha256", 64, &r.sha256}}) {
                if (const pugi::xml_attribute a = rom.attribute(f.attr);
                    a && !hexField(a.value(), f.digits, *f.into)) {
                    return bad(std::string(f.attr) + " \"" + a.value() + "\" is not " +
                               std::to_string(f.digits) + " hexadecimal digits");
                }
            }
            roms.push_back(std::move(r));
        }
    }
    out = std::move(roms);
    return true;
}

bool loadDat(const std::string& path, std::vector<DatRom>& out, std::string& err) {
    os::media::UniqueFd fd;
    u64 size = 0;
    if (!io::openRegularFile(path, fd, size, err)) {
        return false;
    }
    if (size > kMaxDatSize) {
        err = path + ": larger than " + std::to_string(kMaxDatSize) + " bytes, too large for a DAT file";
        return false;
    }
    std::string text(size_t(size), '\0');
    u64 got = 0;
    if (const int e = io::read(fd.get(), 0, std::span(reinterpret_cast<u8*>(text.data()), text.size()), got);
        e != 0 || got != size) {
        err = path + ": " + (e != 0 ? std::strerror(e) : "file shrank while being read");
        return false;
    }
    if (!parseDat(text, out, err)) {
        err = path + ": " + err;
        return false;
    }
    return true;
}

DatResult matchDat(const std::vector<DatRom>& roms, u64 size, const Digests& d, const std::string& fileName) {
    DatResult res;
    const std::string name = baseName(fileName);
    std::vector<DatNear> sameSize, sameName;
    for (const DatRom& r : roms) {
        std::string differs;
        auto compare = [&](const std::string& want, const std::string& have, const char* what) {
            if (!want.empty() && want != have) {
                differs += (differs.empty() ? "" : ", ") + std::string(what);
            }
        };
        if (r.size && *r.size != size) {
            differs = "size";
        }
        compare(r.crc32, d.crc32, "crc32");
        compare(r.md5, d.md5, "md5");
        compare(r.sha1, d.sha1, "sha1");
        compare(r.sha256, d.sha256, "sha256");
        const bool anyDigest = !r.crc32.empty() || !r.md5.empty() || !r.sha1.empty() || !r.sha256.empty();
        if (differs.empty() && anyDigest) {
            res.match = &r;
            return res;
        }
        if (differs.empty()) {
            differs = "no digest to compare";
        }
        if (r.size && *r.size == size) {
            if (sameSize.size() < kMaxNear) {
                sameSize.push_back({&r, differs});
            }
        } else if (!name.empty() && r.name == name && sameName.size() < kMaxNear) {
            sameName.push_back({&r, differs});
        }
    }
    // Entries of the same size are the nearest; those that only share the name come after them.
    res.nearest = std::move(sameSize);
    for (size_t i = 0; i < sameName.size() && res.nearest.size() < kMaxNear; i++) {
        res.nearest.push_back(sameName[i]);
    }
    return res;
}

} // namespace hzn::host::imagetool
