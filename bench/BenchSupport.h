/*
 * Draws desktop frames that are the same on each run, and supplies the timing, statistics and
 * socket reads for measuring what is done with them. DesktopScene paints what stands still once,
 * in its constructor, through Canvas and TextPainter; render() then copies that picture and draws
 * only the moving parts over it, at places the constructor worked out. The scene's variety comes
 * from mix() on fixed seeds and its motion from the frame index, so no state passes from one frame
 * to the next. Samples collects figures and sorts them only when asked for a percentile. The
 * socket helpers block and report failure by their return value.
 */
#pragma once

// What the pipeline benchmarks share: synthetic desktop content, percentiles, and the phone side
// of a loopback connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "base/Base64.h"
#include "base/Bytes.h"
#include "base/Clock.h"
#include "base/Image.h"

namespace quillmere::bench {

inline std::uint64_t nowNs() { return systemClock().uptimeNanoseconds(); }
// Zero when `end` is not later than `start`, since the unsigned difference would otherwise wrap to
// a huge time.
inline double msBetween(std::uint64_t start, std::uint64_t end) {
  return end > start ? double(end - start) / 1e6 : 0.0;
}

// Scatters neighbouring inputs such as row numbers over all 64 bits. Each step can be undone, so
// different inputs never give the same result, and the addition keeps 0 from mapping to 0. The
// arithmetic relies on unsigned wrap-around. Changing a constant changes every generated picture,
// and with it what the benchmarks measure.
inline std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// ---------------------------------------------------------------------------------------------
// Synthetic desktop content

struct Colour {
  std::uint8_t r = 0, g = 0, b = 0;
};

inline Colour blend(Colour a, Colour b, double t) {
  auto channel = [t](std::uint8_t x, std::uint8_t y) {
    return static_cast<std::uint8_t>(std::lround(x + (double(y) - double(x)) * t));
  };
  return {channel(a.r, b.r), channel(a.g, b.g), channel(a.b, b.b)};
}

// Drawing into a tightly packed, opaque BGRA picture; everything is clipped to the picture.
class Canvas {
 public:
  // Keeps only the pointer: the caller's buffer must hold width * height * 4 bytes and outlive the
  // canvas.
  Canvas(std::uint8_t* pixels, int width, int height) : pixels_(pixels), width_(width), height_(height) {}

  void put(int x, int y, Colour c) {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
    std::uint8_t* p = pixels_ + (std::size_t(y) * std::size_t(width_) + std::size_t(x)) * 4;
    p[0] = c.b;
    p[1] = c.g;
    p[2] = c.r;
    p[3] = 255;
  }

  // Clips the rectangle before the loops, so a large part outside the picture costs nothing. An
  // empty or negative size draws nothing, which lets callers pass computed widths such as a
  // progress of 0.
  void fill(int x, int y, int w, int h, Colour c) {
    int x0 = std::max(x, 0), y0 = std::max(y, 0);
    int x1 = std::min(x + w, width_), y1 = std::min(y + h, height_);
    for (int row = y0; row < y1; ++row) {
      for (int col = x0; col < x1; ++col) put(col, row, c);
    }
  }

  // Divides by h - 1 so that the last row is exactly `bottom`: with 28 rows, row 27 gives 27 / 27
  // = 1. A single row takes `top`, which also avoids dividing by zero.
  void verticalGradient(int x, int y, int w, int h, Colour top, Colour bottom) {
    for (int row = 0; row < h; ++row) fill(x, y + row, w, 1, blend(top, bottom, h > 1 ? double(row) / (h - 1) : 0));
  }

  // Tests each pixel of the bounding square against the squared radius, with the centre pixel
  // counted: radius 6 is 13 pixels across, (4, 4) is inside with 32 <= 36 and (5, 4) outside with
  // 41. Edges are hard, without blending.
  void circle(int cx, int cy, int radius, Colour c) {
    for (int dy = -radius; dy <= radius; ++dy) {
      for (int dx = -radius; dx <= radius; ++dx) {
        if (dx * dx + dy * dy <= radius * radius) put(cx + dx, cy + dy, c);
      }
    }
  }

