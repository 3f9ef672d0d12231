// Extent storage with detection of the synthetic pattern.
#include "os/media/extent_store.h"

#include <algorithm>
#include <cstring>

#include "os/card.h"
#include "os/media/synthetic_word.h"

namespace hzn::os::media {

namespace {

/// Shorter pattern runs are kept literally: not worth an extent.
constexpr size_t kMinPatternRun = 32;
/// Zero runs of at least this size are not held (gaps read as zero).
constexpr size_t kMinZeroRun = 512;
/// Literal runs up to this size next to a pattern run are checked for continuing it.
constexpr u64 kShortLiteral = 64;
/// Adjacent literal runs are joined up to this size.
constexpr u64 kMaxLiteralJoin = 1u << 20;

} // namespace

// Cuts `data` into pattern runs and literal runs, keyed by their offset in `data` and in ascending
// order. `litStart` marks the first byte not yet assigned to a run; everything from there to the
// next pattern run goes through `literal`.
void ExtentStore::decompose(std::span<const u8> data, std::vector<std::pair<u64, Seg>>& out) {
    const u8* d = data.data();
    const size_t n = data.size();
    size_t litStart = 0;
    size_t pos = 0;
    auto held = [&](size_t from, size_t to) {
        if (from < to) {
            Seg s;
            s.len = to - from;
            s.bytes.assign(d + from, d + to);
            out.emplace_back(from, std::move(s));
        }
    };
    // Long runs of zeros are left out: they become gaps, which read as zero, so a dump of sparse files
    // stays small.
    auto literal = [&](size_t from, size_t to) {
        // `start` is where the bytes still to be held begin. With 10 data bytes, 600 zeros and 20
        // data bytes, two runs of 10 and 20 are held; with only 100 zeros between them, a single
        // run of 130 is.
        size_t start = from;
        for (size_t i = from; i < to;) {
            const void* zero = std::memchr(d + i, 0, to - i);
            if (zero == nullptr) {
                break;
            }
            i = size_t(static_cast<const u8*>(zero) - d);
            size_t z = i;
            // Whole words first, then single bytes for the rest of the zero run.
            while (z + 8 <= to && loadLe64(d + z) == 0) {
                z += 8;
            }
            while (z < to && d[z] == 0) {
                z++;
            }
            if (z - i >= kMinZeroRun) {
                held(start, i);
                start = z;
            }
            i = z;
        }
        held(start, to);
    };
    // Recognising a pattern takes two whole words, so data under 16 bytes always ends up literal
    // here; joinAt can still attach it to a neighbour.
    while (pos + 16 <= n) {
        // A pattern word has its low three bits clear and is followed by the next word of its stream.
        const u64 w = loadLe64(d + pos);
        if (w == 0 && loadLe64(d + pos + 8) == 0) {
            pos += 8; // zeros: no pattern starts here (finding one a few bytes late only splits a run)
            continue;
        }
        if ((w & 7) == 0) {
            const u16 seed = syntheticWordSeed(w);
            const u64 src = syntheticWordOffset(w);
            // The word itself yields a candidate seed and stream offset, and the word after it has
            // to confirm them. As `pos` moves by single bytes, a pattern is found at any
            // alignment.
            if (loadLe64(d + pos + 8) == syntheticWord(seed, src + 8)) {
                size_t b = pos;
                u64 bsrc = src;
                // Takes back bytes before the first whole word. Data that starts at stream offset
                // 5 has its first whole word at pos 3, and this loop returns to b = 0, bsrc = 5.
                // Stopping at `litStart` keeps the run from overlapping the one before.
                while (b > litStart && bsrc > 0 && d[b - 1] == syntheticByte(seed, bsrc - 1)) {
                    b--;
                    bsrc--;
                }
                size_t e = pos + 16;
                u64 esrc = src + 16;
                while (e + 8 <= n && loadLe64(d + e) == syntheticWord(seed, esrc)) {
                    e += 8;
                    esrc += 8;
                }
                // Picks up the last bytes of a run that ends inside a word.
                while (e < n && d[e] == syntheticByte(seed, esrc)) {
                    e++;
                    esrc++;
                }
                // A shorter run falls through to pos++ and stays part of the pending literal
                // bytes.
                if (e - b >= kMinPatternRun) {
                    if (b > litStart) {
                        literal(litStart, b);
                    }
                    Seg s;
                    s.len = e - b;
                    s.pattern = true;
                    s.seed = seed;
                    s.src = bsrc;
                    out.emplace_back(b, std::move(s));
                    litStart = pos = e;
                    continue;
                }
            }
        }
        pos++;
    }
    if (litStart < n) {
        literal(litStart, n);
    }
}

// Makes `pos` a boundary between segments, so that none extends across it. Nothing happens when
// `pos` is in a gap, past the end or already a boundary. A pattern run of 100 bytes at 1000 with
// src 0, split at 1040, becomes 40 bytes at 1000 and 60 bytes at 1040 with src 40.
void ExtentStore::splitAt(u64 pos) {
    auto it = segs_.upper_bound(pos);
    if (it == segs_.begin()) {
        return;
    }
    --it;
    const u64 start = it->first;
    Seg& s = it->second;
    if (pos <= start || pos >= start + s.len) {
        return;
    }
    const u64 head = pos - start;
    Seg tail;
    tail.len = s.len - head;
    tail.pattern = s.pattern;
    tail.seed = s.seed;
    if (s.pattern) {
        tail.src = s.src + head;
    } else {
        tail.bytes.assign(s.bytes.begin() + head, s.bytes.end());
        s.bytes.resize(head);
        s.bytes.shrink_to_fit();
    }
    s.len = head;
    segs_.emplace(pos, std::move(tail));
}

// Both ends are split first, so that whole segments can be erased and bytes outside [from, to)
// survive.
void ExtentStore::eraseRange(u64 from, u64 to) {
    splitAt(from);
    splitAt(to);
    segs_.erase(segs_.lower_bound(from), segs_.lower_bound(to));
}

// Joins the segment starting at `pos` to the one before it when they touch, are of the same kind
// and, for patterns, continue the same stream.
void ExtentStore::mergeAt(u64 pos) {
    auto next = segs_.find(pos);
    if (next == segs_.end() || next == segs_.begin()) {
        return;
    }
    auto prev = std::prev(next);
    Seg& a = prev->second;
    Seg& b = next->second;
    if (prev->first + a.len != pos || a.pattern != b.pattern) {
        return;
    }
    if (a.pattern) {
        if (a.seed != b.seed || a.src + a.len != b.src) {
            return;
        }
    } else {
        // Limits joining only: a single write can still leave a longer literal run.
        if (a.len + b.len > kMaxLiteralJoin) {
            return;
        }
        a.bytes.insert(a.bytes.end(), b.bytes.begin(), b.bytes.end());
    }
    a.len += b.len;
    segs_.erase(next);
}

// Called for the two edges of a write. A literal run that gets absorbed is first turned into a
// pattern segment, after which mergeAt does the joining on both of its sides.
void ExtentStore::joinAt(u64 pos) {
    // A short literal run (a write of a few bytes) that continues the pattern run beside it becomes part of
    // it, so that a dump whose chunks end at odd sizes still merges into one extent.
    auto next = segs_.find(pos);
    if (next != segs_.end() && next != segs_.begin()) {
        auto prev = std::prev(next);
        Seg& a = prev->second;
        Seg& b = next->second;
        auto continues = [](const std::vector<u8>& bytes, u16 seed, u64 src) {
            for (size_t i = 0; i < bytes.size(); i++) {
                if (bytes[i] != syntheticByte(seed, src + i)) {
                    return false;
                }
            }
            return true;
        };
        if (prev->first + a.len == pos && a.pattern != b.pattern) {
            if (a.pattern && b.len <= kShortLiteral && continues(b.bytes, a.seed, a.src + a.len)) {
                // Saved beforehand, because the first mergeAt erases the segment `b` refers to.
                // The second then joins the grown run to a pattern run that starts at bEnd,
                // closing the hole the literal bytes had left.
                const u64 bEnd = pos + b.len;
                b = Seg{b.len, true, a.seed, a.src + a.len, {}};
                mergeAt(pos);
                mergeAt(bEnd);
                return;
            }
            // Without b.src >= a.len the stream offset b.src - a.len would wrap below zero.
            if (b.pattern && a.len <= kShortLiteral && b.src >= a.len &&
                continues(a.bytes, b.seed, b.src - a.len)) {
                const u64 aStart = prev->first;
                a = Seg{a.len, true, b.seed, b.src - a.len, {}};
                mergeAt(pos);
                // The first merge erased the segment at `pos` and kept this one, so aStart is
                // still a key and can be joined to the run before it.
                mergeAt(aStart);
                return;
            }
        }
    }
    mergeAt(pos);
}

void ExtentStore::write(u64 off, std::span<const u8> src) {
    if (src.empty()) {
        return;
    }
    const u64 end = off + src.size();
    std::vector<std::pair<u64, Seg>> parts;
    decompose(src, parts);
    // The old content has to go before the new parts are inserted: emplace would not replace a
    // segment with the same key, and zeros that decompose left out would otherwise show the old
    // bytes instead of a gap.
    eraseRange(off, end);
    for (auto& [rel, seg] : parts) {
        segs_.emplace(off + rel, std::move(seg));
    }
    joinAt(off);
    joinAt(end);
    size_ = std::max(size_, end);
}

u64 ExtentStore::read(u64 off, std::span<u8> dst) const {
    if (off >= size_) {
        return 0;
    }
    const u64 n = std::min<u64>(dst.size(), size_ - off);
    const u64 end = off + n;
    // Clearing first means gaps need no handling in the loop below.
    std::memset(dst.data(), 0, n);
    auto it = segs_.upper_bound(off);
    if (it != segs_.begin()) {
        // The segment before `off` may reach into the range; if it ends earlier, the start >= stop
        // test skips it.
        --it;
    }
    for (; it != segs_.end() && it->first < end; ++it) {
        const u64 start = std::max(it->first, off);
        const u64 stop = std::min(it->first + it->second.len, end);
        if (start >= stop) {
            continue;
        }
        u8* out = dst.data() + (start - off);
        const u64 within = start - it->first;
        if (it->second.pattern) {
            fillSynthetic(it->second.seed, it->second.src + within, std::span<u8>(out, stop - start));
        } else {
            std::memcpy(out, it->second.bytes.data() + within, stop - start);
        }
    }
    return n;
}

// Shrinking drops the segments past the new end, so that growing again shows zeros there and not
// old content. Growing only moves size_, which leaves a gap.
void ExtentStore::resize(u64 newSize) {
    if (newSize < size_) {
        splitAt(newSize);
        segs_.erase(segs_.lower_bound(newSize), segs_.end());
    }
    size_ = newSize;
}

std::vector<MemorySdCard::Extent> ExtentStore::extents() const {
    std::vector<MemorySdCard::Extent> out;
    auto add = [&out](MemorySdCard::Extent e) {
        if (e.length == 0) {
            return;
        }
        if (!out.empty()) {
            MemorySdCard::Extent& last = out.back();
            // Two neighbours that are not patterns always join, so a literal run followed by a gap
            // is reported as one extent, whereas patterns must share the seed and continue the
            // stream.
            const bool continues =
                last.pattern == e.pattern &&
                (!e.pattern || (last.seed == e.seed && last.sourceOffset + last.length == e.sourceOffset));
            if (continues) {
                last.length += e.length;
                return;
            }
        }
        out.push_back(e);
    };
    u64 at = 0;
    for (const auto& [start, s] : segs_) {
        add({at, start - at, false, 0, 0}); // a gap: zero bytes
        add({start, s.len, s.pattern, s.seed, s.src});
        at = start + s.len;
    }
    // The gap between the last segment and size_, dropped by `add` when its length is zero.
    add({at, size_ - at, false, 0, 0});
    return out;
}

} // namespace hzn::os::media
