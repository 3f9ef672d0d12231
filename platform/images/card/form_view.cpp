#include "images/card/form_view.h"

#include <algorithm>

#include "cardformat/card_layout.h"

namespace cardimages {

FormView::FormView(hzn::format::ByteSource& file, std::uint64_t keyArea, std::vector<FormChange> changes,
                   std::uint64_t size)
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

bool FormView::readAt(std::uint64_t off, std::span<std::uint8_t> dst) {
    if (!hzn::format::rangeInside(off, dst.size(), size_)) {
        return false;
    }
    const std::uint64_t end = off + dst.size();
    if (off < stored_ && !file_.readAt(skip_ + off, dst.first(size_t(std::min(end, stored_) - off)))) {
        return false;
    }
    const auto blank = [&](std::uint64_t from, std::uint64_t to) {
        from = std::max(from, off);
        to = std::min(to, end);
        if (from < to) {
            std::fill(dst.begin() + long(from - off), dst.begin() + long(to - off), std::uint8_t(0xFF));
        }
    };
    blank(stored_, size_);
    blank(blankFrom_, blankTo_);
    return true;
}

bool SliceView::readAt(std::uint64_t off, std::span<std::uint8_t> dst) {
    if (!hzn::format::rangeInside(off, dst.size(), size_) || off > ~std::uint64_t(0) - offset_) {
        return false;
    }
    return source_.readAt(offset_ + off, dst);
}

} // namespace cardimages