 private:
  std::uint8_t* pixels_;
  int width_;
  int height_;
};

// Text-like glyphs: a 5 x 9 dot pattern per code, ascenders on a third of them, drawn at the
// scene's scale with a half-tone fringe on the right of each stroke, as anti-aliased text has.
class TextPainter {
 public:
  // Sizes are in units of one dot, rounded once here so that columns and lines stay evenly spaced.
  // At scale 1.5 a glyph advances 11 pixels (10.5 rounded) and a line takes 27.
  explicit TextPainter(double scale)
      : scale_(scale),
        advance_(int(std::lround(7 * scale))),
        lineHeight_(int(std::lround(18 * scale))),
        top_(int(std::lround(4 * scale))) {}

  int advance() const { return advance_; }
  int lineHeight() const { return lineHeight_; }

  // Draws only strokes and fringes, so the area must already be filled with `paper`, which is used
  // here just to mix the fringe colour. The same code always gives the same shape.
  void glyph(Canvas& canvas, int x, int y, std::uint64_t code, Colour ink, Colour paper) const {
    std::uint64_t bits = mix(code);
    if (code % 3 != 0) bits &= ~std::uint64_t(0x3ff);  // no ascender: rows 0 and 1 empty
    // Dot (bx, by) is bit by * 5 + bx of the pattern, 45 bits in all. The range check matters
    // because callers ask for columns outside the pattern: without it column 5 would read the next
    // row's first dot, and column -1 in row 0 would shift by a negative amount.
    auto on = [bits](int bx, int by) {
      return bx >= 0 && bx < 5 && by >= 0 && by < 9 && ((bits >> (by * 5 + bx)) & 1);
    };
    Colour fringe = blend(paper, ink, 0.45);
    int height = int(std::lround(9 * scale_));
    for (int py = 0; py < height; ++py) {
      // Maps each pixel back to its dot, so fractional scales leave no gaps: at 1.5, pixels 0 and
      // 1 fall in dot 0, pixel 2 in dot 1, and 3 and 4 in dot 2.
      int by = int(py / scale_);
      for (int px = 0; px < advance_; ++px) {
        int bx = int(px / scale_);
        if (on(bx, by)) {
          // The fringe fills the unlit dot to the right of a lit one. After the last column it
          // falls in the spacing that the 7-unit advance leaves beside the 5 dots.
          canvas.put(x + px, y + top_ + py, ink);
        } else if (on(bx - 1, by)) {
          canvas.put(x + px, y + top_ + py, fringe);
        }
      }
    }
  }

  // One line of words in colours from `inks`; returns the glyphs drawn (spaces included).
  int line(Canvas& canvas, int x, int y, int maxWidth, std::uint64_t seed, const std::vector<Colour>& inks,
           Colour paper) const {
    int capacity = std::max(maxWidth / advance_, 1);
    // Between 35 % and just under 100 % of the room, by seed, for a ragged right edge. With room
    // for 40 glyphs and a remainder of 500, 40 * 0.675 gives 27. With room for one glyph this
    // truncates to 0 and nothing is drawn.
    int length = int(capacity * (0.35 + 0.65 * double(mix(seed) % 1000) / 1000.0));
    int column = 0;
    std::uint64_t word = 0;
    while (column < length) {
      // The factor 131 keeps the words of neighbouring seeds apart, as callers number their rows
      // consecutively: seed 100 with word 1 must not equal seed 101 with word 0.
      std::uint64_t w = mix(seed * 131 + word++);
      int wordLength = 2 + int(w % 8);
      // Uses bits above those that chose the length, so colour and length do not go together.
      // `inks` must not be empty, since its size is the divisor.
      Colour ink = inks[(w >> 8) % inks.size()];
      for (int i = 0; i < wordLength && column < length; ++i, ++column) {
        glyph(canvas, x + column * advance_, y, w + std::uint64_t(i) * 7919, ink, paper);
      }
      // Counted after the last word too, so the returned column can be one more than `length`.
      ++column;  // space
    }
    return column;
  }

