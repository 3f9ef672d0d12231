#include "host/terminal_keys.h"

namespace hzn::host {

namespace {

constexpr char kEsc = 0x1B;

KeyEvent escapeKey() {
    return *keyEvent(KeyBinding::Sends::Byte, kEsc);
}

} // namespace

void KeyDecoder::feed(std::string_view bytes, std::vector<KeyEvent>& out) {
    buf_.append(bytes);
    size_t i = 0;
    while (i < buf_.size()) {
        if (buf_[i] != kEsc) {
            if (auto ev = keyEvent(KeyBinding::Sends::Byte, buf_[i])) {
                out.push_back(*ev);
            }
            ++i;
            continue;
        }
        if (i + 1 >= buf_.size()) {
            break; // ESC alone so far
        }
        const char intro = buf_[i + 1];
        if (intro == kEsc) {
            out.push_back(escapeKey()); // Escape pressed twice
            ++i;
            continue;
        }
        if (intro == '[' || intro == 'O') {
            // CSI: parameter and intermediate bytes, then a final byte; SS3: one final byte.
            size_t j = i + 2;
            if (intro == '[') {
                while (j < buf_.size() && u8(buf_[j]) >= 0x20 && u8(buf_[j]) <= 0x3F) {
                    ++j;
                }
            }
            if (j >= buf_.size()) {
                if (buf_.size() - i > 64) {
                    i = buf_.size(); // no key sends so long a sequence
                }
                break; // unfinished
            }
            const u8 final = u8(buf_[j]);
            if (final >= 0x40 && final <= 0x7E) {
                if (auto ev = keyEvent(KeyBinding::Sends::CursorKey, char(final))) {
                    out.push_back(*ev);
                }
                i = j + 1;
            } else {
                i = j; // broken sequence: drop it, go on with the byte that broke it
            }
            continue;
        }
        // ESC and another key: Alt with that key, taken as the key alone.
        i += 1;
    }
    buf_.erase(0, i);
}

void KeyDecoder::flushPending(std::vector<KeyEvent>& out) {
    if (buf_.size() == 1 && buf_[0] == kEsc) {
        out.push_back(escapeKey());
    }
    buf_.clear();
}

} // namespace hzn::host
