// The engine against its own wire: byte-exact replies, refused requests, windows from the
// agents' templates, properties, modal windows and event documents.
#include "platform/osk/engine.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/platform/osk/event_reader.h"
#include "tests/platform/osk/requests.h"
#include "tests/platform/osk/templates.h"

namespace {

using osktest::Bytes;
using osktest::ReplyRecord;
using osktest::Request;

// A frontend whose input is a list of steps, one per wait; no steps left ends the input.
class StepFrontend : public osk::Frontend {
 public:
  std::vector<std::function<void(osk::EngineView&, osk::Handle)>> steps;
  std::vector<osk::Handle> created, destroyed;
  int waits = 0;
  bool ended = false;

  void WindowCreated(osk::EngineView&, osk::Handle w) override { created.push_back(w); }
  void WindowDestroyed(osk::EngineView& e, osk::Handle w) override {
    EXPECT_NE(e.Find(w), nullptr) << "told after the window went";
    destroyed.push_back(w);
  }
  void AgentEnded(osk::EngineView&) override { ended = true; }
  bool WaitForInput(osk::EngineView& e, osk::Handle w) override {
    if (static_cast<size_t>(waits) >= steps.size()) return false;
    steps[static_cast<size_t>(waits++)](e, w);
    return true;
  }
};

std::vector<ReplyRecord> Records(const Bytes& reply) {
  std::vector<ReplyRecord> records;
  std::string error;
  EXPECT_TRUE(osktest::ReadReply(reply, records, error)) << error;
  return records;
}

uint32_t Status(const Bytes& reply) {
  auto r = Records(reply);
  return r.empty() || r.back().null ? 0xFFFFFFFF : r.back().value;
}

Bytes Serve(osk::Engine& engine, const Bytes& request) {
  return engine.Serve(std::span<const uint8_t>(request.data(), request.size()));
}

osk::Handle Create(osk::Engine& engine, const std::u16string& markup, osk::Handle parent = 0) {
  osk::Handle w = 0;
  EXPECT_EQ(engine.CreateWindow(markup, parent, w), osk::kOk) << engine.LastError();
  return w;
}

TEST(OskWire, DestroyOfUnknownWindowIsAnsweredByteForByte) {
  osk::Engine engine(nullptr);
  const Bytes request = {0x00, 0x00, 0x10, 0x12, 0x00, 0x00, 0x00, 0x30, 0x00, 0x00, 0x00, 0x06,
                         0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                         0x00, 0x00, 0x00, 0x16, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01,
                         0x00, 0x00, 0x00, 0x01, 0x7C, 0x00, 0x00, 0x00, 0x11, 0x11, 0x22, 0x22};
  EXPECT_EQ(Request(0x1012).Value(0x7C).Done(), request);
  const Bytes expected = {0x00, 0x00, 0x10, 0x12, 0x00, 0x00, 0x00, 0x30, 0x00, 0x00, 0x00, 0x06,
                          0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x00, 0x00, 0x00, 0x16, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01,
                          0x00, 0x00, 0x00, 0x01, 0x08, 0x00, 0x00, 0xC0, 0x11, 0x11, 0x22, 0x22};
  EXPECT_EQ(Serve(engine, request), expected);
}

TEST(OskWire, CreateWindowAnswersHandleThenStatus) {
  osk::Engine engine(nullptr);
  const Bytes reply =
      Serve(engine, Request(0x1011).Placeholder().String(osktest::kReaderWindow).Value(0).Done());
  const Bytes expected = {
      0x00, 0x00, 0x10, 0x11, 0x00, 0x00, 0x00, 0x46, 0x00, 0x00, 0x00, 0x06,
      0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // header, total 70
      0x00, 0x00, 0x00, 0x16, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01,
      0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x11, 0x11,  // handle 1
      0x00, 0x00, 0x00, 0x16, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01,
      0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x11, 0x11,  // status 0
      0x22, 0x22};
  EXPECT_EQ(reply, expected);
  // A null window pointer gets the null marker back: a window nobody could address is not made.
  const auto r =
      Records(Serve(engine, Request(0x1011).Null().String(osktest::kReaderWindow).Value(0).Done()));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_TRUE(r[0].null);
  EXPECT_EQ(r[1].value, osk::kStatusInvalidParameter);
  EXPECT_EQ(engine.Windows().size(), 1u);
}

TEST(OskWire, StringRepliesCarryTheirNul) {
  osk::Engine engine(nullptr);
  const osk::Handle w = Create(engine, osktest::kReaderWindow);
  EXPECT_EQ(Status(Serve(engine, Request(0x1014)
                                     .Value(w)
                                     .String(u"Entries")
                                     .Null()
                                     .String(u"caf\u00e9 \U0001F600")
                                     .Done())),
            osk::kOk);
  const auto r =
      Records(Serve(engine, Request(0x1015).Value(w).String(u"Entries").String(u"").Done()));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].text, u"caf\u00e9 \U0001F600");
  EXPECT_EQ(r[0].struct_size, 2 * (r[0].text.size() + 1));
  EXPECT_EQ(r[0].buf_size, r[0].struct_size + 18);
  EXPECT_EQ(r[0].count, 1u);
  EXPECT_EQ(r[0].capacity, 1u);
  EXPECT_EQ(r[1].value, osk::kOk);
  // A failed lookup answers the null marker in the value's place.
  const auto missing =
      Records(Serve(engine, Request(0x1015).Value(w).String(u"Nope").Null().Done()));
  ASSERT_EQ(missing.size(), 2u);
  EXPECT_TRUE(missing[0].null);
  EXPECT_EQ(missing[1].value, osk::kStatusNoSuchElement);
}

