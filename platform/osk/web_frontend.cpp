// The web frontend: states of the windows for the page, and the page's actions played on the
// engine.
#include "platform/osk/web_frontend.h"

#include <atomic>
#include <cstdio>
#include <functional>

#include "platform/osk/layout.h"
#include "platform/osk/text_input.h"

// A service of the simulated Keld, present only when the frontend runs inside an agent.
namespace keld {
__attribute__((weak)) void AtProcessEnd(std::function<void()> hook);
}  // namespace keld

namespace osk {
namespace {

// The Keld's registrar when this code is linked into an agent; in the web module, the one the
// engine hands over (UseProcessEnd), since the module cannot see the program's symbols.
std::atomic<ProcessEndRegistrar> g_at_process_end{keld::AtProcessEnd};

// Columns the engine's layout may use for a window: wide enough that nothing wraps for want
// of room, as on a page wider than the window.
constexpr int kLayoutColumns = 1000;

void Json(std::string& out, std::u16string_view text) {
  out.push_back('"');
  static const char kHex[] = "0123456789abcdef";
  for (char16_t c : text) {
    if (c == u'"' || c == u'\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7F && c != u'<' && c != u'>' && c != u'&') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 15]);
    }
  }
  out.push_back('"');
}

void Json(std::string& out, std::string_view utf8) {
  Json(out, FromUtf8(utf8));
}

void Thick(std::string& out, const char* name, const Thickness& t) {
  if (t == Thickness{}) return;
  out += std::string(",\"") + name + "\":[" + std::to_string(t.left) + "," + std::to_string(t.top) +
         "," + std::to_string(t.right) + "," + std::to_string(t.bottom) + "]";
}

void Colour(std::string& out, const char* name, const osk::Colour& c) {
  if (!c.set) return;
  char text[8];
  snprintf(text, sizeof text, "#%02X%02X%02X", c.r, c.g, c.b);
  out += std::string(",\"") + name + "\":\"" + text + "\"";
}

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kFlowPanel:
      return "FlowPanel";
    case Kind::kDockPanel:
      return "DockPanel";
    case Kind::kText:
      return "Text";
    case Kind::kTextBox:
      return "TextBox";
    case Kind::kButton:
      return "Button";
    case Kind::kElement:
      return "Element";
    case Kind::kBoxedElement:
      return "BoxedElement";
    case Kind::kCheckBox:
      return "CheckBox";
    case Kind::kRadioButton:
      return "RadioButton";
  }
  return "Element";
}

const char* DockName(Dock d) {
  switch (d) {
    case Dock::kTop:
      return "Top";
    case Dock::kBottom:
      return "Bottom";
    case Dock::kLeft:
      return "Left";
    case Dock::kRight:
      return "Right";
    case Dock::kFill:
      return "Fill";
    default:
      return nullptr;
  }
}

void ElementJson(std::string& out, const Element& e, const std::string& path,
                 const term::Layout& layout) {
  out += "{\"k\":\"";
  out += KindName(e.kind);
  out += "\",\"p\":\"" + path + "\"";
  if (!e.id.empty()) out += ",\"id\":", Json(out, e.id);
  if (e.HasText()) out += ",\"t\":", Json(out, e.text);
  if (e.kind == Kind::kCheckBox || e.kind == Kind::kRadioButton) {
    out += e.check == Check::kChecked     ? ",\"c\":\"Checked\""
           : e.check == Check::kUnchecked ? ",\"c\":\"Unchecked\""
                                          : ",\"c\":\"Indeterminate\"";
  }
  Thick(out, "m", e.margin);
  Thick(out, "pd", e.padding);
  if (const char* d = DockName(e.dock)) out += std::string(",\"d\":\"") + d + "\"";
  if (e.width) out += ",\"w\":" + std::to_string(*e.width);
  if (e.height) out += ",\"ht\":" + std::to_string(*e.height);
  Colour(out, "bg", e.background);
  Colour(out, "fg", e.foreground);
  if (!e.font_family.empty()) out += ",\"ff\":", Json(out, e.font_family);
  if (!e.font_size.empty()) out += ",\"fs\":", Json(out, e.font_size);
  auto box = layout.boxes.find(&e);
  if (box != layout.boxes.end()) {
    const term::Rect& r = box->second;
    out += ",\"cell\":[" + std::to_string(r.y) + "," + std::to_string(r.x) + "," +
           std::to_string(r.h) + "," + std::to_string(r.w) + "]";
    if (e.kind == Kind::kTextBox) {
      const term::Cells p = term::ToCells(e.padding);
      if (r.h - p.top - p.bottom > 1) out += ",\"ml\":true";
    }
  }
  if (!e.children.empty()) {
    out += ",\"ch\":[";
    for (size_t i = 0; i < e.children.size(); ++i) {
      if (i) out.push_back(',');
      ElementJson(out, *e.children[i], path + "." + std::to_string(i), layout);
    }
    out.push_back(']');
  }
  out.push_back('}');
}