 private:
  double scale_;
  int advance_;
  int lineHeight_;
  int top_;
};

// A code editor window filling the picture: title bar, toolbar, sidebar with a selected row,
// an editor with line numbers and coloured text, an inspector with a 2-D gradient, a dark log
// pane and a status bar. Per frame: the log pane scrolls smoothly, a line is typed glyph by glyph
// with a blinking cursor, a spinner turns, a progress bar grows and the status-bar clock ticks.
class DesktopScene {
 public:
  // Lays everything out in units of a picture 720 high: at 1080 the scale is 1.5 and s(26) is 39
  // pixels. Width is not scaled; the editor takes what the sidebar and inspector leave. The
  // initialisers depend on the order in which the members are declared.
  DesktopScene(int width, int height)
      : width_(width), height_(height), scale_(height / 720.0), text_(scale_), base_(bytes()) {
    auto s = [this](double v) { return int(std::lround(v * scale_)); };
    Canvas canvas(base_.data(), width_, height_);

    const int titleHeight = s(28), toolbarHeight = s(36), statusHeight = s(24);
    const int sidebarWidth = s(220), inspectorWidth = s(260);
    const int contentTop = titleHeight + toolbarHeight, contentBottom = height_ - statusHeight;
    const std::vector<Colour> dark{{36, 41, 46}};

    canvas.verticalGradient(0, 0, width_, titleHeight, {236, 236, 236}, {214, 214, 214});
    canvas.circle(s(14), s(14), s(6), {255, 95, 86});
    canvas.circle(s(34), s(14), s(6), {255, 189, 46});
    canvas.circle(s(54), s(14), s(6), {39, 201, 63});
    // Starts 13 advances left of the middle, which centres the 26 glyphs. The paper colour is the
    // middle of the bar's gradient, since the fringe needs a single colour.
    for (int i = 0; i < 26; ++i) {
      text_.glyph(canvas, width_ / 2 - 13 * text_.advance() + i * text_.advance(), s(5), 4000 + i, {60, 60, 60},
                  {225, 225, 225});
    }

    canvas.fill(0, titleHeight, width_, toolbarHeight, {246, 246, 246});
    canvas.fill(0, contentTop - 1, width_, 1, {214, 214, 214});
    for (int i = 0; i < 10; ++i) {
      int bx = s(80) + i * s(38), by = titleHeight + s(6);
      canvas.fill(bx, by, s(30), s(24), {200, 200, 200});
      // Leaves a border of one pixel at every scale, as the inset is not scaled.
      canvas.fill(bx + 1, by + 1, s(30) - 2, s(24) - 2, {255, 255, 255});
      text_.glyph(canvas, bx + s(12), by + s(2), 5000 + i, {80, 80, 80}, {255, 255, 255});
    }

    Colour sidebar{236, 239, 243};
    canvas.fill(0, contentTop, sidebarWidth, contentBottom - contentTop, sidebar);
    canvas.fill(sidebarWidth, contentTop, 1, contentBottom - contentTop, {210, 210, 210});
    const std::vector<Colour> palette{{0, 122, 255}, {255, 149, 0}, {52, 199, 89}, {175, 82, 222}, {255, 59, 48}};
    // Stops before a row that would not fit whole above the status bar. At height 720 the content
    // runs from 64 to 696, which gives 23 rows.
    for (int row = 0; contentTop + s(10) + (row + 1) * s(26) < contentBottom; ++row) {
      int y = contentTop + s(10) + row * s(26);
      bool selected = row == 4;
      Colour paper = selected ? Colour{0, 99, 225} : sidebar;
      if (selected) canvas.fill(s(6), y - s(3), sidebarWidth - s(12), s(24), paper);
      canvas.fill(s(14), y + s(2), s(14), s(14), palette[std::size_t(row) % palette.size()]);
      text_.line(canvas, s(36), y, s(160), 100 + std::uint64_t(row),
                 {selected ? Colour{255, 255, 255} : Colour{40, 40, 40}}, paper);
    }

    const int inspectorX = width_ - inspectorWidth;
    Colour inspector{250, 250, 250};
    canvas.fill(inspectorX, contentTop, inspectorWidth, contentBottom - contentTop, inspector);
    canvas.fill(inspectorX, contentTop, 1, contentBottom - contentTop, {210, 210, 210});
    const int swatchX = inspectorX + s(20), swatchY = contentTop + s(20);
    const int swatchWidth = inspectorWidth - s(40), swatchHeight = s(110);
    const std::array<Colour, 4> hues{Colour{255, 0, 0}, Colour{0, 200, 0}, Colour{0, 90, 255}, Colour{255, 0, 200}};
    for (int x = 0; x < swatchWidth; ++x) {
      double t = double(x) / std::max(swatchWidth - 1, 1) * 3;
      // The last column gives t = 3 exactly; without the limit it would be segment 3 and read past
      // the fourth hue. Limited to 2, it blends fully to that hue.
      int segment = std::min(int(t), 2);
      Colour hue = blend(hues[std::size_t(segment)], hues[std::size_t(segment) + 1], t - segment);
      for (int y = 0; y < swatchHeight; ++y) {
        canvas.put(swatchX + x, swatchY + y, blend(hue, {0, 0, 0}, double(y) / swatchHeight));
      }
    }
    int propertyY = swatchY + swatchHeight + s(16);
    // `propertyY` is left below the last row, and the spinner and progress bar are placed from it.
    for (int row = 0; row < 6; ++row, propertyY += text_.lineHeight()) {
      text_.line(canvas, swatchX, propertyY, s(80), 200 + std::uint64_t(row), {{120, 120, 120}}, inspector);
      text_.line(canvas, swatchX + s(100), propertyY, s(110), 300 + std::uint64_t(row), {{30, 30, 30}}, inspector);
    }
    spinnerX_ = swatchX;
    spinnerY_ = propertyY + s(16);
    spinnerSize_ = s(32);
    progressX_ = swatchX + s(48);
    progressY_ = spinnerY_ + s(12);
    progressWidth_ = swatchWidth - s(48);
    progressHeight_ = s(8);
    // Only the empty track belongs to the still picture; render() fills the grown part over it.
    canvas.fill(progressX_, progressY_, progressWidth_, progressHeight_, {225, 225, 225});

    const int editorX = sidebarWidth + 1, editorWidth = inspectorX - editorX;
    const int logHeight = (contentBottom - contentTop) * 32 / 100, logHeaderHeight = s(22);
    const int editorBottom = contentBottom - logHeight;
    const int gutterWidth = s(44);
    Colour paper{255, 255, 255};
    canvas.fill(editorX, contentTop, editorWidth, editorBottom - contentTop, paper);
    canvas.fill(editorX, contentTop, gutterWidth, editorBottom - contentTop, {245, 245, 245});
    const std::vector<Colour> syntax{{36, 41, 46}, {36, 41, 46},  {215, 58, 73},
                                     {0, 92, 197}, {34, 134, 58}, {111, 66, 193}};
    const int typedRow = 9;
    for (int row = 0; contentTop + s(8) + (row + 1) * text_.lineHeight() <= editorBottom; ++row) {
      int y = contentTop + s(8) + row * text_.lineHeight();
      // Draws the digits from the right, lowest first, so numbers of any length line up at the
      // gutter's edge. Codes 900 to 909 stand for the digits here, in the log and in the clock.
      for (int digit = 0, number = row + 1; number > 0; number /= 10, ++digit) {
        text_.glyph(canvas, editorX + gutterWidth - s(10) - (digit + 1) * text_.advance(), y,
                    900 + std::uint64_t(number % 10), {150, 150, 150}, {245, 245, 245});
      }
      int indent = int(mix(700 + std::uint64_t(row)) % 4) * 4 * text_.advance();
      int textX = editorX + gutterWidth + s(8);
      // Only the highlighted background is drawn here; render() adds the glyphs and cursor from
      // the saved position. Two thirds of the room is used: at 1280 x 720 without an indent, 739
      // pixels hold 105 glyphs, so 70 are typed.
      if (row == typedRow) {
        canvas.fill(textX, y, editorWidth - gutterWidth - s(8), text_.lineHeight(), kCurrentLine);
        typeX_ = textX + indent;
        typeY_ = y;
        typeCapacity_ = std::max((editorWidth - gutterWidth - s(16) - indent) / text_.advance() * 2 / 3, 1);
        continue;
      }
      if (mix(800 + std::uint64_t(row)) % 7 == 0) continue;  // blank line
      text_.line(canvas, textX + indent, y, editorWidth - gutterWidth - s(24) - indent, 1000 + std::uint64_t(row),
                 syntax, paper);
    }

    canvas.fill(editorX, editorBottom, editorWidth, logHeaderHeight, {60, 60, 60});
    text_.line(canvas, editorX + s(8), editorBottom + s(2), s(120), 42, {{220, 220, 220}}, {60, 60, 60});
    logX_ = editorX;
    logY_ = editorBottom + logHeaderHeight;
    logWidth_ = editorWidth;
    logHeight_ = contentBottom - logY_;
    // Must follow the log's measurements, as the strip is made exactly `logWidth_` wide. The pane
    // itself stays unpainted in the still picture because every frame copies the strip over it.
    renderLogStrip();

    Colour status{0, 122, 204};
    canvas.fill(0, contentBottom, width_, statusHeight, status);
    text_.line(canvas, s(10), contentBottom + s(3), s(400), 77, {{255, 255, 255}}, status);
    clockX_ = width_ - s(10) - 5 * text_.advance();
    clockY_ = contentBottom + s(3);
    // Whole pixels, at least one a frame, so the text moves without being redrawn or resampled: 1
    // at height 720, 2 at 1080.
    scrollStep_ = std::max(1, int(std::lround(scale_)));
  }

