// bench/dat_lookup's program: a generated DAT of ENTRIES entries (full card sizes, made-up digests),
// parsed, then IMAGES images of four forms each matched against it and recorded, as check does with a
// collection, half of them matching an entry (by their full form) and half matching none (so that the
// nearest entries are looked up too). The same images matched by a scan of every entry, as matching
// worked before the index, give the comparison. Rounds alternate the two, the first of each round
// rotating, after a warm-up; prints medians and the spread (min-max) per image, and the memory the DAT
// takes.
//
// Usage: dat_lookup_bench [ENTRIES [IMAGES [ROUNDS]]]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "images/dat/dat_collection.h"

using namespace cardimages;

namespace {

std::string hexOf(std::uint64_t seed, size_t digits) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (std::uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1; s.size() < digits;) {
        x ^= x >> 29;
        x *= 0xbf58476d1ce4e5b9ull;
        x ^= x >> 32;
        for (int i = 0; i < 16 && s.size() < digits; i++) {
            s += d[(x >> (4 * i)) & 15];
        }
    }
    return s;
}

Digests digestsOf(std::uint64_t n) {
    return {hexOf(n, 8), hexOf(n + (1ull << 40), 32), hexOf(n + (2ull << 40), 40),
            hexOf(n + (3ull << 40), 64)};
}

const std::uint64_t kSizes[] = {952ull << 20, 2 * (952ull << 20), 4 * (952ull << 20), 8 * (952ull << 20)};

std::string datText(size_t entries) {
    std::string t = "<?xml version=\"1.0\"?>\n<datafile><header><name>bench</name></header>\n";
    for (size_t i = 0; i < entries; i++) {
        const Digests d = digestsOf(i);
        t += "<game name=\"Game " + std::to_string(i) + "\"><description>Game " + std::to_string(i) +
             "</description><rom name=\"Game " + std::to_string(i) + ".xci\" size=\"" +
             std::to_string(kSizes[i % 4]) + "\" crc=\"" + d.crc32 + "\" md5=\"" + d.md5 + "\" sha1=\"" +
             d.sha1 + "\" sha256=\"" + d.sha256 + "\"/></game>\n";
    }
    return t + "</datafile>\n";
}

// Image k: trimmed, with a certificate; its full form is entry k * 7 of the DAT for even k.
std::vector<FormDigests> formsOf(size_t k, size_t entries) {
    const std::uint64_t entry = (k * 7) % entries;
    const std::uint64_t full = kSizes[entry % 4];
    const std::uint64_t seed = k % 2 == 0 ? entry : (1ull << 50) + k;
    return {{{}, full / 3, digestsOf((1ull << 51) + k)},
            {{FormChange::CertificateBlanked}, full / 3, digestsOf((1ull << 52) + k)},
            {{FormChange::Full}, full, digestsOf(seed)},
            {{FormChange::Full, FormChange::CertificateBlanked}, full, digestsOf((1ull << 53) + k)}};
}

long residentKib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return 0;
}

double seconds(const std::chrono::steady_clock::time_point& since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

struct Stats {
    double median, min, max;
};

Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}

} // namespace

int main(int argc, char** argv) {
    const size_t entries = argc > 1 ? size_t(std::atol(argv[1])) : 50000;
    const size_t images = argc > 2 ? size_t(std::atol(argv[2])) : 1000;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 7;
    // The scan takes about a thousand times longer per image: a few images give its figure.
    const size_t scanned = std::max<size_t>(2, images / 50);
    const std::string text = datText(entries);

    const long before = residentKib();
    DatCollection dats;
    {
        DatRoms roms;
        std::string err;
        if (!parseDat(text, roms, err)) {
            std::fprintf(stderr, "dat_lookup_bench: %s\n", err.c_str());
            return 1;
        }
        dats.add("bench.dat", std::move(roms));
    }
    const long after = residentKib();

    std::vector<double> parse, indexed, scan;
    size_t found = 0;
    auto runIndexed = [&] {
        DatCollection c = dats;
        const auto t = std::chrono::steady_clock::now();
        for (size_t k = 0; k < images; k++) {
            const CollectionMatch m = c.match(formsOf(k, entries), "Game.xci");
            found += m.results[0].match ? 1 : 0;
            c.record(m, true);
        }
        return seconds(t) / double(images);
    };
    auto runScan = [&] {
        const DatRoms& roms = dats.dat(0).roms;
        const auto t = std::chrono::steady_clock::now();
        for (size_t k = 0; k < scanned; k++) {
            const std::vector<FormDigests> forms = formsOf(k, entries);
            roms.forEach([&](const DatRom& r) {
                for (const FormDigests& f : forms) {
                    found += entryMatches(r, f) ? 1 : 0;
                }
                return true;
            });
        }
        return seconds(t) / double(scanned);
    };
    auto runParse = [&] {
        DatRoms roms;
        std::string err;
        const auto t = std::chrono::steady_clock::now();
        parseDat(text, roms, err);
        return seconds(t);
    };
    runIndexed(); // warm-up
    runScan();
    for (int r = 0; r < rounds; r++) {
        for (int i = 0; i < 3; i++) {
            switch ((r + i) % 3) {
            case 0:
                indexed.push_back(runIndexed());
                break;
            case 1:
                scan.push_back(runScan());
                break;
            default:
                parse.push_back(runParse());
            }
        }
    }
    const Stats p = stats(parse), x = stats(indexed), s = stats(scan);
    std::printf("DAT of %zu entries (%.1f MiB of XML): parsed in %.1f ms (%.1f-%.1f), resident +%.1f MiB\n",
                entries, double(text.size()) / (1 << 20), p.median * 1e3, p.min * 1e3, p.max * 1e3,
                double(after - before) / 1024);
    std::printf(
        "match + record, 4 forms per image, %zu images: %.2f us per image (%.2f-%.2f), %.2f ms in all\n",
        images, x.median * 1e6, x.min * 1e6, x.max * 1e6, x.median * double(images) * 1e3);
    std::printf("a scan of every entry instead (%zu images): %.0f us per image (%.0f-%.0f): %.0fx\n", scanned,
                s.median * 1e6, s.min * 1e6, s.max * 1e6, s.median / x.median);
    std::printf("medians of %d rounds, alternated; %zu matches seen\n", rounds, found);
    return 0;
}
