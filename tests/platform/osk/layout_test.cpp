// Layout of the markup in cells for the terminal frontend: pixel sizes, margins and padding,
// docking, flowing, wrapping and the palette.
#include "platform/osk/layout.h"

#include <gtest/gtest.h>

#include "platform/osk/engine.h"
#include "tests/platform/osk/templates.h"

namespace {

using namespace osk::term;

std::unique_ptr<osk::Element> Markup(const std::u16string& text) {
  std::string error;
  auto root = osk::ParseMarkup(text, error);
  EXPECT_TRUE(root) << error;
  return root;
}

const osk::Element* ById(const osk::Element& e, const std::u16string& id) {
  if (e.id == id) return &e;
  for (const auto& c : e.children)
    if (const osk::Element* found = ById(*c, id)) return found;
  return nullptr;
}

struct Box {
  int y, x, h, w;
  bool operator==(const Box&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Box& b) {
  return o << "{y " << b.y << ", x " << b.x << ", h " << b.h << ", w " << b.w << "}";
}

Box Placed(const Layout& layout, const osk::Element& root, const std::u16string& id) {
  const Rect r = layout.boxes.at(ById(root, id));
  return {r.y, r.x, r.h, r.w};
}

TEST(OskLayout, PixelsMapToCellsByAFixedRatio) {
  const struct {
    int px, cols, rows;
  } cases[] = {{0, 0, 0},    {3, 0, 0},     {4, 1, 0},    {8, 1, 1},
               {120, 15, 8}, {300, 38, 19}, {400, 50, 25}};
  for (const auto& c : cases) {
    EXPECT_EQ(Cols(c.px), c.cols) << c.px;
    EXPECT_EQ(Rows(c.px), c.rows) << c.px;
  }
  // Margins and padding round down; one, two and four values.
  const struct {
    osk::Thickness t;
    int left, top, right, bottom;
  } thick[] = {{{10, 10, 10, 10}, 1, 0, 1, 0},
               {{16, 32, 16, 32}, 2, 2, 2, 2},
               {{8, 16, 24, 48}, 1, 1, 3, 3}};
  for (const auto& c : thick) {
    const Cells cells = ToCells(c.t);
    EXPECT_EQ(cells.left, c.left);
    EXPECT_EQ(cells.top, c.top);
    EXPECT_EQ(cells.right, c.right);
    EXPECT_EQ(cells.bottom, c.bottom);
  }
}

TEST(OskLayout, DockPanelGivesTheEdgesInOrderAndTheRestToFill) {
  auto root = Markup(
      u"<DockPanel Padding=\"8,16\">"
      u"<Text ID=\"T\" Dock=\"Top\">top</Text>"
      u"<Text ID=\"B\" Dock=\"Bottom\" Height=\"32\">bottom</Text>"
      u"<Button ID=\"L\" Dock=\"Left\">L</Button>"
      u"<BoxedElement ID=\"R\" Dock=\"Right\" Width=\"80\"/>"
      u"<TextBox ID=\"F\" Dock=\"Fill\"/>"
      u"</DockPanel>");
  Layout layout;
  layout.Arrange(*root, {0, 0, 20, 40});
  // The padding takes a column at each side and a row at top and bottom.
  EXPECT_EQ(Placed(layout, *root, u"T"), (Box{1, 1, 1, 38}));
  EXPECT_EQ(Placed(layout, *root, u"B"), (Box{17, 1, 2, 38}));
  EXPECT_EQ(Placed(layout, *root, u"L"), (Box{2, 1, 15, 5}));
  EXPECT_EQ(Placed(layout, *root, u"R"), (Box{2, 29, 15, 10}));
  EXPECT_EQ(Placed(layout, *root, u"F"), (Box{2, 6, 15, 23}));
}

TEST(OskLayout, FlowPanelWrapsItsChildrenOntoRows) {
  auto root = Markup(
      u"<FlowPanel><Button ID=\"A\">123456</Button><Button ID=\"B\">123456</Button>"
      u"<Button ID=\"C\" Margin=\"16\">12</Button></FlowPanel>");
  Layout layout;
  const Size size = layout.Measure(*root, 25);
  EXPECT_EQ(size.w, 20);
  EXPECT_EQ(size.h, 4);  // A and B on a row, then C with a margin of one cell all round
  layout.Arrange(*root, {0, 0, size.h, 25});
  EXPECT_EQ(Placed(layout, *root, u"A"), (Box{0, 0, 1, 10}));
  EXPECT_EQ(Placed(layout, *root, u"B"), (Box{0, 10, 1, 10}));
  EXPECT_EQ(Placed(layout, *root, u"C"), (Box{2, 2, 1, 6}));
  // Wide enough, everything stands on one row.
  EXPECT_EQ(layout.Measure(*root, 80).h, 3);
}

// A child's Width or Height beyond its parent's room is cut at the parent's edge.
TEST(OskLayout, ChildrenStayInsideTheirParent) {
  auto root = Markup(
      u"<FlowPanel ID=\"P\" Width=\"80\" Height=\"32\"><Text ID=\"W\" Width=\"800\">wide</Text>"
      u"<Text ID=\"H\" Height=\"800\">tall</Text></FlowPanel>");
  Layout layout;
  const Size size = layout.Measure(*root, 200);
  EXPECT_EQ(size.w, 10);
  EXPECT_EQ(size.h, 2);
  layout.Arrange(*root, {0, 0, size.h, size.w});
  EXPECT_EQ(Placed(layout, *root, u"W"), (Box{0, 0, 1, 10}));
  EXPECT_EQ(Placed(layout, *root, u"H"), (Box{1, 0, 1, 4}));
}

TEST(OskLayout, TemplatesFitAStandardTerminal) {
  auto reader = Markup(osktest::kReaderWindow);
  Layout layout;
  const Size size = layout.Measure(*reader, 80);
  EXPECT_LE(size.w, 80);
  EXPECT_LE(size.h, 23);
  layout.Arrange(*reader, {0, 0, size.h, size.w});
  const Box entries = Placed(layout, *reader, u"Entries");
  EXPECT_EQ(entries.w, 60);  // Width 480
  EXPECT_EQ(entries.h, 19);  // Height 300
  EXPECT_GT(Placed(layout, *reader, u"Close").y, entries.y + entries.h - 1);

  auto box = Markup(osktest::MessageBox(u"Dravik", u"Enter your name.", {u"Yes", u"No"}));
  const Size bs = layout.Measure(*box, 78);
  layout.Arrange(*box, {0, 0, bs.h, bs.w});
  const Box yes = Placed(layout, *box, u"Yes"), no = Placed(layout, *box, u"No");
  EXPECT_EQ(yes.y, no.y) << "the buttons stand in one row";
  EXPECT_EQ(yes.x + yes.w, no.x);
}

TEST(OskLayout, WrapBreaksAtSpacesOrAtAnyCharacter) {
  const std::u32string text = U"the quick brown fox\njumps";
  auto lines = Wrap(text, 10, true);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(text.substr(lines[0].start, lines[0].end - lines[0].start), U"the quick ");
  EXPECT_EQ(text.substr(lines[1].start, lines[1].end - lines[1].start), U"brown fox");
  EXPECT_TRUE(lines[1].newline);
  lines = Wrap(text, 10, false);
  EXPECT_EQ(text.substr(lines[0].start, lines[0].end - lines[0].start), U"the quick ");
  EXPECT_EQ(text.substr(lines[1].start, lines[1].end - lines[1].start), U"brown fox");
  // Wide characters take two cells; an empty text is one empty line.
  setlocale(LC_CTYPE, "C.UTF-8");
  EXPECT_EQ(Wrap(U"\u4e2d\u6587\u4e2d", 4, false).size(), 2u);
  EXPECT_EQ(Wrap(U"", 4, false).size(), 1u);
  // A pair is one code point; a lone surrogate comes back as U+FFFD.
  EXPECT_EQ(ToUtf16(ToCodePoints(u"a\U0001F600\xD800")), u"a\U0001F600\uFFFD");
}

TEST(OskLayout, ColoursMapToThePalette) {
  const struct {
    osk::Colour c;
    int colours;
    short index;
  } cases[] = {
      {{true, 0xEC, 0xE9, 0xD8}, 256, 254},  // the windows' beige: a light grey
      {{true, 255, 255, 255}, 256, 231},
      {{true, 0, 0, 0}, 256, 16},
      {{true, 0xFF, 0xFF, 0xEE}, 256, 231},  // nearer white than any other entry
      {{true, 255, 0, 0}, 256, 196},
      {{true, 255, 0, 0}, 8, 1},
      {{true, 0, 0, 255}, 8, 4},
      {{true, 0xEC, 0xE9, 0xD8}, 8, 7},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PaletteIndex(c.c, c.colours), c.index)
        << static_cast<int>(c.c.r) << "," << static_cast<int>(c.c.g) << ","
        << static_cast<int>(c.c.b) << " in " << c.colours;
}

}  // namespace
