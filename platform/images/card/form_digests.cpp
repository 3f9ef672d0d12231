#include "images/card/form_digests.h"

#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "cardformat/card_layout.h"
#include "images/card/form_layout.h"
#include "images/reading/image_io.h"

namespace cardimages {

namespace {

constexpr size_t kChunk = 2 << 20;
constexpr size_t kSlots = 12; // chunks in flight: at most 24 MiB, whatever the image's size or forms

/// 0xFF bytes for the padding and the blanked certificate, hashed from here: never a buffer of the
/// padding's size.
std::span<const std::uint8_t> blankBytes() {
    static const std::vector<std::uint8_t> ff(kChunk, 0xFF);
    return ff;
}

/// Memory mapped for the ring alone, so that it goes back to the system when freed: from the allocator a
/// buffer this large may stay with a thread's arena after it is freed, and one per job adds up.
class MappedBuffer {
  public:
    explicit MappedBuffer(size_t size) : size_(size) {
        if (size_ != 0) {
            void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) {
                throw std::bad_alloc();
            }
            data_ = static_cast<std::uint8_t*>(p);
        }
    }
    ~MappedBuffer() {
        if (data_ != nullptr) {
            ::munmap(data_, size_);
        }
    }
    MappedBuffer(const MappedBuffer&) = delete;
    MappedBuffer& operator=(const MappedBuffer&) = delete;
    std::span<std::uint8_t> span() { return {data_, size_}; }

  private:
    std::uint8_t* data_ = nullptr;
    size_t size_;
};

struct Chunk {
    std::uint64_t off = 0;
    std::span<const std::uint8_t> bytes;
};

/// The ring of chunks between the reading thread and the digest threads. Each side sleeps only on the
/// counter it waits for, so a digest thread that keeps up wakes no one else: on a busy machine every
/// needless wake-up takes a processor from the slowest digest.
class ChunkRing {
  public:
    /// For a file of `fileSize` bytes: a small file takes no more memory than its own size.
    ChunkRing(size_t consumers, std::uint64_t fileSize)
        : storage_(size_t(std::min<std::uint64_t>(kSlots * kChunk, fileSize))), done_(consumers) {}

    /// The slot of chunk `seq` of the file's bytes (the padding's chunks take none).
    std::span<std::uint8_t> slot(std::uint64_t seq) {
        const size_t start = size_t(seq % kSlots) * kChunk;
        return storage_.span().subspan(start, std::min(kChunk, storage_.span().size() - start));
    }

    /// Reader: waits until chunk `seq`'s slot is free (every digest is done with the chunk kSlots before).
    void waitFree(std::uint64_t seq) {
        if (seq < kSlots) {
            return;
        }
        for (std::atomic<std::uint64_t>& done : done_) {
            for (std::uint64_t d = done.load(std::memory_order_acquire); d <= seq - kSlots;
                 d = done.load(std::memory_order_acquire)) {
                done.wait(d, std::memory_order_acquire);
            }
        }
    }
    /// Reader: chunk `seq` holds `bytes` (in its slot, or the blank bytes) from offset `off`.
    void publish(std::uint64_t seq, std::uint64_t off, std::span<const std::uint8_t> bytes) {
        chunks_[seq % kSlots] = {off, bytes};
        published_.store(seq + 1, std::memory_order_release);
        published_.notify_all();
    }
    void close() {
        published_.fetch_or(kClosed, std::memory_order_release);
        published_.notify_all();
    }
    /// Digest threads: chunk `seq`, or nothing once no more come.
    std::optional<Chunk> take(std::uint64_t seq) {
        for (;;) {
            const std::uint64_t v = published_.load(std::memory_order_acquire);
            if ((v & ~kClosed) > seq) {
                return chunks_[seq % kSlots];
            }
            if ((v & kClosed) != 0) {
                return std::nullopt;
            }
            published_.wait(v, std::memory_order_acquire);
        }
    }
    void release(size_t who, std::uint64_t seq) {
        done_[who].store(seq + 1, std::memory_order_release);
        done_[who].notify_one();
    }
    /// Digest thread `who` needs no more chunks.
    void retire(size_t who) { release(who, kClosed); }

