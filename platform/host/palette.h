// The console's colours, shared by every picture of the screen (SVG, PNG, the window).
#pragma once
#include "hzn/types.h"
#include "os/display.h"

namespace hzn::host {

struct Rgb {
    u8 r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

constexpr Rgb kBackground{0x00, 0x00, 0x00};

/// How much of a faint cell's colour shows over the background.
constexpr double kFaintOpacity = 0.55;

constexpr Rgb colourOf(os::Colour c) {
    switch (c) {
    case os::Colour::Red:
        return {0xe0, 0x50, 0x50};
    case os::Colour::Green:
        return {0x50, 0xd0, 0x50};
    case os::Colour::Cyan:
        return {0x40, 0xd0, 0xd0};
    case os::Colour::Default:
        break;
    }
    return {0xe8, 0xe8, 0xe8};
}

/// `top` over `bottom` with the given opacity.
constexpr Rgb mix(Rgb top, Rgb bottom, double opacity) {
    auto ch = [opacity](u8 t, u8 b) { return u8(b + (t - b) * opacity + 0.5); };
    return {ch(top.r, bottom.r), ch(top.g, bottom.g), ch(top.b, bottom.b)};
}

/// The colours a cell is painted in: its text and what is behind it.
struct CellColours {
    Rgb ink, paper;
};

constexpr CellColours coloursOf(const os::CellAttrs& attrs) {
    const Rgb colour = attrs.faint ? mix(colourOf(attrs.fg), kBackground, kFaintOpacity) : colourOf(attrs.fg);
    if (attrs.reverse) {
        return {kBackground, colour};
    }
    return {colour, kBackground};
}

} // namespace hzn::host
