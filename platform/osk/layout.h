// Layout of the markup in character cells, for the terminal frontend; kept apart from ncurses
// so that it can be tested on its own.
//
// Markup sizes are pixels, mapped by a fixed ratio of 8 pixels per column and 16 per row. Each
// element is measured against the width it may use (Width and Height fix its size; Margin lies
// outside it, Padding inside), then arranged: a DockPanel gives its children the edges in order
// (an element without Dock takes the top) and the rest to Fill; a FlowPanel, an Element and a
// BoxedElement put their children side by side and wrap them onto new rows (a lone child takes
// the whole width). Text wraps at spaces where it can, and at any character in a word longer
// than the line.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/osk/frontend.h"

namespace osk::term {

inline constexpr int kPixelsPerColumn = 8;
inline constexpr int kPixelsPerRow = 16;
inline constexpr int kDefaultTextBoxColumns = 20;

// Sizes round to the nearest cell; margins and padding round down, so the few pixels that
// separate elements do not push a label a whole row away from its field.
int Cols(int px);
int Rows(int px);

// ---------------------------------------------------------------- text

// Code points of a text and back, by the platform's converter: a lone surrogate, or a code
// point that is not a scalar value, becomes U+FFFD.
std::u32string ToCodePoints(std::u16string_view text);
std::u16string ToUtf16(std::u32string_view text);

// Cells a code point takes; what cannot be shown takes one cell and is drawn as '?', a tab
// as a space.
int CellWidth(char32_t c);

wchar_t Printable(char32_t c);
int TextWidth(const std::u32string& text);

// A visual line of a wrapped text: code points [start, end), and whether a line feed ends it.
struct Line {
  size_t start = 0, end = 0;
  bool newline = false;
};

// Wraps at `width` cells; `words` breaks after spaces where it can, otherwise at any
// character.
std::vector<Line> Wrap(const std::u32string& text, int width, bool words);

// ---------------------------------------------------------------- colours

struct Rgb {
  int r, g, b;
};

int Distance(Rgb a, Rgb b);

// Black on a light colour, white on a dark one.
Colour Contrasting(const Colour& c);

// The palette entry nearest to a colour: the 6x6x6 cube and the grey ramp of a 256-colour
// terminal, or the eight basic colours.
short PaletteIndex(const Colour& c, int colours);

// ---------------------------------------------------------------- layout

struct Rect {
  int y = 0, x = 0, h = 0, w = 0;
};

struct Size {
  int w = 0, h = 0;
};

struct Cells {
  int left, top, right, bottom;
};

Cells ToCells(const Thickness& t);
bool Focusable(const Element& e);

// The part of `r` inside `bounds`: a child never reaches out of its parent, so a Width that
// is larger than the room is cut rather than drawn over its neighbours.
Rect Clip(Rect r, const Rect& bounds);

// Sizes and places an element tree in cells: Measure first, then Arrange from the root.
class Layout {
 public:
  // The element's own area (inside its margin), by element.
  std::map<const Element*, Rect> boxes;

  // The size `e` takes, margin included, when it may use `avail` columns.
  Size Measure(const Element& e, int avail) const;
  // Places `e` in `outer` (its margin included).
  void Arrange(const Element& e, Rect outer);

 private:
  Size MeasureContent(const Element& e, int inner) const;
};

}  // namespace osk::term
