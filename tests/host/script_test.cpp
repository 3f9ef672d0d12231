// Headless scripts: parsing, one token per scan, card slot actions, errors.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/cases.h"
#include "support/temp_dir.h"
#include "host/script.h"
#include "hzn/hid.h"
#include "os/card.h"
#include "os/system.h"

namespace hzn::host {
namespace {

// The buttons of every scan until the script is used up (bounded, in case it never is).
std::vector<u64> scansOf(ScriptInput& s) {
    std::vector<u64> scans;
    // Asked before each scan, so a slot action left at the end still counts as unfinished: "A
    // eject" yields a scan for A and then an empty one that carries out the eject.
    while (!s.exhausted() && scans.size() < 1000) {
        scans.push_back(s.nextScan());
    }
    return scans;
}

struct ScansCase {
    const char* name;
    const char* text;
    // One entry per scan, each a mask of the buttons held at that scan; 0 means a scan with none.
    std::vector<u64> scans;
};

using testsupport::PrintTo;

class ScriptScans : public ::testing::TestWithParam<ScansCase> {};

TEST_P(ScriptScans, OneTokenPerScan) {
    std::string err;
    auto s = ScriptInput::parse(GetParam().text, err);
    ASSERT_TRUE(s) << err;
    EXPECT_EQ(scansOf(*s), GetParam().scans);
    EXPECT_TRUE(s->exhausted());
    EXPECT_EQ(s->nextScan(), 0u) << "used up: no buttons";
}

// A count covers the whole combination before it, so "A+B*2" holds both buttons for two scans.
// Held scans join with no gap, while "^" puts an empty scan after each press: "A^2 A*2 A" gives A,
// 0, A, 0, A, A, A. A "#" starts a comment even in the middle of a word, so "B#C" is just B. Slot
// actions add no scan between buttons, however often they are repeated.
INSTANTIATE_TEST_SUITE_P(
    Tokens, ScriptScans,
    ::testing::Values(
        ScansCase{"empty", "", {}}, ScansCase{"blanks_only", " \n\t ", {}},
        ScansCase{"one_button", "A", {KEY_A}}, ScansCase{"none", ".", {0}},
        ScansCase{"separators", "A\tB\n\n  X\r\nY", {KEY_A, KEY_B, KEY_X, KEY_Y}},
        ScansCase{"combination", "A+PLUS LDOWN+RDOWN", {KEY_A | KEY_PLUS, KEY_LSTICK_DOWN | KEY_RSTICK_DOWN}},
        ScansCase{"repeat", "LDOWN*3 .*2", {KEY_LSTICK_DOWN, KEY_LSTICK_DOWN, KEY_LSTICK_DOWN, 0, 0}},
        ScansCase{"repeat_combination", "A+B*2", {KEY_A | KEY_B, KEY_A | KEY_B}},
        // "^N": N presses, each the buttons at one scan and none at the next.
        ScansCase{"presses", "LDOWN^3", {KEY_LSTICK_DOWN, 0, KEY_LSTICK_DOWN, 0, KEY_LSTICK_DOWN, 0}},
        ScansCase{"one_press", "A^1 B", {KEY_A, 0, KEY_B}},
        ScansCase{"press_combination", "A+B^2", {KEY_A | KEY_B, 0, KEY_A | KEY_B, 0}},
        ScansCase{"presses_in_a_row", "B^1 B^2", {KEY_B, 0, KEY_B, 0, KEY_B, 0}},
        ScansCase{"presses_and_holds_apart", "A^2 A*2 A", {KEY_A, 0, KEY_A, 0, KEY_A, KEY_A, KEY_A}},
        ScansCase{"hold_then_presses", "A*2 A^1", {KEY_A, KEY_A, KEY_A, 0}},
        ScansCase{"pressing_nothing", ".^2", {0, 0, 0, 0}},
        ScansCase{"slot_action_pressed_acts_once", "A eject^3 B", {KEY_A, KEY_B}},
        ScansCase{"same_buttons_in_a_row",
                  "A A*2 A B . .*2 B",
                  {KEY_A, KEY_A, KEY_A, KEY_A, KEY_B, 0, 0, 0, KEY_B}},
        ScansCase{"any_case", "plus lDown", {KEY_PLUS, KEY_LSTICK_DOWN}},
        ScansCase{"comments", "A # the first\n# nothing here\nB#C", {KEY_A, KEY_B}},
        ScansCase{"slot_actions_use_no_scan", "eject A insert:0 insert .", {KEY_A, 0}},
        ScansCase{"trailing_slot_action_takes_one_empty_scan", "A eject", {KEY_A, 0}},
        ScansCase{
            "every_button",
            "A B X Y L R ZL ZR PLUS MINUS DUP DDOWN DLEFT DRIGHT LSTICK RSTICK LUP LDOWN LLEFT LRIGHT RUP "
            "RDOWN RLEFT RRIGHT SL SR",
            {KEY_A,         KEY_B,           KEY_X,           KEY_Y,
             KEY_L,         KEY_R,           KEY_ZL,          KEY_ZR,
             KEY_PLUS,      KEY_MINUS,       KEY_DUP,         KEY_DDOWN,
             KEY_DLEFT,     KEY_DRIGHT,      KEY_LSTICK,      KEY_RSTICK,
             KEY_LSTICK_UP, KEY_LSTICK_DOWN, KEY_LSTICK_LEFT, KEY_LSTICK_RIGHT,
             KEY_RSTICK_UP, KEY_RSTICK_DOWN, KEY_RSTICK_LEFT, KEY_RSTICK_RIGHT,
             KEY_SL,        KEY_SR}}),
    testsupport::caseName);

TEST(Script, LargeRepeatCountsCostNoMemory) {
    std::string err;
    // The second count is the largest 64-bit value, and as each press takes two scans, their total
    // would not fit in 64 bits. The second scan is empty in both scripts: the first is still
    // waiting, the second has just released A. Both must have scans left, so a count may be
    // neither cut nor wrapped.
    for (const char* text : {".*4000000000 A", "A^18446744073709551615 B"}) {
        auto s = ScriptInput::parse(text, err);
        ASSERT_TRUE(s) << err;
        s->nextScan();
        EXPECT_EQ(s->nextScan(), 0u) << text;
        EXPECT_FALSE(s->exhausted()) << text;
    }
}

// A bad token is quoted cut short and with its unprintable bytes escaped: the message stays one short line.
TEST(Script, ErrorsQuoteTokensShortAndPrintable) {
    struct Case {
        std::string text;
        // A part the message has to contain; the rest of the wording is left open.
        std::string mentions;
    };
    // The token of 1025 letters is checked twice, once for the limit it names and once for the
    // quote cut at 40 bytes. For a combination the message can quote the failing button on its
    // own, so it is cut by itself: 500 bytes are reported, without the "B+". The script of dots is
    // also one overlong token, yet the error is about the script's size, so that check comes
    // first.
    const std::vector<Case> cases = {
        {std::string(kMaxTokenBytes + 1, 'A'), "longer than 1024 bytes"},
        {std::string(kMaxTokenBytes + 1, 'A'), "'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA'... (1025 bytes)"},
        {"A+\x1b[2J", "token 'A+\\x1b[2J': unknown button '\\x1b[2J'"},
        {std::string("A+\0\x7f\xff", 5), "'A+\\x00\\x7f\\xff'"},
        {"B+" + std::string(500, 'Z'),
         "unknown button 'ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ'... (500 bytes)"},
        {std::string(kMaxScriptBytes + 1, '.'), "larger than 4194304 bytes"},
    };
    for (const Case& c : cases) {
        std::string err;
        EXPECT_FALSE(ScriptInput::parse(c.text, err));
        EXPECT_NE(err.find(c.mentions), std::string::npos) << err;
        EXPECT_LT(err.size(), 200u) << err;
        for (const char ch : err) {
            // The lower bound also refuses newlines, which keeps the message on one line, and
            // bytes from 0x80 up, whether char is signed or not.
            EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << "unprintable byte in " << err;
        }
    }
    // The largest script and token are still taken.
    std::string err;
    // Made of blanks, so that the limit on a single token plays no part.
    EXPECT_TRUE(ScriptInput::parse(std::string(kMaxScriptBytes, ' '), err)) << err;
    std::string longest = "A";
    // Grows by two bytes from one, so the length stays odd and ends at 1023: another "+A" would
    // make 1025, over the limit of 1024. Naming the same button again in a combination is allowed.
    while (longest.size() + 2 <= kMaxTokenBytes) {
        longest += "+A";
    }
    EXPECT_TRUE(ScriptInput::parse(longest, err)) << err;
}

TEST(Script, BadTokensAreRefusedWithLineAndReason) {
    struct Case {
        const char* text;
        const char* mentions;
    };
    // Counts must be whole numbers from 1 up to what 64 bits hold, and twenty nines are past that.
    // Just one repeat mark is taken off, the last: "A*2^3" loses "^3" and leaves "A*2", which is
    // no button, and "A^2*3" fails the same way. Empty parts around "+" are errors and not
    // ignored. Two dots need a blank between them to mean two scans.
    const std::vector<Case> cases = {
        {"A\nFOO", "line 2"},
        {"A+FOO", "FOO"},
        {"A+", "'A+'"},
        {"+A", "'+A'"},
        {"A++B", "'A++B'"},
        {"A*0", "A*0"},
        {"A*", "'A*'"},
        {"A*x", "A*x"},
        {"*3", "*3"},
        {"A*99999999999999999999", "A*9"},
        {"A^0", "after '^'"},
        {"A^", "'A^'"},
        {"^3", "nothing to repeat"},
        {"A*2^3", "unknown button 'A*2'"},
        {"A^2*3", "unknown button 'A^2'"},
        {"insert:", "insert:"},
        {"insert:x", "insert:x"},
        {"insert:-1", "insert:-1"},
        {"KEY_A", "KEY_A"},
        {"..", ".."},
        {"a.b", "a.b"},
    };
    for (const Case& c : cases) {
        std::string err;
        EXPECT_FALSE(ScriptInput::parse(c.text, err)) << c.text;
        EXPECT_NE(err.find(c.mentions), std::string::npos) << "'" << err << "' for " << c.text;
    }
}

TEST(Script, InsertNumbersAreCheckedAgainstTheCards) {
    std::string err;
    // Parsing accepts any card number, because the number of cards is not known yet; the check is
    // a separate call made once it is.
    auto s = ScriptInput::parse("insert:0 A\ninsert:2", err);
    ASSERT_TRUE(s) << err;
    // Cards are numbered from 0, so insert:2 needs three of them. An empty string means that all
    // numbers fit, otherwise the text names the line and the token.
    EXPECT_EQ(s->checkCardCount(3), "");
    const std::string why = s->checkCardCount(2);
    EXPECT_NE(why.find("line 2"), std::string::npos) << why;
    EXPECT_NE(why.find("insert:2"), std::string::npos) << why;
}

TEST(Script, SlotActionsHappenBeforeTheNextScan) {
    auto first = os::makeSyntheticCard({});
    os::SyntheticCardLayout otherLayout;
    // A different seed sets the second card's layout apart from the first one's.
    otherLayout.seed = 9;
    auto second = os::makeSyntheticCard(otherLayout);
    os::GameCardSlot slot;
    slot.setCards({first, second});
    slot.insert(size_t(0));

    std::string err;
    // Each scan first carries out the slot actions that stand before its token, then returns the
    // buttons. The slot can therefore be examined between scans: empty after A, the second card
    // after B, and that card again after the empty scan and after X.
    auto s = ScriptInput::parse("eject A insert:1 B insert . eject*2 insert*2 X", err);
    ASSERT_TRUE(s) << err;
    s->attach(&slot);

    EXPECT_EQ(s->nextScan(), KEY_A);
    EXPECT_FALSE(slot.inserted());
    EXPECT_EQ(s->nextScan(), KEY_B);
    EXPECT_EQ(slot.card(), second);
    // Kept to tell a new insertion from an untouched slot: the card stays the same below, but its
    // handle must change.
    const u32 handle = slot.handle();
    EXPECT_EQ(s->nextScan(), 0u); // "insert" with a card in: the last card put in again
    EXPECT_EQ(slot.card(), second);
    EXPECT_NE(slot.handle(), handle);
    EXPECT_EQ(s->nextScan(), KEY_X); // ejecting twice is harmless; inserting twice re-seats
    EXPECT_EQ(slot.card(), second);
    EXPECT_TRUE(s->exhausted());
}

// A slot action repeated any number of times acts once, which leaves the slot as the repetitions would.
TEST(Script, RepeatedSlotActionsActOnce) {
    auto card = os::makeSyntheticCard({});
    os::GameCardSlot once, repeated;
    // Both slots start with the same card after one insertion, so their handles can be compared at
    // the end.
    for (os::GameCardSlot* slot : {&once, &repeated}) {
        slot->setCards({card});
        slot->insert(size_t(0));
    }
    std::string err;
    auto single = ScriptInput::parse("insert eject insert A", err);
    // Carried out one by one, these counts would keep the test from finishing in reasonable time.
    // With a single card, "insert:0" and a plain "insert" choose the same one.
    auto many = ScriptInput::parse("insert*999999999999 eject*999999999999 insert:0*999999999999 A", err);
    ASSERT_TRUE(single && many) << err;
    single->attach(&once);
    many->attach(&repeated);
    EXPECT_EQ(single->nextScan(), KEY_A);
    EXPECT_EQ(many->nextScan(), KEY_A);
    EXPECT_TRUE(repeated.inserted());
    EXPECT_EQ(repeated.handle(), once.handle()); // as many insertions as the single script made
    EXPECT_TRUE(many->exhausted());
}

struct FileCase {
    const char* name;
    std::string path; ///< "" for a file of `size` bytes made by the test
    // The size of the file to make, and the length expected back when reading succeeds; it is not
    // used for a given path that must fail.
    size_t size;
    bool read;
    std::string mentions;
};

class ScriptFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(ScriptFile, IsReadWithinItsBound) {
    const FileCase& c = GetParam();
    std::string path = c.path;
    // A directory of its own: the cases run as parallel processes.
    const testsupport::TempDir dir;
    const std::string made = dir / "script.txt";
    // Cases without a path get a file of exactly the asked size. It is closed before the read, so
    // that buffered bytes have reached it.
    if (path.empty()) {
        FILE* f = std::fopen(made.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        const std::string text(c.size, '.');
        ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
        std::fclose(f);
        path = made;
    }
    std::string text, err;
    EXPECT_EQ(readScriptFile(path, text, err), c.read) << err;
    if (c.read) {
        EXPECT_EQ(text.size(), c.size);
    } else {
        EXPECT_NE(err.find(c.mentions), std::string::npos) << err;
    }
}

// The two made files lie on either side of the limit. /dev/zero never ends, so the bound has to
// hold while reading and cannot rest on a size known beforehand. A directory and a missing path
// must give their own reasons and not pass as empty scripts.
INSTANTIATE_TEST_SUITE_P(
    Files, ScriptFile,
    ::testing::Values(FileCase{"largest", "", kMaxScriptBytes, true, ""},
                      FileCase{"one_byte_too_large", "", kMaxScriptBytes + 1, false, "larger"},
                      FileCase{"endless", "/dev/zero", 0, false, "larger"},
                      FileCase{"directory", "/", 0, false, "directory"},
                      FileCase{"missing", "/nonexistent/script", 0, false, "No such file"}),
    testsupport::caseName);

TEST(Script, WithoutASlotActionsDoNothing) {
    std::string err;
    // No slot is attached and the card count is not checked, so even insert:3 passes: the three
    // actions are skipped and the first scan is A.
    auto s = ScriptInput::parse("eject insert insert:3 A", err);
    ASSERT_TRUE(s) << err;
    EXPECT_EQ(s->nextScan(), KEY_A);
}

} // namespace
} // namespace hzn::host