  private:
    static constexpr std::uint64_t kClosed = std::uint64_t(1) << 63;
    MappedBuffer storage_;
    std::array<Chunk, kSlots> chunks_{};
    std::vector<std::atomic<std::uint64_t>> done_;
    std::atomic<std::uint64_t> published_{0}; ///< Chunks published, and kClosed once no more come.
};

/// Where form `l` ends in the file's bytes (past the file's size: in the padding).
std::uint64_t formEnd(const FormLayout& l) {
    return l.skip + l.size;
}

/// The forms that start alike and blank alike: one digest of each kind goes over their bytes once, and
/// each form takes a snapshot where it ends.
struct Stream {
    std::uint64_t start = 0;                  ///< File offset of its first byte.
    std::uint64_t blankFrom = 0, blankTo = 0; ///< File offsets of its bytes read as 0xFF (none when empty).
    /// (file offset, form index), by offset: where each form ends, or the file's end for one that runs
    /// past it, whose padding is hashed apart.
    std::vector<std::pair<std::uint64_t, size_t>> ends;
};

/// Forms that start at the same offset share a stream when they blank from the same offset, or blank
/// nothing: a form cut short blanks less, but only where it ends, so the stream blanks as its longest.
std::vector<Stream> streamsOf(const std::vector<FormLayout>& layouts) {
    std::vector<Stream> streams;
    for (size_t i = 0; i < layouts.size(); i++) {
        const FormLayout& l = layouts[i];
        const bool blanks = l.blankFrom < l.blankTo;
        const std::uint64_t from = blanks ? l.skip + l.blankFrom : 0, to = blanks ? l.skip + l.blankTo : 0;
        auto s = std::find_if(streams.begin(), streams.end(), [&](const Stream& t) {
            return t.start == l.skip && (t.blankFrom < t.blankTo) == blanks && t.blankFrom == from;
        });
        if (s == streams.end()) {
            s = streams.insert(streams.end(), Stream{l.skip, from, to, {}});
        }
        s->blankTo = std::max(s->blankTo, to);
        s->ends.emplace_back(l.skip + l.stored, i);
    }
    for (Stream& s : streams) {
        std::stable_sort(s.ends.begin(), s.ends.end());
    }
    return streams;
}

/// A digest of a form that runs past the file's end, as it stands there: its padding is still to hash.
struct Unpadded {
    size_t form;
    DigestKind kind;
    std::unique_ptr<RunningDigest> digest;
};

/// What the digest threads leave of such forms.
struct UnpaddedList {
    std::mutex lock;
    std::vector<Unpadded> items;
};

/// One digest of one stream: hashes the stream's bytes of each chunk (the certificate's as 0xFF when the
/// stream blanks it) and writes each form's digest where it ends; a form that ends past the stream's
/// last offset is left in `unpadded` with the digest's state there.
class StreamDigest {
  public:
    /// A digest from the stream's start on.
    StreamDigest(const Stream& s, DigestKind kind, const std::vector<FormLayout>& layouts,
                 std::vector<FormDigests>& forms, UnpaddedList& unpadded)
        : StreamDigest(s, kind, std::make_unique<RunningDigest>(kind), s.start, layouts, forms, unpadded) {}
    /// `d`, the digest of the stream's bytes before `pos`, going on from there.
    StreamDigest(const Stream& s, DigestKind kind, std::unique_ptr<RunningDigest> d, std::uint64_t pos,
                 const std::vector<FormLayout>& layouts, std::vector<FormDigests>& forms,
                 UnpaddedList& unpadded)
        : s_(s), kind_(kind), layouts_(layouts), forms_(forms), unpadded_(unpadded), d_(std::move(d)),
          pos_(pos) {
        settle();
    }
    /// Whether every form of the stream has its digest.
    bool done() const { return next_ >= s_.ends.size(); }
    /// Hashes what the stream needs of chunk `c`, the next in order.
    void take(const Chunk& c) {
        const std::uint64_t end = c.off + c.bytes.size();
        while (!done() && pos_ < end) {
            hash(c, std::min(end, s_.ends[next_].first));
            settle();
        }
    }

  private:
    /// The digest of every form that ends where the stream's bytes are hashed to.
    void settle() {
        for (; next_ < s_.ends.size() && s_.ends[next_].first <= pos_; next_++) {
            const size_t form = s_.ends[next_].second;
            if (formEnd(layouts_[form]) > pos_) {
                std::unique_ptr<RunningDigest> state = d_->clone();
                const std::lock_guard lock(unpadded_.lock); // the streams' threads share the list
                unpadded_.items.push_back({form, kind_, std::move(state)});
            } else {
                digestOf(forms_[form].digests, kind_) =
                    next_ + 1 == s_.ends.size() ? d_->finish() : d_->snapshot();
            }
        }
    }
    /// Bytes [pos_, to) of a chunk.
    void hash(const Chunk& c, std::uint64_t to) {
        while (pos_ < to) {
            std::uint64_t piece = to;
            if (pos_ < s_.blankTo && to > s_.blankFrom) {
                piece = pos_ < s_.blankFrom ? s_.blankFrom : std::min(to, s_.blankTo);
            }
            if (pos_ >= s_.blankFrom && pos_ < s_.blankTo) {
                d_->update(blankBytes().first(size_t(piece - pos_)));
            } else {
                d_->update(c.bytes.subspan(size_t(pos_ - c.off), size_t(piece - pos_)));
            }
            pos_ = piece;
        }
    }

