// Fuzz target: bytes written to the text console, as a card's file names and the program's messages reach
// it. The first byte chooses how the rest is cut into writes. Only printable characters land on the screen,
// the cursor stays on it, and how the bytes are cut into writes changes nothing but how often it presents.
#include <algorithm>

#include "fuzz_check.h"
#include "hzn/internal/text_console.h"

using namespace hzn::api;
using fuzz::check;

namespace {

void checkScreen(const TextConsole& console) {
    check(console.cursorRow() >= 0 && console.cursorRow() < kRows);
    check(console.cursorColumn() >= 0 && console.cursorColumn() < kColumns);
    for (const auto& row : console.cells()) {
        for (const Cell& cell : row) {
            check(cell.ch >= 0x20 && cell.ch < 0x7F);
            check(cell.attrs.fg <= Colour::Cyan);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    TextConsole whole, split;
    size_t wholePresents = 0, splitPresents = 0;
    whole.onAutoPresent = [&] { ++wholePresents; };
    split.onAutoPresent = [&] {
        ++splitPresents;
        check(split.cursorRow() >= 0 && split.cursorRow() < kRows && split.cursorColumn() >= 0 &&
              split.cursorColumn() < kColumns);
    };
    whole.write(bytes);
    size_t writes = 0;
    for (std::string_view piece : fuzz::pieces(bytes, data[0])) {
        split.write(piece);
        ++writes;
    }
    checkScreen(split);
    check(whole.cells() == split.cells());
    check(whole.cursorRow() == split.cursorRow() && whole.cursorColumn() == split.cursorColumn());
    // A write presents at most once, and only when it met a control that presents, wherever it was cut.
    check(wholePresents <= 1 && splitPresents <= writes);
    check((wholePresents == 1) == (splitPresents > 0));
    split.reset();
    check(split.cells() == Screen{} && split.cursorRow() == 0 && split.cursorColumn() == 0);
    return 0;
}
