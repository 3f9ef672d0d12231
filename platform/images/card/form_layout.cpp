/*
 * Turns a form's changes and size into offsets: the file bytes it takes, where its padding starts
 * and which range is blanked.
 */
#include "images/card/form_layout.h"

#include <algorithm>

#include "cardformat/card_layout.h"

namespace cardimages {

FormLayout formLayout(std::uint64_t keyArea, const std::vector<FormChange>& changes, std::uint64_t size,
                      std::uint64_t fileSize) {
    const auto has = [&](FormChange c) {
        return std::find(changes.begin(), changes.end(), c) != changes.end();
    };
    const bool keyRemoved = has(FormChange::KeyAreaRemoved);
    FormLayout l;
    l.size = size;
    l.skip = keyRemoved ? keyArea : 0;
    // The inner min keeps the subtraction from wrapping when `skip` lies past the file's end:
    // `stored` is then 0 and the whole form is padding.
    l.stored = std::min(size, fileSize - std::min(l.skip, fileSize));
    if (has(FormChange::CertificateBlanked)) {
        l.blankFrom = std::min(size, (keyRemoved ? 0 : keyArea) + hzn::format::kCertOffset);
        l.blankTo = std::min(size, l.blankFrom + hzn::format::kCertSize);
    }
    return l;
}

} // namespace cardimages
