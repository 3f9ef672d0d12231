/*
 * Presents an image file as the other forms it could have been dumped in, without writing them
 * out. formFacts gathers sizes and which changes apply, formsOf lists the valid combinations, and
 * a FormView built from one of them answers reads as if that form were a file. SliceView does the
 * same for a range of another source.
 */
#include "host/imagetool/form_view.h"

#include <algorithm>

#include "cardformat/card_layout.h"

namespace hzn::host::imagetool {

namespace {

bool has(const std::vector<FormChange>& changes, FormChange c) {
    return std::find(changes.begin(), changes.end(), c) != changes.end();
}

} // namespace

FormFacts formFacts(const CardAnalysis& a, u64 keyArea) {
    FormFacts f;
    f.fileSize = a.imageSize + keyArea;
    f.keyArea = keyArea;
    f.dataEnd = a.imageSize;
    // Without a header no size is known, so trimming and padding keep their defaults.
    if (!a.header) {
        return f;
    }
    f.dataEnd = a.dataEnd;
    if (const format::CardSizeCode* code = format::findCardSizeCode(a.header->cardSize)) {
        f.fullSize = code->fullImageSize;
    }
    f.trimmable = a.state == SizeState::Untrimmed;
    // An incomplete image lacks some of its data: padding it would stand 0xFF in for those bytes.
    f.paddable = a.state != SizeState::Incomplete && f.fullSize > a.imageSize;
    f.certificate = a.certificate != CertificateState::Blanked;
    return f;
}

std::vector<std::vector<FormChange>> formsOf(const FormFacts& facts) {
    // Entry n of `applies` and of `order` both belong to bit n of the mask, so the two arrays must
    // stay in step.
    const bool applies[] = {facts.trimmable, facts.paddable, facts.certificate, facts.keyArea > 0};
    const FormChange order[] = {FormChange::Trimmed, FormChange::Full, FormChange::CertificateBlanked,
                                FormChange::KeyAreaRemoved};
    std::vector<std::vector<FormChange>> forms;
    // Each set of changes as the bits of `mask`, in FormChange's order; trimmed and full exclude each other.
    for (unsigned mask = 0; mask < 16; mask++) {
        if ((mask & 3) == 3) {
            continue;
        }
        std::vector<FormChange> changes;
        bool ok = true;
        for (unsigned bit = 0; bit < 4; bit++) {
            if (mask & (1u << bit)) {
                ok = ok && applies[bit];
                changes.push_back(order[bit]);
            }
        }
        // Mask 0 needs no fact, so the unchanged form comes first. If only padding and key area
        // removal apply, masks 0, 2, 8 and 10 pass.
        if (ok) {
            forms.push_back(std::move(changes));
        }
    }
    return forms;
}

FormView::FormView(format::ByteSource& file, const FormFacts& facts, std::vector<FormChange> changes)
    : file_(file), changes_(std::move(changes)) {
    const bool keyRemoved = has(changes_, FormChange::KeyAreaRemoved);
    const u64 prefix = keyRemoved ? 0 : facts.keyArea;
    skip_ = keyRemoved ? facts.keyArea : 0;
    const u64 cardOnDisk = facts.fileSize - facts.keyArea;
    const u64 cardSize = has(changes_, FormChange::Trimmed) ? std::min(facts.dataEnd, cardOnDisk)
                         : has(changes_, FormChange::Full)  ? std::max(facts.fullSize, cardOnDisk)
                                                            : cardOnDisk;
    size_ = prefix + cardSize;
    // Bytes that come from the file; the rest of size_ is padding. With a key area of 4096, a card
    // of 1000 on disk and a full size of 2000, the full form has size 6096 and stored 5096. With
    // the key area removed as well, they are 2000 and 1000.
    stored_ = std::min(size_, facts.fileSize - skip_);
    if (has(changes_, FormChange::CertificateBlanked)) {
        // The certificate's offset counts from the start of the card, so a key area that is kept
        // moves it up.
        blankFrom_ = std::min(size_, prefix + format::kCertOffset);
        blankTo_ = std::min(size_, blankFrom_ + format::kCertSize);
    }
}

bool FormView::readAt(u64 off, std::span<u8> dst) {
    if (!format::rangeInside(off, dst.size(), size_)) {
        return false;
    }
    const u64 end = off + dst.size();
    // Reads only the part the file holds; a request wholly inside the padding does not touch it.
    if (off < stored_ && !file_.readAt(skip_ + off, dst.first(size_t(std::min(end, stored_) - off)))) {
        return false;
    }
    const auto blank = [&](u64 from, u64 to) {
        // Clips the range to the request, so one that lies outside it fills nothing.
        from = std::max(from, off);
        to = std::min(to, end);
        if (from < to) {
            std::fill(dst.begin() + long(from - off), dst.begin() + long(to - off), u8(0xFF));
        }
    };
    blank(stored_, size_);
    // Has to follow the read, which puts the file's own certificate bytes into `dst`.
    blank(blankFrom_, blankTo_);
    return true;
}

bool SliceView::readAt(u64 off, std::span<u8> dst) {
    // The second test refuses an offset whose sum with offset_ would wrap past 64 bits.
    if (!format::rangeInside(off, dst.size(), size_) || off > ~u64(0) - offset_) {
        return false;
    }
    return source_.readAt(offset_ + off, dst);
}

} // namespace hzn::host::imagetool