    const Stream& s_;
    DigestKind kind_;
    const std::vector<FormLayout>& layouts_;
    std::vector<FormDigests>& forms_;
    UnpaddedList& unpadded_;
    std::unique_ptr<RunningDigest> d_;
    std::uint64_t pos_; ///< the stream's bytes before pos_ are hashed
    size_t next_ = 0;   ///< the next entry of s_.ends
};

/// A digest thread: takes every chunk the digest needs from the ring.
void digestStream(ChunkRing& ring, size_t who, StreamDigest& d) {
    for (std::uint64_t seq = 0; !d.done(); seq++) {
        const std::optional<Chunk> c = ring.take(seq);
        if (!c) {
            break;
        }
        d.take(*c);
        ring.release(who, seq);
    }
    ring.retire(who);
}

/// Hands bytes [from, to) of `file` (0xFF past its end), in chunks in order, to `visit` and to each of
/// `digests`, every digest on a thread of its own (or this one's, when no thread can start). False and a
/// message when a read fails or a digest runs out of memory.
bool pump(hzn::format::ByteSource& file, std::uint64_t from, std::uint64_t to,
          std::vector<std::unique_ptr<StreamDigest>>& digests, const ChunkVisitor& visit, std::string& err) {
    const std::uint64_t size = file.size();
    ChunkRing ring(digests.size(), std::min(to, size) - std::min(from, size));
    bool ok = true;
    std::atomic<bool> failed{false};
    {
        std::vector<std::jthread> threads;
        // However this block is left (a thread that cannot start, a visitor that throws), the ring closes
        // before the threads are joined, so that none waits for chunks that never come.
        const struct Closer {
            ChunkRing& ring;
            ~Closer() { ring.close(); }
        } closer{ring};
        // A digest whose thread cannot start (the system gives no more) is fed on this thread, as each
        // chunk is read.
        std::vector<StreamDigest*> here;
        // Room for all first: once a thread runs, nothing may throw before the ring can close.
        threads.reserve(digests.size());
        here.reserve(digests.size());
        for (size_t me = 0; me < digests.size(); me++) {
            std::jthread thread;
            const auto body = [&ring, &failed, me, p = digests[me].get()] {
                try {
                    digestStream(ring, me, *p);
                } catch (const std::exception&) {
                    failed = true; // out of memory for a digest's state
                    ring.retire(me);
                }
            };
            if (io::startThread(body, thread) == 0) {
                threads.push_back(std::move(thread));
            } else {
                ring.retire(me);
                here.push_back(digests[me].get());
            }
        }
        std::uint64_t seq = 0;
        for (std::uint64_t off = from; off < to; seq++) {
            // The file's chunks end at its end; the padding's come from the blank bytes.
            const size_t n =
                size_t(std::min<std::uint64_t>(kChunk, (off < size ? std::min(size, to) : to) - off));
            ring.waitFree(seq);
            std::span<const std::uint8_t> bytes = blankBytes().first(n);
            if (off < size) {
                const std::span<std::uint8_t> buf = ring.slot(seq).first(n);
                if (!file.readAt(off, buf)) {
                    err = "read error at offset " + std::to_string(off);
                    ok = false;
                    break;
                }
                bytes = buf;
            }
            if (visit) {
                visit(off, bytes);
            }
            for (StreamDigest* d : here) {
                d->take({off, bytes});
            }
            ring.publish(seq, off, bytes);
            off += n;
        }
    }
    if (ok && failed) {
        err = "cannot compute the digests: out of memory";
        ok = false;
    }
    return ok;
}

} // namespace