TEST(OskWire, GetEventAnswersDocumentLengthAndStatus) {
  StepFrontend fe;
  osk::Engine engine(&fe);
  const osk::Handle w = Create(engine, osktest::kReaderWindow);
  fe.steps.push_back(
      [](osk::EngineView& e, osk::Handle w) { EXPECT_EQ(e.Press(w, u"Close"), 0u); });
  auto r = Records(Serve(engine, Request(0x1013).Value(w).Placeholder().Done()));
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].text,
            u"<Event><Action Type=\"Click\" ID=\"Close\"/><State><TextBox ID=\"Entries\"/>"
            u"</State></Event>");
  EXPECT_EQ(r[1].value, r[0].text.size());
  EXPECT_EQ(r[2].value, osk::kOk);
  // No more input: no document, a null length for a null pointer, a failure status.
  r = Records(Serve(engine, Request(0x1013).Value(w).Null().Done()));
  ASSERT_EQ(r.size(), 3u);
  EXPECT_TRUE(r[0].null);
  EXPECT_TRUE(r[1].null);
  EXPECT_EQ(r[2].value, osk::kStatusInputEnded);
}

// Each mutation of a valid request is refused with a reply the client can still read.
TEST(OskWire, MalformedRequestsAreRefusedWithReadableReplies) {
  const Bytes valid = Request(0x1011).Placeholder().String(u"<Text/>").Value(0).Done();
  struct Case {
    const char* name;
    std::function<void(Bytes&)> mutate;
    size_t records;  // in the reply, status included
  };
  const Case cases[] = {
      {"total one too big", [](Bytes& m) { m[7] += 1; }, 2},
      {"total one too small", [](Bytes& m) { m[7] -= 1; }, 2},
      {"byte appended", [](Bytes& m) { m.push_back(0); }, 2},
      {"byte cut", [](Bytes& m) { m.pop_back(); }, 2},
      {"end marker", [](Bytes& m) { m.back() = 0x23; }, 2},
      {"field count", [](Bytes& m) { m[11] = 5; }, 2},
      {"record marker", [](Bytes& m) { m[24 + 20] = 0x12; }, 2},
      {"record size huge", [](Bytes& m) { m[24 + 22] = 0xFF; }, 2},
      {"string record odd", [](Bytes& m) { m[24 + 22 + 3] -= 1; }, 2},
      {"value as null marker",
       [](Bytes& m) { m = Request(0x1011).Placeholder().String(u"<Text/>").Null().Done(); }, 2},
      {"unknown function", [](Bytes& m) { m[3] = 0x16; }, 1},
      {"shorter than a header", [](Bytes& m) { m.resize(20); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    osk::Engine engine(nullptr);
    Bytes m = valid;
    c.mutate(m);
    const auto r = Records(Serve(engine, m));
    ASSERT_EQ(r.size(), c.records);
    EXPECT_EQ(r.back().value, osk::kStatusBadRequest);
    if (c.records == 2) {
      EXPECT_EQ(r[0].value, 0u);  // no handle
    }
    EXPECT_TRUE(engine.Windows().empty());
  }
}

TEST(OskWire, EveryPrefixOfARequestIsRefused) {
  const Bytes valid = Request(0x1014).Value(1).String(u"Entries").Null().String(u"text").Done();
  osk::Engine engine(nullptr);
  for (size_t n = 0; n < valid.size(); ++n) {
    const Bytes prefix(valid.begin(), valid.begin() + static_cast<long>(n));  // exact size for ASan
    EXPECT_EQ(Status(Serve(engine, prefix)), osk::kStatusBadRequest) << n;
  }
}

TEST(OskMarkup, TemplatesOfTheAgentsBuildWindows) {
  osk::Engine engine(nullptr);
  const osk::Window* reader = engine.Find(Create(engine, osktest::kReaderWindow));
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->root->kind, osk::Kind::kFlowPanel);
  EXPECT_EQ(reader->root->padding, (osk::Thickness{4, 4, 4, 4}));
  EXPECT_EQ(reader->root->background, (osk::Colour{true, 0xEC, 0xE9, 0xD8}));
  EXPECT_EQ(reader->root->font_size, "10pt");
  const osk::Element* entries = reader->Find(u"Entries");
  ASSERT_NE(entries, nullptr);
  EXPECT_EQ(entries->kind, osk::Kind::kTextBox);
  EXPECT_EQ(entries->width, 480);
  EXPECT_EQ(entries->height, 300);
  EXPECT_EQ(entries->dock, osk::Dock::kTop);
  EXPECT_EQ(entries->text, u"");
  const osk::Element* title = reader->root->children[0]->children[0]->children[0].get();
  EXPECT_EQ(title->kind, osk::Kind::kText);
  EXPECT_EQ(title->margin, (osk::Thickness{5, 10, 5, 5}));
  EXPECT_EQ(title->text, u"Dravik: for subscribers only");
  EXPECT_EQ(reader->Find(u"Close")->text, u"Close");

  const osk::Window* form = engine.Find(Create(engine, osktest::kCommentForm));
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(form->Find(u"Author")->kind, osk::Kind::kTextBox);
  EXPECT_EQ(form->Find(u"Comment")->height, 120);
  EXPECT_EQ(form->Find(u"Post")->text, u"Post comment");

  const auto& kTypes = osktest::kMessageBoxButtons;
  for (const auto& buttons : kTypes) {
    const osk::Handle box =
        Create(engine, osktest::MessageBox(u"Dravik", u"Enter your name.", buttons), 2);
    const osk::Window* w = engine.Find(box);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->parent, 2u);
    for (const auto& b : buttons) EXPECT_EQ(w->Find(b)->text, b);
    EXPECT_EQ(w->root->children[0]->children[1]->children[0]->text, u"Enter your name.");
    EXPECT_EQ(engine.DestroyWindow(box), osk::kOk);
  }
  // The fixture is the 807-character template once its three two-character marks are in.
  EXPECT_EQ(osktest::MessageBox(u"%s", u"%s", {}).size() + 2, 807u);
}