  int width() const { return width_; }
  int height() const { return height_; }

  // Frame `index` into a tightly packed BGRA buffer; the same index always gives the same picture.
  void render(int index, std::uint8_t* out) const {
    // Wipes out whatever an earlier frame left in `out`, which must hold byteCount() bytes, so
    // buffers can be reused and frames rendered in any order.
    std::memcpy(out, base_.data(), base_.size());
    Canvas canvas(out, width_, height_);
    auto s = [this](double v) { return int(std::lround(v * scale_)); };

    // The product is taken in 64 bits so that a long run cannot overflow it. `index` must not be
    // negative, or the offset would point before the strip.
    int offset = int((std::int64_t(index) * scrollStep_) % logStripHeight_);
    std::size_t rowBytes = std::size_t(logWidth_) * 4;
    for (int row = 0; row < logHeight_; ++row) {
      // Wraps from the strip's last row to its first, so the log scrolls without end.
      int source = (offset + row) % logStripHeight_;
      std::memcpy(out + (std::size_t(logY_ + row) * std::size_t(width_) + std::size_t(logX_)) * 4,
                  logStrip_.data() + std::size_t(source) * rowBytes, rowBytes);
    }

    // A line typed at one glyph every three frames; it stays a while, then starts over.
    int typed = std::min((index / 3) % (typeCapacity_ + 20), typeCapacity_);
    // The cycle is `typeCapacity_` + 20 steps of three frames. With a capacity of 70 it lasts 270
    // frames, and the full line stands for the last 60.
    for (int i = 0; i < typed; ++i) {
      std::uint64_t code = mix(5555 + std::uint64_t(i));
      if (code % 6 == 0) continue;  // a space
      text_.glyph(canvas, typeX_ + i * text_.advance(), typeY_, code, {36, 41, 46}, kCurrentLine);
    }
    // Shown for 30 frames and hidden for 30, right after the last typed glyph.
    if ((index / 30) % 2 == 0) canvas.fill(typeX_ + typed * text_.advance(), typeY_ + s(2), s(2), s(15), {0, 0, 0});

    int centre = spinnerSize_ / 2;
    for (int spoke = 0; spoke < 12; ++spoke) {
      double angle = spoke * 2 * std::numbers::pi / 12;
      // Shades run from 0 to 1 around the twelve spokes and shift by one spoke every two frames, a
      // full turn in 24. Shade 0 is the inspector's own background, so that spoke disappears.
      double shade = double((spoke + index / 2) % 12) / 11.0;
      Colour c = blend({250, 250, 250}, {90, 90, 90}, shade);
      for (int r = centre / 2; r < centre; ++r) {
        int x = spinnerX_ + centre + int(std::lround(std::cos(angle) * r));
        int y = spinnerY_ + centre + int(std::lround(std::sin(angle) * r));
        canvas.fill(x - s(1), y - s(1), s(2), s(2), c);
      }
    }
    // Multiplies before dividing, as index / 300 alone would be 0 in whole numbers. A width of 172
    // is 86 at frame 150, and the bar starts over at frame 300.
    canvas.fill(progressX_, progressY_, progressWidth_ * (index % 300) / 300, progressHeight_, {0, 122, 255});

    // Starts at 9:41 and counts 60 frames as a second, so the shown minutes change every 3600
    // frames. At frame 0 the 34860 seconds give 0, 9, 4 and 1; the 10 between them selects a glyph
    // of its own as the separator.
    int seconds = 9 * 3600 + 41 * 60 + index / 60;
    int digits[5] = {seconds / 36000 % 10, seconds / 3600 % 10, 10, seconds / 600 % 6, seconds / 60 % 10};
    for (int i = 0; i < 5; ++i) {
      text_.glyph(canvas, clockX_ + i * text_.advance(), clockY_, 900 + std::uint64_t(digits[i]), {255, 255, 255},
                  {0, 122, 204});
    }
  }

