#include "host/glyph_atlas.h"

#include <algorithm>
#include <memory>

#include <SDL.h>
#include <SDL_ttf.h>

namespace hzn::host {

namespace {

// SDL_ttf's library state for the time of a load; TTF_Init and TTF_Quit count their calls.
struct TtfLibrary {
    bool ok = TTF_Init() == 0;
    ~TtfLibrary() {
        if (ok) {
            TTF_Quit();
        }
    }
};

struct FontCloser {
    void operator()(TTF_Font* f) const { TTF_CloseFont(f); }
};
using FontPtr = std::unique_ptr<TTF_Font, FontCloser>;

struct SurfaceFreer {
    void operator()(SDL_Surface* s) const { SDL_FreeSurface(s); }
};
using SurfacePtr = std::unique_ptr<SDL_Surface, SurfaceFreer>;

// The glyphs are rendered this many times larger than they are shown, then averaged down: that lets them
// be widened to fill more of the console's square cells than the font's narrow advance would.
constexpr int kOversample = 4;

// How much of a cell's width a glyph's advance is stretched to.
constexpr double kGlyphWidthShare = 0.8;

// The font at the largest point size whose line height fits `height`: starting from a guess, one size at a
// time (line heights grow with the size, if not strictly in proportion).
FontPtr openFitting(const std::string& path, int height, std::string& err) {
    int size = std::max(height * 5 / 6, 1);
    FontPtr font(TTF_OpenFont(path.c_str(), size));
    if (!font) {
        err = "cannot open the font '" + path + "': " + TTF_GetError();
        return nullptr;
    }
    auto fits = [&](int s) {
        return TTF_SetFontSize(font.get(), s) == 0 && TTF_FontHeight(font.get()) <= height;
    };
    while (size > 1 && !fits(size)) {
        --size;
    }
    while (size < height * 2 && fits(size + 1)) {
        ++size;
    }
    if (!fits(size)) {
        err = "the font '" + path + "' has no size that fits a cell";
        return nullptr;
    }
    return font;
}

// The coverage of a rendered glyph (its alpha), `w` x `h` from an ARGB8888 surface.
struct Coverage {
    int w = 0, h = 0;
    std::vector<u8> a;
    u8 at(int x, int y) const { return (x < w && y < h) ? a[size_t(y * w + x)] : 0; }
};

} // namespace

const char* defaultFontPath() {
    return CARDDUMP_FONT;
}

std::optional<GlyphAtlas> GlyphAtlas::load(const std::string& fontPath, int cellWidth, int cellHeight,
                                           std::string& err) {
    TtfLibrary ttf;
    if (!ttf.ok) {
        err = std::string("cannot start the font renderer: ") + TTF_GetError();
        return std::nullopt;
    }
    FontPtr font = openFitting(fontPath, cellHeight * kOversample, err);
    if (!font) {
        return std::nullopt;
    }
    const int lineHeight = TTF_FontHeight(font.get());
    int advance = 0;
    if (TTF_GlyphMetrics(font.get(), 'M', nullptr, nullptr, nullptr, nullptr, &advance) != 0 ||
        advance <= 0) {
        err = "the font '" + fontPath + "' has no 'M'";
        return std::nullopt;
    }
    // Where a glyph's line box (advance x line height) lands in the cell.
    const int boxWidth = std::clamp(int(cellWidth * kGlyphWidthShare + 0.5), 1, cellWidth);
    const int boxLeft = (cellWidth - boxWidth) / 2;

    GlyphAtlas atlas;
    atlas.cellWidth_ = cellWidth;
    atlas.cellHeight_ = cellHeight;
    const size_t cellSize = size_t(cellWidth) * size_t(cellHeight);
    atlas.masks_.assign(cellSize * (kLast - kFirst + 1), 0);
    for (int c = kFirst; c <= kLast; ++c) {
        if (c == ' ') {
            continue;
        }
        SurfacePtr rendered(TTF_RenderGlyph_Blended(font.get(), Uint16(c), SDL_Color{255, 255, 255, 255}));
        SurfacePtr argb(rendered ? SDL_ConvertSurfaceFormat(rendered.get(), SDL_PIXELFORMAT_ARGB8888, 0)
                                 : nullptr);
        if (!argb || SDL_LockSurface(argb.get()) != 0) {
            err = "cannot render '" + std::string(1, char(c)) + "' in the font '" + fontPath +
                  "': " + SDL_GetError();
            return std::nullopt;
        }
        Coverage cov{argb->w, argb->h, std::vector<u8>(size_t(argb->w) * size_t(argb->h))};
        for (int y = 0; y < argb->h; ++y) {
            const auto* row =
                reinterpret_cast<const u32*>(static_cast<const u8*>(argb->pixels) + y * argb->pitch);
            for (int x = 0; x < argb->w; ++x) {
                cov.a[size_t(y * argb->w + x)] = u8(row[x] >> 24);
            }
        }
        SDL_UnlockSurface(argb.get());

        // Each pixel of the box is the mean of the rendered pixels that fall in it.
        u8* mask = atlas.masks_.data() + cellSize * size_t(c - kFirst);
        for (int y = 0; y < cellHeight; ++y) {
            const int y0 = y * lineHeight / cellHeight,
                      y1 = std::max((y + 1) * lineHeight / cellHeight, y0 + 1);
            for (int x = 0; x < boxWidth; ++x) {
                const int x0 = x * advance / boxWidth, x1 = std::max((x + 1) * advance / boxWidth, x0 + 1);
                unsigned sum = 0;
                for (int sy = y0; sy < y1; ++sy) {
                    for (int sx = x0; sx < x1; ++sx) {
                        sum += cov.at(sx, sy);
                    }
                }
                mask[y * cellWidth + boxLeft + x] = u8(sum / unsigned((y1 - y0) * (x1 - x0)));
            }
        }
    }
    return atlas;
}

std::span<const u8> GlyphAtlas::mask(char c) const {
    const int i = (c >= kFirst && c <= kLast) ? c : '?';
    const size_t cellSize = size_t(cellWidth_) * size_t(cellHeight_);
    return std::span<const u8>(masks_).subspan(cellSize * size_t(i - kFirst), cellSize);
}

} // namespace hzn::host