TEST(OskMarkup, BadMarkupIsRefused) {
  const char16_t* cases[] = {
      u"",
      u"<FlowPanel>",
      u"<FlowPanel></DockPanel>",
      u"<Window/>",
      u"<Text Colour=\"Red\"/>",
      u"<Text Background=\"#12345\"/>",
      u"<Text Background=\"nocolour\"/>",
      u"<Text Margin=\"1,2,3\"/>",
      u"<Text Width=\"-4\"/>",
      u"<Text Dock=\"Middle\"/>",
      u"<FlowPanel>loose text</FlowPanel>",
      u"<Text><Button/></Text>",
      u"<FlowPanel><Button ID=\"A\"/><Button ID=\"A\"/></FlowPanel>",
      u"<TextBox Checked=\"Checked\"/>",
      u"<Text/><Text/>",
      u"<Text ID=\"a&lt;b\"/>",
      u"<Text>\xD800</Text>",
  };
  for (const char16_t* markup : cases) {
    SCOPED_TRACE(osk::ToUtf8(markup));
    osk::Engine engine(nullptr);
    const auto r =
        Records(Serve(engine, Request(0x1011).Placeholder().String(markup).Value(0).Done()));
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].value, 0u);
    EXPECT_EQ(r[1].value, osk::kStatusBadMarkup);
    EXPECT_FALSE(engine.LastError().empty());
  }
}

