// The text console's interpreter: the program's standard output drawn into the frame the display shows.
//
// The console's output stream goes through a small table-driven parser in the manner of a VT terminal's:
// each byte is classified, and the pair (parser state, byte class) gives the action to take and the next
// state. Only the controls listed in text_console.h do something; every other escape sequence, control string
// or control byte is consumed without effect, so that no byte of a malformed or foreign sequence lands on
// the screen.
#include "hzn/internal/text_console.h"

#include <algorithm>
#include <vector>

namespace hzn::api {

namespace {

enum State : u8 {
    Ground,
    Escape,             // after ESC
    EscapeIntermediate, // ESC followed by intermediate bytes: waiting for the final byte
    CsiEntry,           // after ESC [
    CsiParam,           // collecting parameter bytes
    CsiIntermediate,    // intermediate bytes after the parameters: the sequence is not ours
    CsiIgnore,          // a malformed or private sequence, consumed up to its final byte
    StringIgnore,       // OSC, DCS, SOS, PM, APC: consumed up to BEL or ST
    StateCount
};

enum ByteClass : u8 {
    Exec,     // C0 controls other than those below
    Bel,      // 0x07: ends a control string
    Cancel,   // CAN, SUB: abort a sequence
    Esc,      // 0x1B
    Inter,    // 0x20-0x2F
    Digit,    // 0x30-0x39
    Sep,      // ':' ';'
    Marker,   // '<' '=' '>' '?'
    CsiOpen,  // '['
    StrOpen,  // ']' 'P' 'X' '^' '_'
    Final,    // the rest of 0x40-0x7E
    Del,      // 0x7F
    Utf8Cont, // 0x80-0xBF
    Utf8Lead, // 0xC0-0xFF
    ClassCount
};

enum Action : u8 {
    Ignore,
    Print,       // a printable ASCII byte at the cursor
    PrintOther,  // the first byte of a non-ASCII character: shown as one '?'
    Execute,     // a C0 control
    Clear,       // start of a control sequence: forget earlier parameters
    Param,       // collect a parameter byte
    CsiDispatch, // the final byte of a control sequence
};

struct Transition {
    Action action = Ignore;
    State next = Ground;
};

constexpr ByteClass classify(u8 b) {
    if (b == 0x07) {
        return Bel;
    }
    if (b == 0x18 || b == 0x1A) {
        return Cancel;
    }
    if (b == 0x1B) {
        return Esc;
    }
    if (b < 0x20) {
        return Exec;
    }
    if (b < 0x30) {
        return Inter;
    }
    if (b < 0x3A) {
        return Digit;
    }
    if (b < 0x3C) {
        return Sep;
    }
    if (b < 0x40) {
        return Marker;
    }
    if (b == '[') {
        return CsiOpen;
    }
    if (b == ']' || b == 'P' || b == 'X' || b == '^' || b == '_') {
        return StrOpen;
    }
    if (b < 0x7F) {
        return Final;
    }
    if (b == 0x7F) {
        return Del;
    }
    return b < 0xC0 ? Utf8Cont : Utf8Lead;
}

using Table = std::array<std::array<Transition, ClassCount>, StateCount>;

constexpr Table buildTable() {
    Table t{};
    for (int s = 0; s < StateCount; ++s) {
        auto& row = t[s];
        const State self = State(s);
        // Rules shared by every state: controls run even inside a sequence, ESC starts a new one, CAN and
        // SUB abandon it, non-ASCII bytes end it.
        row[Exec] = {Execute, self};
        row[Bel] = {Execute, self};
        row[Cancel] = {Ignore, Ground};
        row[Esc] = {Ignore, Escape};
        row[Del] = {Ignore, self};
        row[Utf8Cont] = {Ignore, Ground};
        row[Utf8Lead] = {Ignore, Ground};
        switch (self) {
        case Ground:
            for (ByteClass c : {Inter, Digit, Sep, Marker, CsiOpen, StrOpen, Final}) {
                row[c] = {Print, Ground};
            }
            row[Utf8Cont] = {Ignore, Ground};
            row[Utf8Lead] = {PrintOther, Ground};
            break;
        case Escape:
            row[Inter] = {Ignore, EscapeIntermediate};
            for (ByteClass c : {Digit, Sep, Marker, Final}) {
                row[c] = {Ignore, Ground}; // an escape sequence we do not honour
            }
            row[CsiOpen] = {Clear, CsiEntry};
            row[StrOpen] = {Ignore, StringIgnore};
            break;
        case EscapeIntermediate:
            row[Inter] = {Ignore, EscapeIntermediate};
            for (ByteClass c : {Digit, Sep, Marker, CsiOpen, StrOpen, Final}) {
                row[c] = {Ignore, Ground};
            }
            break;
        case CsiEntry:
        case CsiParam:
            row[Digit] = {Param, CsiParam};
            row[Sep] = {Param, CsiParam};
            // A private marker (ESC [ ? ...) makes the sequence one we do not honour.
            row[Marker] = {Ignore, CsiIgnore};
            row[Inter] = {Ignore, CsiIntermediate};
            for (ByteClass c : {CsiOpen, StrOpen, Final}) {
                row[c] = {CsiDispatch, Ground};
            }
            break;
        case CsiIntermediate:
            row[Inter] = {Ignore, CsiIntermediate};
            for (ByteClass c : {Digit, Sep, Marker}) {
                row[c] = {Ignore, CsiIgnore};
            }
            for (ByteClass c : {CsiOpen, StrOpen, Final}) {
                row[c] = {Ignore, Ground};
            }
            break;
        case CsiIgnore:
            for (ByteClass c : {Inter, Digit, Sep, Marker}) {
                row[c] = {Ignore, CsiIgnore};
            }
            for (ByteClass c : {CsiOpen, StrOpen, Final}) {
                row[c] = {Ignore, Ground};
            }
            break;
        case StringIgnore:
            for (ByteClass c : {Exec, Inter, Digit, Sep, Marker, CsiOpen, StrOpen, Final, Del}) {
                row[c] = {Ignore, StringIgnore};
            }
            row[Bel] = {Ignore, Ground};
            row[Utf8Cont] = {Ignore, StringIgnore};
            row[Utf8Lead] = {Ignore, StringIgnore};
            break;
        case StateCount:
            break;
        }
    }
    return t;
}

constexpr Table kTable = buildTable();

// Longer parameter strings than this are not ours; the sequence is then consumed and ignored.
constexpr size_t kMaxParamBytes = 32;

struct CsiParams {
    std::vector<int> values;  // one per ';'-separated group; an empty group is 0
    std::vector<bool> hasSub; // the group carries ':' sub-parameters
};

CsiParams splitParams(const std::string& text) {
    CsiParams p;
    int value = 0;
    bool sub = false, inSub = false;
    for (char c : text) {
        if (c == ';') {
            p.values.push_back(value);
            p.hasSub.push_back(sub);
            value = 0;
            sub = inSub = false;
        } else if (c == ':') {
            sub = inSub = true;
        } else if (!inSub) {
            value = std::min(value * 10 + (c - '0'), 9999);
        }
    }
    p.values.push_back(value);
    p.hasSub.push_back(sub);
    return p;
}

} // namespace

TextConsole::TextConsole() {
    reset();
}

void TextConsole::reset() {
    for (auto& line : cells_) {
        line.fill(Cell{});
    }
    attrs_ = {};
    row_ = col_ = 0;
    pendingWrap_ = false;
    state_ = Ground;
    params_.clear();
    continued_.fill(false);
}

void TextConsole::write(std::string_view bytes) {
    presentDue_ = false;
    interpret(bytes);
    // One presentation for the whole write, once all of it is drawn: a progress line that erases and
    // rewrites a line is shown once, complete.
    if (presentDue_ && onAutoPresent) {
        onAutoPresent();
    }
}

void TextConsole::interpret(std::string_view bytes) {
    for (char ch : bytes) {
        const u8 b = u8(ch);
        const Transition tr = kTable[state_][classify(b)];
        switch (tr.action) {
        case Ignore:
            break;
        case Print:
            put(ch);
            break;
        case PrintOther:
            put('?');
            break;
        case Execute:
            control(ch);
            break;
        case Clear:
            params_.clear();
            break;
        case Param:
            if (params_.size() >= kMaxParamBytes) {
                state_ = CsiIgnore;
                continue;
            }
            params_.push_back(ch);
            break;
        case CsiDispatch:
            state_ = tr.next;
            csi(ch);
            continue;
        }
        state_ = tr.next;
    }
}

// A printable character at the cursor. Writing into the last column leaves the cursor there with a wrap
// pending, so that a line of exactly 80 characters followed by a line break does not leave a blank line;
// the next printable character takes the wrap first.
void TextConsole::put(char c) {
    if (pendingWrap_) {
        lineFeed();
        continued_[row_] = true;
    }
    cells_[row_][col_] = Cell{c, attrs_};
    if (col_ == kColumns - 1) {
        pendingWrap_ = true;
    } else {
        ++col_;
    }
}

void TextConsole::control(char c) {
    switch (c) {
    case '\n':
        lineFeed();
        presentDue_ = true;
        break;
    case '\r':
        col_ = 0;
        pendingWrap_ = false;
        presentDue_ = true;
        break;
    case '\b':
        if (pendingWrap_) {
            // The cursor stands logically just past the last column: one step back is that column.
            pendingWrap_ = false;
        } else if (col_ > 0) {
            --col_;
        } else if (row_ > 0 && continued_[row_]) {
            // Back over a wrap onto the end of the line this one continues.
            --row_;
            col_ = kColumns - 1;
        }
        break;
    default:
        break; // other controls have no effect
    }
}

void TextConsole::csi(char final) {
    const CsiParams p = splitParams(params_);
    switch (final) {
    case 'm':
        for (size_t i = 0; i < p.values.size(); ++i) {
            if (p.hasSub[i]) {
                continue; // colon forms (extended colours, underline styles) are not ours
            }
            switch (p.values[i]) {
            case 0:
                attrs_ = {};
                break;
            case 2:
                attrs_.faint = true;
                break;
            case 7:
                attrs_.reverse = true;
                break;
            case 31:
                attrs_.fg = Colour::Red;
                break;
            case 32:
                attrs_.fg = Colour::Green;
                break;
            case 36:
                attrs_.fg = Colour::Cyan;
                break;
            case 38:
            case 48:
                // Extended colour: skip its arguments (5;n or 2;r;g;b) so they are not read as attributes.
                if (i + 1 < p.values.size()) {
                    i += p.values[i + 1] == 5 ? 2 : p.values[i + 1] == 2 ? 4 : 0;
                }
                break;
            default:
                break;
            }
        }
        break;
    case 'J':
        if (p.values[0] == 2) {
            for (auto& line : cells_) {
                line.fill(Cell{});
            }
            row_ = col_ = 0;
            pendingWrap_ = false;
            continued_.fill(false);
            presentDue_ = true;
        }
        break;
    case 'K':
        if (p.values[0] == 2) {
            cells_[row_].fill(Cell{});
            presentDue_ = true;
        }
        break;
    default:
        break;
    }
}

// Cursor to column 0 of the next line; at the last line the screen scrolls up by one.
void TextConsole::lineFeed() {
    col_ = 0;
    pendingWrap_ = false;
    if (row_ == kRows - 1) {
        std::move(cells_.begin() + 1, cells_.end(), cells_.begin());
        cells_[kRows - 1].fill(Cell{});
        std::move(continued_.begin() + 1, continued_.end(), continued_.begin());
    } else {
        ++row_;
    }
    continued_[row_] = false;
}

} // namespace hzn::api