class WebFrontend final : public Frontend {
 public:
  explicit WebFrontend(std::shared_ptr<WebServer> server)
      : server_(std::move(server)), gen_(server_->Attach()) {
    // Inside an agent the process ends through the exit service: the page gets the last
    // state and a clean end of its channel first, instead of a cut connection.
    if (const ProcessEndRegistrar at_end = g_at_process_end.load()) {
      std::weak_ptr<WebServer> weak = server_;
      at_end([weak] {
        if (auto server = weak.lock()) {
          server->Stop();
          server->Drain(std::chrono::milliseconds(500));
        }
      });
    }
  }

  void WindowCreated(EngineView& engine, Handle) override { Publish(engine); }
  void WindowDestroyed(EngineView& engine, Handle window) override { Publish(engine, window); }
  void ElementChanged(EngineView& engine, Handle, const Element&) override { Publish(engine); }
  void AgentEnded(EngineView& engine) override {
    if (!shown_) return;  // never had the page: another agent's windows may be on it
    ended_ = true;
    Publish(engine);
    server_->Drain(std::chrono::milliseconds(500));
  }

  bool WaitForInput(EngineView& engine, Handle window) override {
    Publish(engine);
    for (;;) {
      std::optional<WebAction> action = server_->NextAction(gen_);
      if (!action) return false;
      const bool queued = Apply(engine, *action);
      ack_ = action->seq;
      Publish(engine);
      if (queued) return true;
    }
  }

 private:
  // Plays one action; true when it queued an event for the agent.
  bool Apply(EngineView& engine, const WebAction& a) {
    switch (a.op) {
      case WebAction::Op::kType: {
        std::u16string text = a.text;
        DropWideCharacters(text);  // the page keeps them out; a page that did not is no reason
                                   // to hand the agent a document it must refuse
        engine.TypeText(a.window, a.id, text);
        return false;
      }
      case WebAction::Op::kCheck:
        engine.SetCheck(a.window, a.id, a.check);
        return false;
      case WebAction::Op::kPress:
        return engine.Press(a.window, a.id) == kOk;
      case WebAction::Op::kClose:
        return engine.Close(a.window) == kOk;
    }
    return false;
  }

  void Publish(EngineView& engine, Handle skip = 0) {
    shown_ = true;
    server_->Publish(WebState(engine, gen_, ack_, ended_, skip));
  }

  std::shared_ptr<WebServer> server_;
  uint64_t gen_;
  uint64_t ack_ = 0;
  bool shown_ = false, ended_ = false;
};

}  // namespace

namespace {

// The window that takes input once `skip` (being destroyed, its children gone) has gone.
Handle InputWindow(const EngineView& engine, Handle skip) {
  if (!skip) return engine.InputWindow();
  const std::vector<Handle> order = engine.Windows();
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const Window* w = engine.Find(*it);
    if (*it == skip || !w) continue;
    bool blocked = false;
    for (Handle c : w->children) blocked = blocked || c != skip;
    if (!blocked) return *it;
  }
  return 0;
}

}  // namespace

std::string WebState(const EngineView& engine, uint64_t gen, uint64_t ack, bool ended,
                     Handle skip) {
  std::string out = "{\"gen\":" + std::to_string(gen) + ",\"ack\":" + std::to_string(ack) +
                    ",\"ended\":" + (ended ? "true" : "false") +
                    ",\"input\":" + std::to_string(ended ? 0 : InputWindow(engine, skip)) +
                    ",\"windows\":[";
  bool first = true;
  if (!ended) {
    for (Handle h : engine.Windows()) {
      const Window* w = engine.Find(h);
      if (h == skip || !w || !w->root) continue;
      if (!first) out.push_back(',');
      first = false;
      term::Layout layout;
      const term::Size size = layout.Measure(*w->root, kLayoutColumns);
      layout.Arrange(*w->root, {0, 0, size.h, size.w});
      out +=
          "{\"h\":" + std::to_string(h) + ",\"parent\":" + std::to_string(w->parent) + ",\"root\":";
      ElementJson(out, *w->root, "0", layout);
      out.push_back('}');
    }
  }
  out += "]}";
  return out;
}

void UseProcessEnd(ProcessEndRegistrar registrar) {
  g_at_process_end = registrar;
}

std::unique_ptr<Frontend> MakeWebFrontend(std::shared_ptr<WebServer> server) {
  return std::make_unique<WebFrontend>(std::move(server));
}

}  // namespace osk
