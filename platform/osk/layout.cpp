// Layout of the markup in character cells for the terminal frontend: text measured and wrapped
// in cells, colours mapped to the terminal's palette, element trees sized and placed.
#include "platform/osk/layout.h"

#include <algorithm>
#include <cwchar>

#include "platform/common/utf.h"

namespace osk::term {

int Cols(int px) {
  return (px + kPixelsPerColumn / 2) / kPixelsPerColumn;
}

int Rows(int px) {
  return (px + kPixelsPerRow / 2) / kPixelsPerRow;
}

std::u32string ToCodePoints(std::u16string_view text) {
  return dv::Utf16ToCodePoints(text);
}

std::u16string ToUtf16(std::u32string_view text) {
  return dv::CodePointsToUtf16(text);
}

int CellWidth(char32_t c) {
  if (c < 0x20 || (c >= 0xD800 && c < 0xE000)) return 1;
  const int w = wcwidth(static_cast<wchar_t>(c));
  return w < 1 ? 1 : w;
}

wchar_t Printable(char32_t c) {
  if (c == U'\t') return L' ';  // a tab takes one cell
  if (c < 0x20 || c == 0x7F || (c >= 0xD800 && c < 0xE000)) return L'?';
  return wcwidth(static_cast<wchar_t>(c)) < 0 ? L'?' : static_cast<wchar_t>(c);
}

int TextWidth(const std::u32string& text) {
  int w = 0;
  for (char32_t c : text) w += CellWidth(c);
  return w;
}

std::vector<Line> Wrap(const std::u32string& text, int width, bool words) {
  std::vector<Line> lines;
  width = std::max(width, 1);
  size_t start = 0;
  while (true) {
    size_t i = start;
    int used = 0;
    size_t last_space = std::u32string::npos;
    while (i < text.size() && text[i] != U'\n') {
      const int w = CellWidth(text[i]);
      if (used + w > width && i > start) break;
      if (text[i] == U' ') last_space = i;
      used += w;
      ++i;
    }
    // A word that fills the line exactly: the spaces after it end this line, unseen, so the
    // next line starts with the next word instead of a space (and that word is not cut).
    bool at_space = false;
    while (words && i < text.size() && text[i] == U' ') ++i, at_space = true;
    if (i < text.size() && text[i] == U'\n') {
      lines.push_back({start, i, true});
      start = i + 1;
      continue;
    }
    if (i >= text.size()) {
      lines.push_back({start, i, false});
      break;
    }
    if (words && !at_space && last_space != std::u32string::npos && last_space > start)
      i = last_space + 1;
    lines.push_back({start, i, false});
    start = i;
  }
  return lines;
}

int Distance(Rgb a, Rgb b) {
  return (a.r - b.r) * (a.r - b.r) + (a.g - b.g) * (a.g - b.g) + (a.b - b.b) * (a.b - b.b);
}

Colour Contrasting(const Colour& c) {
  const bool light = 299 * c.r + 587 * c.g + 114 * c.b >= 128000;
  return light ? Colour{true, 0, 0, 0} : Colour{true, 255, 255, 255};
}

short PaletteIndex(const Colour& c, int colours) {
  const Rgb want{c.r, c.g, c.b};
  if (colours >= 256) {
    auto level = [](int v) { return v < 48 ? 0 : v < 115 ? 1 : (v - 35) / 40; };
    static constexpr int kSteps[6] = {0, 95, 135, 175, 215, 255};
    const int r = level(c.r), g = level(c.g), b = level(c.b);
    const Rgb cube{kSteps[r], kSteps[g], kSteps[b]};
    const int grey_step = std::clamp(((c.r + c.g + c.b) / 3 - 8) / 10, 0, 23);
    const int gv = 8 + 10 * grey_step;
    if (Distance({gv, gv, gv}, want) < Distance(cube, want))
      return static_cast<short>(232 + grey_step);
    return static_cast<short>(16 + 36 * r + 6 * g + b);
  }
  static constexpr Rgb kBasic[8] = {{0, 0, 0},   {205, 0, 0},   {0, 205, 0},   {205, 205, 0},
                                    {0, 0, 238}, {205, 0, 205}, {0, 205, 205}, {229, 229, 229}};
  short best = 0;
  for (short i = 1; i < 8; ++i)
    if (Distance(kBasic[i], want) < Distance(kBasic[best], want)) best = i;
  return best;
}

Cells ToCells(const Thickness& t) {
  return {t.left / kPixelsPerColumn, t.top / kPixelsPerRow, t.right / kPixelsPerColumn,
          t.bottom / kPixelsPerRow};
}

bool Focusable(const Element& e) {
  return e.kind == Kind::kTextBox || e.kind == Kind::kButton || e.kind == Kind::kCheckBox ||
         e.kind == Kind::kRadioButton;
}

Rect Clip(Rect r, const Rect& bounds) {
  const int y1 = std::clamp(r.y + r.h, bounds.y, bounds.y + bounds.h);
  const int x1 = std::clamp(r.x + r.w, bounds.x, bounds.x + bounds.w);
  r.y = std::clamp(r.y, bounds.y, bounds.y + bounds.h);
  r.x = std::clamp(r.x, bounds.x, bounds.x + bounds.w);
  r.h = y1 - r.y;
  r.w = x1 - r.x;
  return r;
}

Size Layout::Measure(const Element& e, int avail) const {
  const Cells m = ToCells(e.margin), p = ToCells(e.padding);
  int inner = std::max(avail - m.left - m.right - p.left - p.right, 0);
  if (e.width) inner = std::max(Cols(*e.width) - p.left - p.right, 0);
  const Size content = MeasureContent(e, inner);
  const int w = e.width ? Cols(*e.width) : content.w + p.left + p.right;
  const int h = e.height ? Rows(*e.height) : content.h + p.top + p.bottom;
  return {w + m.left + m.right, h + m.top + m.bottom};
}

void Layout::Arrange(const Element& e, Rect outer) {
  const Cells m = ToCells(e.margin), p = ToCells(e.padding);
  Rect own{outer.y + m.top, outer.x + m.left, std::max(outer.h - m.top - m.bottom, 0),
           std::max(outer.w - m.left - m.right, 0)};
  if (e.width) own.w = std::min(own.w, Cols(*e.width));
  if (e.height) own.h = std::min(own.h, Rows(*e.height));
  boxes[&e] = own;
  const Rect content{own.y + p.top, own.x + p.left, std::max(own.h - p.top - p.bottom, 0),
                     std::max(own.w - p.left - p.right, 0)};
  switch (e.kind) {
    case Kind::kFlowPanel:
    case Kind::kElement:
    case Kind::kBoxedElement: {
      int x = 0, y = 0, row = 0;
      for (const auto& child : e.children) {
        const Size s = Measure(*child, content.w);
        if (x > 0 && x + s.w > content.w) x = 0, y += row, row = 0;
        // A lone child takes the whole width, so its background and docking reach the edges.
        const int w = e.children.size() == 1 ? std::max(s.w, content.w) : s.w;
        Arrange(*child, Clip({content.y + y, content.x + x, s.h, w}, content));
        x += s.w;
        row = std::max(row, s.h);
      }
      break;
    }
    case Kind::kDockPanel: {
      Rect rest = content;
      for (const auto& child : e.children) {
        const Size s = Measure(*child, rest.w);
        Rect r = rest;
        switch (child->dock) {
          case Dock::kBottom:
            r.h = std::min(s.h, rest.h);
            r.y = rest.y + rest.h - r.h;
            rest.h -= r.h;
            break;
          case Dock::kLeft:
            r.w = std::min(s.w, rest.w);
            rest.x += r.w, rest.w -= r.w;
            break;
          case Dock::kRight:
            r.w = std::min(s.w, rest.w);
            r.x = rest.x + rest.w - r.w;
            rest.w -= r.w;
            break;
          case Dock::kFill:
            rest.h = rest.w = 0;
            break;
          default:  // Top, and no Dock
            r.h = std::min(s.h, rest.h);
            rest.y += r.h, rest.h -= r.h;
            break;
        }
        Arrange(*child, r);
      }
      break;
    }
    default:
      break;
  }
}

Size Layout::MeasureContent(const Element& e, int inner) const {
  switch (e.kind) {
    case Kind::kText: {
      const std::u32string text = ToCodePoints(e.text);
      int w = 0;
      const auto lines = Wrap(text, std::max(inner, 1), true);
      for (const Line& l : lines)
        w = std::max(
            w, std::min(TextWidth(text.substr(l.start, l.end - l.start)), std::max(inner, 1)));
      return {w, static_cast<int>(lines.size())};
    }
    case Kind::kButton:
      return {TextWidth(ToCodePoints(e.text)) + 4, 1};
    case Kind::kCheckBox:
    case Kind::kRadioButton:
      return {TextWidth(ToCodePoints(e.text)) + 4, 1};
    case Kind::kTextBox:
      return {kDefaultTextBoxColumns, 1};
    case Kind::kFlowPanel:
    case Kind::kElement:
    case Kind::kBoxedElement: {
      int x = 0, y = 0, row = 0, w = 0;
      for (const auto& child : e.children) {
        const Size s = Measure(*child, inner);
        if (x > 0 && x + s.w > inner) x = 0, y += row, row = 0;
        x += s.w;
        w = std::max(w, x);
        row = std::max(row, s.h);
      }
      return {w, y + row};
    }
    case Kind::kDockPanel: {
      // Edges in order: a top or bottom child adds to the height and must fit the width;
      // left and right children add to the width of what follows.
      int w = 0, h = 0, side_w = 0, side_h = 0;
      int avail = inner;
      for (const auto& child : e.children) {
        const Size s = Measure(*child, avail);
        switch (child->dock) {
          case Dock::kLeft:
          case Dock::kRight:
            side_w += s.w;
            side_h = std::max(side_h, s.h);
            avail = std::max(avail - s.w, 0);
            break;
          case Dock::kFill:
            side_w += s.w;
            side_h = std::max(side_h, s.h);
            break;
          default:
            w = std::max(w, side_w + s.w);
            h += s.h;
            break;
        }
      }
      return {std::max(w, side_w), h + side_h};
    }
    default:
      return {0, 0};
  }
}

}  // namespace osk::term