  std::size_t byteCount() const { return base_.size(); }

 private:
  static constexpr Colour kCurrentLine{255, 251, 221};

  std::vector<std::uint8_t> bytes() const { return std::vector<std::uint8_t>(std::size_t(width_) * height_ * 4); }

  // The log's lines, rendered once into a strip taller than the pane that the pane scrolls over.
  void renderLogStrip() {
    constexpr int kLines = 160;
    logStripHeight_ = kLines * text_.lineHeight();
    logStrip_.assign(std::size_t(logWidth_) * std::size_t(logStripHeight_) * 4, 0);
    Canvas canvas(logStrip_.data(), logWidth_, logStripHeight_);
    Colour paper{30, 30, 30};
    // Needed although the strip was just cleared: zeroed pixels have alpha 0, and render() copies
    // the strip's bytes as they are.
    canvas.fill(0, 0, logWidth_, logStripHeight_, paper);
    int margin = int(std::lround(8 * scale_));
    for (int line = 0; line < kLines; ++line) {
      int y = line * text_.lineHeight();
      // On average one line in ten is red, one is yellow and the rest are grey.
      std::uint64_t kind = mix(60000 + std::uint64_t(line)) % 10;
      Colour ink = kind == 0 ? Colour{224, 108, 117} : kind == 1 ? Colour{229, 192, 123} : Colour{204, 204, 204};
      for (int i = 0; i < 8; ++i) {
        text_.glyph(canvas, margin + i * text_.advance(), y, 900 + mix(line * 8 + i) % 10, {128, 128, 128}, paper);
      }
      // Starts nine advances in, past the eight digits and a gap, and gives up the same width so
      // that the right margin stays free.
      text_.line(canvas, margin + 9 * text_.advance(), y, logWidth_ - 2 * margin - 9 * text_.advance(),
                 70000 + std::uint64_t(line), {ink}, paper);
    }
  }

