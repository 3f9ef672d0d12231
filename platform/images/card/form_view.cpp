#include "images/card/form_view.h"

#include <algorithm>

#include "cardformat/card_layout.h"

namespace cardimages {

FormView::FormView(hzn::format::ByteSource& file, u64 keyArea, std::vector<FormChange> changes, u64 size)
    : file_(file), changes_(std::move(changes)), size_(size) {
    const auto has = [&](FormChange c) {
        return std::find(changes_.begin(), changes_.end(), c) != changes_.end();
    };
    const bool keyRemoved = has(FormChange::KeyAreaRemoved);
    skip_ = keyRemoved ? keyArea : 0;
    stored_ = std::min(size_, file.size() - std::min(skip_, file.size()));
    if (has(FormChange::CertificateBlanked)) {
        blankFrom_ = std::min(size_, (keyRemoved ? 0 : keyArea) + hzn::format::kCertOffset);
        blankTo_ = std::min(size_, blankFrom_ + hzn::format::kCertSize);
    }
}

bool FormView::readAt(u64 off, std::span<u8> dst) {
    if (!hzn::format::rangeInside(off, dst.size(), size_)) {
        return false;
    }
    const u64 end = off + dst.size();
    if (off < stored_ && !file_.readAt(skip_ + off, dst.first(size_t(std::min(end, stored_) - off)))) {
        return false;
    }
    const auto blank = [&](u64 from, u64 to) {
        from = std::max(from, off);
        to = std::min(to, end);
        if (from < to) {
            std::fill(dst.begin() + long(from - off), dst.begin() + long(to - off), u8(0xFF));
        }
    };
    blank(stored_, size_);
    blank(blankFrom_, blankTo_);
    return true;
}

bool SliceView::readAt(u64 off, std::span<u8> dst) {
    if (!hzn::format::rangeInside(off, dst.size(), size_) || off > ~u64(0) - offset_) {
        return false;
    }
    return source_.readAt(offset_ + off, dst);
}

} // namespace cardimages
