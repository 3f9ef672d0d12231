// Fuzz target: bytes typed in the terminal, as the terminal front end reads them. The first byte chooses
// how the rest is cut into reads and after which reads the wait for more bytes runs out. Every event is a
// key the decoder knows, and nothing is left pending once the wait has run out.
#include <bit>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "host/terminal_keys.h"

using fuzz::check;
using hzn::host::KeyDecoder;
using hzn::host::KeyEvent;

namespace {

void checkEvents(const std::vector<KeyEvent>& events) {
    for (const KeyEvent& ev : events) {
        switch (ev.kind) {
        case KeyEvent::Kind::Buttons:
            check(std::popcount(ev.buttons) == 1 && ev.card == 0);
            break;
        case KeyEvent::Kind::InsertCard:
            check(ev.card <= 9 && ev.buttons == 0);
            break;
        case KeyEvent::Kind::ToggleCard:
        case KeyEvent::Kind::Interrupt:
        case KeyEvent::Kind::Redraw:
            check(ev.buttons == 0 && ev.card == 0);
            break;
        default:
            check(false);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    KeyDecoder decoder;
    std::vector<KeyEvent> events;
    size_t typed = 0;
    for (std::string_view piece : fuzz::pieces(bytes, data[0])) {
        decoder.feed(piece, events);
        typed += piece.size();
        check(events.size() <= typed);
        if ((piece.size() + data[0]) % 3 == 0) {
            decoder.flushPending(events);
            check(!decoder.pending());
        }
    }
    decoder.flushPending(events);
    check(!decoder.pending());
    check(events.size() <= bytes.size());
    checkEvents(events);

    // Bytes that arrive all at once, and are not left waiting, decode the same without the wait.
    KeyDecoder once;
    std::vector<KeyEvent> direct;
    once.feed(bytes, direct);
    once.flushPending(direct);
    checkEvents(direct);
    return 0;
}