  // Keep this order: `text_` is built from `scale_`, and bytes() reads `width_` and `height_`
  // while `base_` is being initialised.
  int width_;
  int height_;
  double scale_;
  TextPainter text_;
  std::vector<std::uint8_t> base_;
  int typeX_ = 0, typeY_ = 0, typeCapacity_ = 1;
  // The strip height starts at 1 because render() divides by it.
  int logX_ = 0, logY_ = 0, logWidth_ = 0, logHeight_ = 0, logStripHeight_ = 1;
  std::vector<std::uint8_t> logStrip_;
  int spinnerX_ = 0, spinnerY_ = 0, spinnerSize_ = 0;
  int progressX_ = 0, progressY_ = 0, progressWidth_ = 0, progressHeight_ = 0;
  int clockX_ = 0, clockY_ = 0;
  int scrollStep_ = 1;
};

// A tightly packed BGRA picture over a buffer the caller may reuse once nothing holds it.
inline Image packedImage(int width, int height, std::shared_ptr<const std::vector<std::uint8_t>> pixels) {
  return Image::makeBGRA(width, height, std::move(pixels));
}

struct Samples {
  std::vector<double> values;

  void add(double value) { values.push_back(value); }
  // Nearest rank.
  double percentile(double p) const {
    // Not a number rather than 0, so that a missing measurement cannot pass for a fast one.
    if (values.empty()) return NAN;
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    // Of 10 values, p = 95 gives 9.5, rounded up to rank 10, the largest; p = 50 gives rank 5. The
    // result is always a measured value, never an interpolated one. The clamp below turns the rank
    // 0 of p = 0 into the smallest.
    std::size_t rank = std::size_t(std::ceil(p / 100.0 * double(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
  }
};

// `byteCount` counts random bytes, not characters: the text is about a third longer. Ends the
// process when the generator fails, so no caller has to handle predictable text.
inline std::string randomText(std::size_t byteCount) {
  Bytes bytes(byteCount);
  if (RAND_bytes(bytes.data(), int(bytes.size())) != 1) std::abort();
  return base64urlEncode(bytes);
}

// Repeats because a stream socket may deliver fewer bytes than asked for. False on an error or
// when the peer closes early, with `out` then perhaps partly filled; a length of 0 succeeds
// without reading.
inline bool readExact(int fd, std::uint8_t* out, std::size_t length) {
  while (length > 0) {
    ssize_t count = ::recv(fd, out, length, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    out += count;
    length -= std::size_t(count);
  }
  return true;
}

// Returns a connected, blocking socket that the caller must close, or -1. It is closed on exec, so
// child processes do not hold the connection open.
inline int connectLoopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace quillmere::bench
