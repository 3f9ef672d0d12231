// Decoding the terminal's key bytes into controller presses and front-end commands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cases.h"
#include "host/terminal_keys.h"
#include "hzn/hid.h"

namespace hzn::host {
namespace {

// Feeds byte strings to a KeyDecoder and compares the events it appends with an expected list, in
// order. Table cases feed everything in one call and then flush, while the separate tests split
// the input or look at the decoder between calls. The decoder keeps an unfinished escape sequence
// from one feed to the next, so each test makes its own.
KeyEvent press(u64 b) {
    return KeyEvent{KeyEvent::Kind::Buttons, b, 0};
}
// Commands carry no buttons. The default card 0 is also a valid choice: the byte '0' expects
// InsertCard with card 0.
KeyEvent command(KeyEvent::Kind k, size_t card = 0) {
    return KeyEvent{k, 0, card};
}

struct KeysCase {
    const char* name;
    std::string bytes;
    std::vector<KeyEvent> events;
};

using testsupport::PrintTo;

class Keys : public ::testing::TestWithParam<KeysCase> {};

TEST_P(Keys, Decode) {
    KeyDecoder d;
    std::vector<KeyEvent> out;
    d.feed(GetParam().bytes, out);
    // A lone escape yields its B press only here, since until then it could still begin a
    // sequence. An unfinished "ESC [ 1 ;" must add nothing.
    d.flushPending(out);
    EXPECT_EQ(out, GetParam().events);
}

// Each byte counts by itself outside a sequence, so "\r\n" is two A presses. Within one,
// parameters are discarded: "ESC [ 1 ; 5 B" is a plain down.
INSTANTIATE_TEST_SUITE_P(
    Bytes, Keys,
    ::testing::Values(
        KeysCase{
            "arrows",
            "\x1b[A\x1b[B\x1b[C\x1b[D",
            {press(KEY_LSTICK_UP), press(KEY_LSTICK_DOWN), press(KEY_LSTICK_RIGHT), press(KEY_LSTICK_LEFT)}},
        KeysCase{"application_mode_arrows", "\x1bOA\x1bOB", {press(KEY_LSTICK_UP), press(KEY_LSTICK_DOWN)}},
        KeysCase{"modified_arrow", "\x1b[1;5B", {press(KEY_LSTICK_DOWN)}},
        KeysCase{"enter", "\r\n", {press(KEY_A), press(KEY_A)}}, KeysCase{"escape", "\x1b", {press(KEY_B)}},
        KeysCase{"backspace", "\x7f\x08", {press(KEY_B), press(KEY_B)}},
        KeysCase{"escape_twice", "\x1b\x1b", {press(KEY_B), press(KEY_B)}},
        KeysCase{"plus_minus", "+=-", {press(KEY_PLUS), press(KEY_PLUS), press(KEY_MINUS)}},
        KeysCase{"face_and_shoulder",
                 "xy[]{}",
                 {press(KEY_X), press(KEY_Y), press(KEY_L), press(KEY_R), press(KEY_ZL), press(KEY_ZR)}},
        KeysCase{
            "dpad_any_case", "wAsD", {press(KEY_DUP), press(KEY_DLEFT), press(KEY_DDOWN), press(KEY_DRIGHT)}},
        KeysCase{
            "right_stick",
            "ijkl",
            {press(KEY_RSTICK_UP), press(KEY_RSTICK_LEFT), press(KEY_RSTICK_DOWN), press(KEY_RSTICK_RIGHT)}},
        KeysCase{
            "clicks_and_sides", "nm,.", {press(KEY_LSTICK), press(KEY_RSTICK), press(KEY_SL), press(KEY_SR)}},
        KeysCase{"card_commands",
                 "e07",
                 {command(KeyEvent::Kind::ToggleCard), command(KeyEvent::Kind::InsertCard, 0),
                  command(KeyEvent::Kind::InsertCard, 7)}},
        KeysCase{"ctrl_c_and_ctrl_l",
                 "\x03\x0c",
                 {command(KeyEvent::Kind::Interrupt), command(KeyEvent::Kind::Redraw)}},
        KeysCase{"function_keys_ignored", "\x1b[15~\x1bOP\x1b[2~q", {}},
        KeysCase{"alt_key_is_the_key", "\x1bx", {press(KEY_X)}},
        KeysCase{"unfinished_sequence_dropped", "\x1b[1;", {}}),
    testsupport::caseName);

TEST(Keys, SequencesSplitAcrossReadsWaitForTheirEnd) {
    KeyDecoder d;
    std::vector<KeyEvent> out;
    d.feed("\x1b", out);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(d.pending());
    d.feed("[", out);
    EXPECT_TRUE(out.empty());
    d.feed("Bx", out);
    // The B ends the sequence begun two feeds earlier, giving down instead of a B press, and the x
    // after it is decoded afresh.
    EXPECT_EQ(out, (std::vector<KeyEvent>{press(KEY_LSTICK_DOWN), press(KEY_X)}));
    EXPECT_FALSE(d.pending());
}

TEST(Keys, LoneEscapeIsBOnceTheWaitIsOver) {
    KeyDecoder d;
    std::vector<KeyEvent> out;
    d.feed("a\x1b", out);
    // The a is delivered at once; only the escape is held back.
    EXPECT_EQ(out, (std::vector<KeyEvent>{press(KEY_DLEFT)}));
    d.flushPending(out);
    EXPECT_EQ(out, (std::vector<KeyEvent>{press(KEY_DLEFT), press(KEY_B)}));
    EXPECT_FALSE(d.pending());
}

TEST(Keys, EndlessSequenceDoesNotGrowWithoutBound) {
    KeyDecoder d;
    std::vector<KeyEvent> out;
    d.feed("\x1b[" + std::string(1000, '1'), out);
    // The decoder must give up on the sequence by itself, without a flush.
    EXPECT_FALSE(d.pending());
    d.feed("\x1b[A", out);
    // The up arrow alone is expected, so none of the thousand digits may leak out as a card
    // command.
    EXPECT_EQ(out, (std::vector<KeyEvent>{press(KEY_LSTICK_UP)}));
}

} // namespace
} // namespace hzn::host