TEST(OskEngine, PropertiesOfElements) {
  osk::Engine engine(nullptr);
  const osk::Handle w =
      Create(engine,
             u"<FlowPanel><TextBox ID=\"T\"/><CheckBox ID=\"C\">c</CheckBox><Text ID=\"L\">x"
             u"</Text><RadioButton ID=\"R1\" Checked=\"Checked\"/><RadioButton ID=\"R2\"/>"
             u"</FlowPanel>");
  const std::u16string checked = u"Checked", empty;
  std::u16string v;
  EXPECT_EQ(engine.SetProperty(w, u"T", nullptr, u"hello"), osk::kOk);
  EXPECT_EQ(engine.GetProperty(w, u"T", &empty, v), osk::kOk);
  EXPECT_EQ(v, u"hello");
  EXPECT_EQ(engine.SetProperty(w, u"L", &empty, u"label"), osk::kOk);
  EXPECT_EQ(engine.GetProperty(w, u"L", nullptr, v), osk::kOk);
  EXPECT_EQ(v, u"label");
  EXPECT_EQ(engine.GetProperty(w, u"C", &checked, v), osk::kOk);
  EXPECT_EQ(v, u"Unchecked");
  EXPECT_EQ(engine.SetProperty(w, u"C", &checked, u"Indeterminate"), osk::kOk);
  EXPECT_EQ(engine.GetProperty(w, u"C", &checked, v), osk::kOk);
  EXPECT_EQ(v, u"Indeterminate");
  EXPECT_EQ(engine.SetCheck(w, u"R2", osk::Check::kChecked), osk::kOk);
  EXPECT_EQ(engine.GetProperty(w, u"R1", &checked, v), osk::kOk);
  EXPECT_EQ(v, u"Unchecked") << "radio buttons of one panel exclude each other";

  EXPECT_EQ(engine.SetProperty(w, u"C", &checked, u"Yes"), osk::kStatusBadValue);
  EXPECT_EQ(engine.GetProperty(w, u"T", &checked, v), osk::kStatusNoSuchProperty);
  EXPECT_EQ(engine.SetProperty(w, u"Missing", nullptr, u""), osk::kStatusNoSuchElement);
  EXPECT_EQ(engine.SetProperty(w, u"", nullptr, u""), osk::kStatusInvalidParameter);
  EXPECT_EQ(engine.GetProperty(w + 7, u"T", nullptr, v), osk::kStatusNoSuchWindow);
  EXPECT_EQ(engine.SetWindowFlag(w, 0), osk::kOk);
  EXPECT_FALSE(engine.Find(w)->flag);
}

TEST(OskEngine, ChildWindowsAreModalOverTheirParent) {
  StepFrontend fe;
  {
    osk::Engine engine(&fe);
    const osk::Handle form = Create(engine, osktest::kCommentForm);
    const osk::Handle box = Create(engine, osktest::MessageBox(u"Dravik", u"m", {u"Ok"}), form);
    osk::Handle none = 99;
    EXPECT_EQ(engine.CreateWindow(osktest::kReaderWindow, 77, none), osk::kStatusNoSuchWindow);
    EXPECT_EQ(none, 0u);
    EXPECT_EQ(engine.InputWindow(), box);
    EXPECT_EQ(engine.Press(form, u"Post"), osk::kStatusWindowBlocked);
    EXPECT_EQ(engine.TypeText(form, u"Author", u"x"), osk::kStatusWindowBlocked);
    EXPECT_EQ(engine.Press(box, u"Ok"), osk::kOk);
    // Destroying the parent takes the child with it, child first.
    EXPECT_EQ(engine.DestroyWindow(form), osk::kOk);
    EXPECT_EQ(fe.destroyed, (std::vector<osk::Handle>{box, form}));
    EXPECT_TRUE(engine.Windows().empty());
    EXPECT_EQ(engine.DestroyWindow(form), osk::kStatusNoSuchWindow);
    Create(engine, osktest::kReaderWindow);
  }
  EXPECT_EQ(fe.destroyed.size(), 3u) << "windows left open go with the engine";
  EXPECT_TRUE(fe.ended);
}

