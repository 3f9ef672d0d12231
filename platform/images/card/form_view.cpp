/*
 * Serves a form's bytes on demand: a read is checked against the form's size, filled from the file
 * up to the stored end, then overwritten with 0xFF where the layout has padding or a blanked
 * certificate.
 */
#include "images/card/form_view.h"

#include <algorithm>

namespace cardimages {

// `layout_` reads the member `changes_`, since the parameter is already moved from; `changes_`
// must stay declared before `layout_`.
FormView::FormView(hzn::format::ByteSource& file, std::uint64_t keyArea, std::vector<FormChange> changes,
                   std::uint64_t size)
    : file_(file), changes_(std::move(changes)), size_(size),
      layout_(formLayout(keyArea, changes_, size, file.size())) {}

bool FormView::readAt(std::uint64_t off, std::span<std::uint8_t> dst) {
    if (!hzn::format::rangeInside(off, dst.size(), size_)) {
        return false;
    }
    const std::uint64_t end = off + dst.size();
    const FormLayout& l = layout_;
    // With `stored` 100, a read of 20 bytes at 90 takes 10 from the file and leaves 10 to the
    // padding fill.
    if (off < l.stored && !file_.readAt(l.skip + off, dst.first(size_t(std::min(end, l.stored) - off)))) {
        return false;
    }
    const auto blank = [&](std::uint64_t from, std::uint64_t to) {
        from = std::max(from, off);
        to = std::min(to, end);
        if (from < to) {
            std::fill(dst.begin() + long(from - off), dst.begin() + long(to - off), std::uint8_t(0xFF));
        }
    };
    blank(l.stored, size_);
    // Must follow the file read, which has put the certificate's real bytes into `dst`.
    blank(l.blankFrom, l.blankTo);
    return true;
}

std::optional<std::uint64_t> FormView::fileOffset(std::uint64_t off, std::uint64_t len) const {
    if (!layout_.fileBytes(off, len)) {
        return std::nullopt;
    }
    return layout_.skip + off;
}

} // namespace cardimages
