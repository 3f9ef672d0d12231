#include "host/terminal_keys.h"

#include "hzn/hid.h"

namespace hzn::host {

namespace {

constexpr char kEsc = 0x1B;

KeyEvent press(u64 buttons) {
    return KeyEvent{KeyEvent::Kind::Buttons, buttons, 0};
}

// One byte typed on its own.
bool decodeByte(char c, KeyEvent& ev) {
    if (c >= 'A' && c <= 'Z')
        c = char(c - 'A' + 'a');
    switch (c) {
    case '\r':
    case '\n':
        ev = press(KEY_A);
        return true;
    case 0x7F:
    case 0x08:
        ev = press(KEY_B);
        return true;
    case '+':
    case '=':
        ev = press(KEY_PLUS);
        return true;
    case '-':
        ev = press(KEY_MINUS);
        return true;
    case 'x':
        ev = press(KEY_X);
        return true;
    case 'y':
        ev = press(KEY_Y);
        return true;
    case '[':
        ev = press(KEY_L);
        return true;
    case ']':
        ev = press(KEY_R);
        return true;
    case '{':
        ev = press(KEY_ZL);
        return true;
    case '}':
        ev = press(KEY_ZR);
        return true;
    case 'w':
        ev = press(KEY_DUP);
        return true;
    case 'a':
        ev = press(KEY_DLEFT);
        return true;
    case 's':
        ev = press(KEY_DDOWN);
        return true;
    case 'd':
        ev = press(KEY_DRIGHT);
        return true;
    case 'i':
        ev = press(KEY_RSTICK_UP);
        return true;
    case 'j':
        ev = press(KEY_RSTICK_LEFT);
        return true;
    case 'k':
        ev = press(KEY_RSTICK_DOWN);
        return true;
    case 'l':
        ev = press(KEY_RSTICK_RIGHT);
        return true;
    case 'n':
        ev = press(KEY_LSTICK);
        return true;
    case 'm':
        ev = press(KEY_RSTICK);
        return true;
    case ',':
        ev = press(KEY_SL);
        return true;
    case '.':
        ev = press(KEY_SR);
        return true;
    case 'e':
        ev = KeyEvent{KeyEvent::Kind::ToggleCard, 0, 0};
        return true;
    case 0x03:
        ev = KeyEvent{KeyEvent::Kind::Interrupt, 0, 0};
        return true;
    case 0x0C:
        ev = KeyEvent{KeyEvent::Kind::Redraw, 0, 0};
        return true;
    default:
        if (c >= '0' && c <= '9') {
            ev = KeyEvent{KeyEvent::Kind::InsertCard, 0, size_t(c - '0')};
            return true;
        }
        return false;
    }
}

// The final byte of a cursor key's sequence (CSI or SS3).
bool decodeCursorKey(char final, KeyEvent& ev) {
    switch (final) {
    case 'A':
        ev = press(KEY_LSTICK_UP);
        return true;
    case 'B':
        ev = press(KEY_LSTICK_DOWN);
        return true;
    case 'C':
        ev = press(KEY_LSTICK_RIGHT);
        return true;
    case 'D':
        ev = press(KEY_LSTICK_LEFT);
        return true;
    case 'M': // keypad Enter in application mode
        ev = press(KEY_A);
        return true;
    default:
        return false;
    }
}

} // namespace

void KeyDecoder::feed(std::string_view bytes, std::vector<KeyEvent>& out) {
    buf_.append(bytes);
    size_t i = 0;
    KeyEvent ev;
    while (i < buf_.size()) {
        if (buf_[i] != kEsc) {
            if (decodeByte(buf_[i], ev))
                out.push_back(ev);
            ++i;
            continue;
        }
        if (i + 1 >= buf_.size())
            break; // ESC alone so far
        const char intro = buf_[i + 1];
        if (intro == kEsc) {
            out.push_back(press(KEY_B)); // Escape pressed twice
            ++i;
            continue;
        }
        if (intro == '[' || intro == 'O') {
            // CSI: parameter and intermediate bytes, then a final byte; SS3: one final byte.
            size_t j = i + 2;
            if (intro == '[')
                while (j < buf_.size() && u8(buf_[j]) >= 0x20 && u8(buf_[j]) <= 0x3F)
                    ++j;
            if (j >= buf_.size()) {
                if (buf_.size() - i > 64)
                    i = buf_.size(); // no key sends so long a sequence
                break;               // unfinished
            }
            const u8 final = u8(buf_[j]);
            if (final >= 0x40 && final <= 0x7E) {
                if (decodeCursorKey(char(final), ev))
                    out.push_back(ev);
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
    if (buf_.size() == 1 && buf_[0] == kEsc)
        out.push_back(press(KEY_B));
    buf_.clear();
}

std::string_view keyLegend() {
    return "arrows Enter:A Esc:B +:PLUS e:card x y - [] wasd ijkl";
}

} // namespace hzn::host