// Awkward text typed by the user comes back through the event document unchanged.
TEST(OskEvents, TextRoundTripsThroughTheEventDocument) {
  const std::u16string kLong = [] {
    std::u16string s;
    for (int i = 0; i < 2000; ++i) s.push_back(static_cast<char16_t>(u'a' + i % 26));
    return s;
  }();
  const std::u16string cases[] = {
      u"<script>&amp;</script>",
      u"\"double\" and 'single' quotes",
      u"caf\u00e9 \u20ac \u4e2d\u6587 \U0001F600",
      u"  leading and trailing  ",
      u"tabs\tand\nnew\r\nlines",
      u"]]> <!-- --> <?pi?> &#65;",
      u"controls \x01\x1F and \xFFFE \xFFFF",
      u"lone \xD800 and \xDC00 surrogates",
      kLong,
      u"",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(osk::ToUtf8(text.substr(0, 40)));
    StepFrontend fe;
    osk::Engine engine(&fe);
    const osk::Handle w = Create(engine, osktest::kCommentForm);
    fe.steps.push_back([&](osk::EngineView& e, osk::Handle w) {
      EXPECT_EQ(e.TypeText(w, u"Author", u"Ada"), 0u);
      EXPECT_EQ(e.TypeText(w, u"Comment", text), 0u);
      EXPECT_EQ(e.Press(w, u"Post"), 0u);
    });
    std::u16string doc;
    ASSERT_EQ(engine.GetEvent(w, doc), osk::kOk);
    osktest::Event ev;
    std::string error;
    ASSERT_TRUE(osktest::ReadEvent(doc, ev, error)) << error << ": " << osk::ToUtf8(doc);
    EXPECT_EQ(ev.type, u"Click");
    EXPECT_EQ(ev.id, u"Post");
    ASSERT_EQ(ev.state.size(), 2u);
    EXPECT_EQ(ev.state[0].kind, u"TextBox");
    EXPECT_EQ(ev.state[0].id, u"Author");
    EXPECT_EQ(ev.state[0].value, u"Ada");
    EXPECT_EQ(ev.state[1].id, u"Comment");
    EXPECT_EQ(ev.state[1].value, text);
  }
}

TEST(OskEvents, StateListsEveryInputElementInDocumentOrder) {
  StepFrontend fe;
  osk::Engine engine(&fe);
  const osk::Handle w =
      Create(engine,
             u"<DockPanel><CheckBox ID=\"C\" Checked=\"Indeterminate\">c</CheckBox>"
             u"<FlowPanel><TextBox ID=\"A\">start</TextBox><RadioButton ID=\"R\"/>"
             u"</FlowPanel><Button ID=\"Try Again\">Try Again</Button></DockPanel>");
  fe.steps.push_back([](osk::EngineView& e, osk::Handle w) {
    EXPECT_EQ(e.Press(w, u"Try Again"), 0u);
    EXPECT_EQ(e.Close(w), 0u);
  });
  std::u16string doc;
  ASSERT_EQ(engine.GetEvent(w, doc), osk::kOk);
  EXPECT_EQ(doc,
            u"<Event><Action Type=\"Click\" ID=\"Try Again\"/><State>"
            u"<CheckBox ID=\"C\" Checked=\"Indeterminate\"/><TextBox ID=\"A\">start</TextBox>"
            u"<RadioButton ID=\"R\" Checked=\"Unchecked\"/></State></Event>");
  // Events queue in order; closing without a button is a Click on "Close".
  ASSERT_EQ(engine.GetEvent(w, doc), osk::kOk);
  EXPECT_NE(doc.find(u"ID=\"Close\""), std::u16string::npos);
  EXPECT_EQ(engine.GetEvent(w, doc), osk::kStatusInputEnded);
  EXPECT_TRUE(doc.empty());
  EXPECT_EQ(engine.GetEvent(w + 1, doc), osk::kStatusNoSuchWindow);
}

}  // namespace