std::vector<FormDigests> chooseForms(const CardAnalysis& a, std::uint64_t keyArea, const FormPolicy& policy) {
    const auto wanted = [&](std::uint64_t size) { return policy.all || policy.datAsks(size); };
    // The forms of the card's bytes from the header on: as they are, trimmed, full.
    struct Base {
        std::vector<FormChange> changes;
        std::uint64_t size;
    };
    std::vector<Base> bases{{{}, a.imageSize}};
    bool blank = false;
    if (a.header) {
        if (a.imageSize > a.dataEnd) {
            bases.push_back({{FormChange::Trimmed}, a.dataEnd});
        }
        // The padding is at most a 32 GB card's full size, and only hashed when asked for.
        const hzn::format::CardSizeCode* code = hzn::format::findCardSizeCode(a.header->cardSize);
        if (code && a.imageSize >= a.dataEnd && a.imageSize < code->fullImageSize) {
            bases.push_back({{FormChange::Full}, code->fullImageSize});
        }
        blank = a.certificate != CertificateState::Blanked &&
                hzn::format::rangeInside(hzn::format::kCertOffset, hzn::format::kCertSize, a.imageSize);
    }
    std::vector<FormDigests> forms;
    for (const Base& b : bases) {
        for (const bool noKey : {false, true}) {
            for (const bool blanked : {false, true}) {
                if ((blanked && !blank) || (noKey && keyArea == 0)) {
                    continue;
                }
                FormDigests f{b.changes, b.size + (noKey ? 0 : keyArea), {}};
                if (blanked) {
                    f.changes.push_back(FormChange::CertificateBlanked);
                }
                if (noKey) {
                    f.changes.push_back(FormChange::KeyAreaRemoved);
                }
                const bool free = f.changes.empty() || f.changes == std::vector{FormChange::Trimmed};
                if (free || wanted(f.size)) {
                    forms.push_back(std::move(f));
                }
            }
        }
    }
    return forms;
}

bool digestForms(hzn::format::ByteSource& file, std::uint64_t keyArea, std::vector<FormDigests>& forms,
                 const DigestHooks& hooks, std::string& err) {
    const std::uint64_t size = file.size();
    std::vector<FormLayout> layouts;
    layouts.reserve(forms.size());
    for (const FormDigests& f : forms) {
        layouts.push_back(formLayout(keyArea, f.changes, f.size, size));
    }
    // The file's bytes, once: every form's digests, or the state at the file's end of those that run past it.
    const std::vector<Stream> streams = streamsOf(layouts);
    UnpaddedList unpadded;
    std::vector<std::unique_ptr<StreamDigest>> digests;
    try {
        for (const Stream& s : streams) {
            for (const DigestKind kind : kDigestKinds) {
                digests.push_back(std::make_unique<StreamDigest>(s, kind, layouts, forms, unpadded));
            }
        }
    } catch (const std::exception&) {
        err = "cannot compute the digests: out of memory";
        return false;
    }
    if (!pump(file, 0, size, digests, hooks.visit, err)) {
        return false;
    }
    // Their CRC32 follows from the padding's length; their other digests hash it, only when asked.
    for (Unpadded& u : unpadded.items) {
        if (u.kind == DigestKind::Crc32) {
            u.digest->updateBlank(layouts[u.form].padding());
            forms[u.form].digests.crc32 = u.digest->finish();
        }
    }
    std::vector<Stream> padded;
    padded.reserve(forms.size());
    std::uint64_t to = size;
    for (size_t i = 0; i < forms.size(); i++) {
        const bool runsPast = layouts[i].padding() != 0;
        if (runsPast && (!hooks.hashPadding || hooks.hashPadding(forms[i]))) {
            padded.push_back({size, 0, 0, {{size + layouts[i].padding(), i}}});
            to = std::max(to, padded.back().ends[0].first);
        }
    }
    if (padded.empty()) {
        return true;
    }
    if (hooks.paddingPlanned) {
        hooks.paddingPlanned(to - size);
    }
    digests.clear();
    try {
        for (const Stream& s : padded) {
            for (Unpadded& u : unpadded.items) {
                if (u.form == s.ends[0].second && u.kind != DigestKind::Crc32) {
                    digests.push_back(std::make_unique<StreamDigest>(s, u.kind, std::move(u.digest), size,
                                                                     layouts, forms, unpadded));
                }
            }
        }
    } catch (const std::exception&) {
        err = "cannot compute the digests: out of memory";
        return false;
    }
    return pump(file, size, to, digests, hooks.visit, err);
}

// What one image keeps busy, measured on a 15-processor AMD EPYC (Zen 4, SHA extensions) with
// `openssl speed -bytes 2097152 md5 sha1 sha256`: MD5 0.69 GB/s, SHA-1 1.76 GB/s, SHA-256 1.70 GB/s,
// libdeflate's CRC32 far faster. The MD5 thread is busy all the time and sets the pace; SHA-1 and SHA-256
// take about 0.4 of a processor each, the reads from the page cache, the CRC32 and the card's own hashes
// about 0.2 together: some 2 processors per image, which is what `check --jobs J` needs to keep pace with
// J md5sums.
unsigned defaultCheckJobs() {
    constexpr unsigned kProcessorsPerImage = 2;
    cpu_set_t set;
    unsigned cpus = 0;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        cpus = unsigned(CPU_COUNT(&set));
    }
    if (cpus == 0) {
        cpus = std::max(1u, std::thread::hardware_concurrency());
    }
    return std::max(1u, cpus / kProcessorsPerImage);
}

} // namespace cardimages
