// The terminal frontend: the engine's windows drawn with ncurses, laid out by layout.h. A
// window is centred on the screen; a window with a parent is drawn over it in a frame and takes
// the input until it closes.
//
// Keys: Tab and Shift-Tab move the focus among TextBoxes, Buttons and check boxes; Enter or
// Space presses a button; a TextBox edits with typing, Backspace, Delete, the arrows, Home, End,
// Page Up and Page Down, and a TextBox taller than one row wraps its text and scrolls; Esc closes
// the window. The terminal is restored when the last window closes, when the agent ends, at
// process exit and on fatal signals.
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstring>
#include <cwchar>
#include <functional>
#include <map>
#include <string>
#include <vector>

#define NCURSES_WIDECHAR 1
#include <ncursesw/curses.h>

#include "platform/osk/frontend.h"
#include "platform/osk/layout.h"
#include "platform/osk/text_input.h"

// Services of the simulated Keld, present only when the frontend runs inside an agent.
namespace keld {
__attribute__((weak)) void SetScreenOwned(bool owned);
__attribute__((weak)) void AtProcessEnd(std::function<void()> hook);
}  // namespace keld

namespace osk {
namespace {

using namespace term;

bool TerminalKnown();  // at the end of the file: term.h's macros would clash with our names

// ---------------------------------------------------------------- restoring the terminal

// What a signal handler needs to put the terminal back without ncurses' help.
struct termios g_saved_termios;
bool g_have_termios = false;
volatile sig_atomic_t g_screen_active = 0;
SCREEN* g_screen = nullptr;
char g_reset_sequence[128];
size_t g_reset_length = 0;

constexpr int kFatalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGFPE, SIGILL};
struct sigaction g_previous[sizeof kFatalSignals / sizeof kFatalSignals[0]];

void RestoreFromSignal(int signal) {
  if (g_screen_active) {
    if (g_have_termios) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
    if (g_reset_length) {
      ssize_t ignored = write(STDOUT_FILENO, g_reset_sequence, g_reset_length);
      (void)ignored;
    }
    g_screen_active = 0;
  }
  for (size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; ++i) {
    if (kFatalSignals[i] == signal) sigaction(signal, &g_previous[i], nullptr);
  }
  raise(signal);
}

void AppendCapability(const char* name) {
  const char* value = tigetstr(const_cast<char*>(name));
  if (!value || value == reinterpret_cast<char*>(-1)) return;
  const size_t n = strlen(value);
  if (g_reset_length + n >= sizeof g_reset_sequence) return;
  memcpy(g_reset_sequence + g_reset_length, value, n);
  g_reset_length += n;
}

void EndScreen() {
  if (!g_screen_active) return;
  endwin();
  g_screen_active = 0;
  if (keld::SetScreenOwned) keld::SetScreenOwned(false);
}

// ---------------------------------------------------------------- the frontend

struct TextState {
  size_t caret = 0;  // in code points
  int top = 0;       // first visual line shown
  size_t left = 0;   // first code point shown in a box of one row
};

struct WindowState {
  size_t focus = 0;  // index into the window's focusable elements
  std::map<const Element*, TextState> text;
  Rect frame;  // where the window was last drawn
};

class TerminalFrontend final : public Frontend {
 public:
  TerminalFrontend() = default;
  ~TerminalFrontend() override { EndScreen(); }

  bool Start(std::string& error) {
    setlocale(LC_CTYPE, "");
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
      error = "standard input and output are not a terminal";
      return false;
    }
    const char* term = getenv("TERM");
    if (!term || !*term) {
      error = "TERM is not set";
      return false;
    }
    if (!TerminalKnown()) {
      error = std::string("the terminal type \"") + term + "\" is not known";
      return false;
    }
    return true;
  }

  void WindowCreated(EngineView& engine, Handle window) override {
    states_[window];
    OpenScreen();
    Draw(engine);
  }

  void WindowDestroyed(EngineView& engine, Handle window) override {
    states_.erase(window);
    if (engine.Windows().size() <= 1) {
      EndScreen();  // the last window goes: give the terminal back at once
    } else {
      Draw(engine, window);
    }
  }

  void ElementChanged(EngineView& engine, Handle window, const Element& element) override {
    if (g_screen_active) Draw(engine);
  }

  void AgentEnded(EngineView& engine) override { EndScreen(); }

  bool WaitForInput(EngineView& engine, Handle window) override {
    OpenScreen();
    int errors = 0;
    for (;;) {
      Draw(engine);
      wint_t key = 0;
      const int kind = get_wch(&key);
      if (kind == ERR) {
        // A closed terminal gives errors forever; give up after a run of them.
        if (++errors > 100) return false;
        continue;
      }
      errors = 0;
      const Handle input = engine.InputWindow();
      if (!input) return false;
      if (kind == KEY_CODE_YES && key == KEY_RESIZE) continue;
      if (HandleKey(engine, input, kind == KEY_CODE_YES, key)) return true;
    }
  }

 private:
  void OpenScreen() {
    if (g_screen_active) return;
    // One screen per process, made when the first window of any session comes; later sessions
    // (oskd serves one after another) take it up again.
    if (!g_screen) {
      g_have_termios = tcgetattr(STDIN_FILENO, &g_saved_termios) == 0;
      // Our handlers go in first, so ncurses keeps its own out and a fatal signal still ends
      // the process by that signal once the terminal is back.
      struct sigaction action {};
      action.sa_handler = RestoreFromSignal;
      sigemptyset(&action.sa_mask);
      for (size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; ++i)
        sigaction(kFatalSignals[i], &action, &g_previous[i]);
      g_screen = newterm(nullptr, stdout, stdin);
      if (!g_screen) return;
      g_reset_length = 0;
      AppendCapability("rmcup");
      AppendCapability("cnorm");
      AppendCapability("sgr0");
      atexit(EndScreen);
      if (keld::AtProcessEnd) keld::AtProcessEnd(EndScreen);
      if (has_colors()) {
        start_color();
        use_default_colors();
      }
    }
    g_screen_active = 1;
    if (keld::SetScreenOwned) keld::SetScreenOwned(true);
    cbreak();
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    set_escdelay(25);
    refresh();
  }

  // ---- drawing

  attr_t Pair(const Colour& fg, const Colour& bg) {
    if (!has_colors()) return A_NORMAL;
    const short f = fg.set ? PaletteIndex(fg, COLORS) : -1,
                b = bg.set ? PaletteIndex(bg, COLORS) : -1;
    const int key = (f + 1) * 512 + (b + 1);
    auto it = pairs_.find(key);
    if (it == pairs_.end()) {
      if (static_cast<int>(pairs_.size()) + 1 >= COLOR_PAIRS) return A_NORMAL;
      const short n = static_cast<short>(pairs_.size() + 1);
      init_pair(n, f, b);
      it = pairs_.emplace(key, n).first;
    }
    return COLOR_PAIR(it->second);
  }

  // Every cell goes through here, clipped to the screen.
  void Put(int y, int x, wchar_t c, attr_t attr) {
    if (y < 0 || x < 0 || y >= LINES || x >= COLS) return;
    wchar_t text[2] = {c, 0};
    cchar_t cell;
    setcchar(&cell, text, attr & ~A_COLOR, static_cast<short>(PAIR_NUMBER(attr)), nullptr);
    mvadd_wch(y, x, &cell);
  }

  // Draws `text` from column x, at most `width` cells; returns the cells used.
  int PutText(int y, int x, const std::u32string& text, size_t from, size_t to, int width,
              attr_t attr) {
    int used = 0;
    for (size_t i = from; i < to; ++i) {
      const int w = CellWidth(text[i]);
      if (used + w > width) break;
      Put(y, x + used, Printable(text[i]), attr);
      if (w == 2) used += 1;  // the second cell belongs to the wide character
      ++used;
    }
    return used;
  }

  // Only the cells on the screen are visited: a window may be far larger than the terminal.
  void Fill(const Rect& r, attr_t attr) {
    const Rect on = Clip(r, {0, 0, LINES, COLS});
    for (int y = on.y; y < on.y + on.h; ++y)
      for (int x = on.x; x < on.x + on.w; ++x) Put(y, x, L' ', attr);
  }

  void DrawElement(const Element& e, const Layout& layout, WindowState& state,
                   const Element* focused, Colour fg, Colour bg) {
    auto it = layout.boxes.find(&e);
    if (it == layout.boxes.end()) return;
    const Rect box = it->second;
    if (e.foreground.set) fg = e.foreground;
    if (e.background.set) bg = e.background;
    // Text with no colour of its own on a background of the markup's is black or white,
    // whichever stands out: the terminal's default may be as light as the background.
    const attr_t normal = Pair(fg.set || !bg.set ? fg : Contrasting(bg), bg);
    if (e.background.set) Fill(box, normal);
    const Cells p = ToCells(e.padding);
    const Rect content{box.y + p.top, box.x + p.left, std::max(box.h - p.top - p.bottom, 0),
                       std::max(box.w - p.left - p.right, 0)};
    const bool has_focus = &e == focused;
    switch (e.kind) {
      case Kind::kText: {
        const std::u32string text = ToCodePoints(e.text);
        const auto lines = Wrap(text, std::max(content.w, 1), true);
        for (int i = 0; i < static_cast<int>(lines.size()) && i < content.h; ++i)
          PutText(content.y + i, content.x, text, lines[static_cast<size_t>(i)].start,
                  lines[static_cast<size_t>(i)].end, content.w, normal);
        break;
      }
      case Kind::kButton: {
        const std::u32string label = U"[ " + ToCodePoints(e.text) + U" ]";
        PutText(content.y, content.x, label, 0, label.size(), content.w,
                has_focus ? (normal | A_REVERSE | A_BOLD) : normal);
        break;
      }
      case Kind::kCheckBox:
      case Kind::kRadioButton: {
        std::u32string mark = e.kind == Kind::kCheckBox
                                  ? (e.check == Check::kChecked         ? U"[x] "
                                     : e.check == Check::kIndeterminate ? U"[-] "
                                                                        : U"[ ] ")
                                  : (e.check == Check::kChecked ? U"(*) " : U"( ) ");
        const std::u32string label = mark + ToCodePoints(e.text);
        PutText(content.y, content.x, label, 0, label.size(), content.w,
                has_focus ? (normal | A_REVERSE) : normal);
        break;
      }
      case Kind::kTextBox:
        DrawTextBox(e, content, state, has_focus);
        break;
      default:
        for (const auto& child : e.children) DrawElement(*child, layout, state, focused, fg, bg);
        break;
    }
  }

  void DrawTextBox(const Element& e, const Rect& r, WindowState& state, bool has_focus) {
    if (r.w <= 0 || r.h <= 0) return;
    if (&e == note_field_) {
      // The note goes beside the field when the screen has room there, else on the status line.
      const std::u32string note = ToCodePoints(FromUtf8(kWideCharacterNote));
      const int x = r.x + r.w + 1;
      if (x >= 0 && x + TextWidth(note) <= COLS && r.y >= 0 && r.y < LINES - 1) {
        PutText(r.y, x, note, 0, note.size(), COLS - x, A_REVERSE);
      } else {
        note_on_status_ = true;
      }
    }
    const attr_t field = has_colors() ? Pair({true, 0, 0, 0}, {true, 255, 255, 255})
                                      : static_cast<attr_t>(A_UNDERLINE);
    Fill(r, field | (r.h == 1 ? A_UNDERLINE : 0));
    const std::u32string text = ToCodePoints(e.text);
    TextState& ts = state.text[&e];
    ts.caret = std::min(ts.caret, text.size());
    if (r.h == 1) {
      // One row: the text does not wrap but scrolls sideways to keep the caret in view.
      const int room = std::max(r.w - 1, 1);
      ts.left = std::min(ts.left, ts.caret);
      int used = 0;
      for (size_t i = ts.left; i < ts.caret; ++i) used += CellWidth(text[i]);
      while (has_focus && used > room && ts.left < ts.caret) used -= CellWidth(text[ts.left++]);
      PutText(r.y, r.x, text, ts.left, text.size(), room, field | A_UNDERLINE);
      if (has_focus) cursor_ = {r.y, r.x + std::min(used, r.w - 1)};
      return;
    }
    const auto lines = Wrap(text, std::max(r.w - 1, 1), true);
    const int line = CaretLine(lines, ts.caret, text.size());
    if (has_focus) {
      if (line < ts.top) ts.top = line;
      if (line >= ts.top + r.h) ts.top = line - r.h + 1;
    }
    ts.top = std::clamp(ts.top, 0, std::max(static_cast<int>(lines.size()) - r.h, 0));
    for (int i = 0; i < r.h && ts.top + i < static_cast<int>(lines.size()); ++i) {
      const Line& l = lines[static_cast<size_t>(ts.top + i)];
      PutText(r.y + i, r.x, text, l.start, l.end, r.w - 1, field | (r.h == 1 ? A_UNDERLINE : 0));
    }
    // A scroll mark in the last column when the text does not fit.
    if (static_cast<int>(lines.size()) > r.h) {
      const int span = std::max(static_cast<int>(lines.size()) - r.h, 1);
      const int mark = r.y + (r.h - 1) * ts.top / span;
      for (int y = std::max(r.y, 0); y < std::min(r.y + r.h, LINES); ++y)
        Put(y, r.x + r.w - 1, y == mark ? L'#' : L'|', field);
    }
    if (has_focus) {
      const Line& l = lines[static_cast<size_t>(line)];
      int col = 0;
      for (size_t i = l.start; i < ts.caret && i < l.end; ++i) col += CellWidth(text[i]);
      cursor_ = {r.y + line - ts.top, r.x + std::min(col, r.w - 1)};
    }
  }

  static int CaretLine(const std::vector<Line>& lines, size_t caret, size_t size) {
    for (size_t i = 0; i < lines.size(); ++i) {
      const Line& l = lines[i];
      if (caret >= l.start &&
          (caret < l.end || (caret == l.end && (l.newline || i + 1 == lines.size()))))
        return static_cast<int>(i);
    }
    return static_cast<int>(lines.size()) - 1;
  }

  static void Focusables(const Element& e, std::vector<const Element*>& out) {
    if (Focusable(e)) out.push_back(&e);
    for (const auto& c : e.children) Focusables(*c, out);
  }

  const Element* Focused(const Window& w, WindowState& state) {
    std::vector<const Element*> list;
    if (w.root) Focusables(*w.root, list);
    if (list.empty()) return nullptr;
    state.focus %= list.size();
    return list[state.focus];
  }

  void Draw(EngineView& engine, Handle skip = 0) {
    if (!g_screen_active) return;
    erase();
    cursor_ = {-1, -1};
    note_on_status_ = false;
    const Handle input = engine.InputWindow();
    std::string status, help = "Tab: next  Esc: close window";
    for (Handle h : engine.Windows()) {
      if (h == skip) continue;
      const Window* w = engine.Find(h);
      if (!w || !w->root) continue;
      WindowState& state = states_[h];
      Layout layout;
      const Size size = layout.Measure(*w->root, COLS - (w->parent ? 2 : 0));
      const int rows = LINES - 1;  // the last row is the status line
      const bool framed = w->parent != 0;
      const int fw = size.w + (framed ? 2 : 0), fh = size.h + (framed ? 2 : 0);
      const int y = std::max((rows - fh) / 2, 0), x = std::max((COLS - fw) / 2, 0);
      state.frame = {y, x, fh, fw};
      if (framed) {
        Fill(state.frame, A_NORMAL);
        for (int i = x; i < std::min(x + fw, COLS); ++i)
          Put(y, i, L'-', A_BOLD), Put(y + fh - 1, i, L'-', A_BOLD);
        for (int i = y; i < std::min(y + fh, LINES); ++i)
          Put(i, x, L'|', A_BOLD), Put(i, x + fw - 1, L'|', A_BOLD);
        Put(y, x, L'+', A_BOLD), Put(y, x + fw - 1, L'+', A_BOLD);
        Put(y + fh - 1, x, L'+', A_BOLD), Put(y + fh - 1, x + fw - 1, L'+', A_BOLD);
      }
      layout.Arrange(*w->root, {y + (framed ? 1 : 0), x + (framed ? 1 : 0), size.h, size.w});
      const Element* focused = h == input ? Focused(*w, state) : nullptr;
      DrawElement(*w->root, layout, state, focused, {}, {});
      if (focused && focused->kind == Kind::kTextBox) {
        help = "Tab: next  arrows, PgUp, PgDn: move and scroll  Esc: close window";
      } else if (focused && focused->kind == Kind::kButton) {
        help = "Tab: next  Enter or Space: press  Esc: close window";
      } else if (focused) {
        help = "Tab: next  Space: check  Esc: close window";
      }
      // Any window cut off says so, the parent of a box too: the first one's size is named.
      if (status.empty() && (fw > COLS || fh > rows)) {
        status = "Too small for the window (" + std::to_string(fw) + "x" + std::to_string(fh) +
                 " > " + std::to_string(COLS) + "x" + std::to_string(rows) + "): showing what fits";
      }
    }
    if (note_on_status_) status = kWideCharacterNote;
    if (status.empty()) status = help;
    const std::u32string line = ToCodePoints(FromUtf8(status));
    PutText(LINES - 1, 0, line, 0, line.size(), COLS, A_REVERSE);
    if (cursor_.first >= 0) {
      curs_set(1);
      move(cursor_.first, cursor_.second);
    } else {
      curs_set(0);
    }
    refresh();
  }

  // ---- input

  // Returns true when the key queued an event for the agent.
  bool HandleKey(EngineView& engine, Handle input, bool function_key, wint_t key) {
    note_field_ = nullptr;
    const Window* w = engine.Find(input);
    if (!w) return false;
    WindowState& state = states_[input];
    std::vector<const Element*> list;
    if (w->root) Focusables(*w->root, list);
    const Element* e = list.empty() ? nullptr : list[state.focus % list.size()];
    auto move_focus = [&](int by) {
      if (!list.empty())
        state.focus =
            (state.focus % list.size() + list.size() + static_cast<size_t>(by)) % list.size();
    };
    if (!function_key && key == 27) return engine.Close(input) == kOk;
    if (!function_key && key == L'\t') return move_focus(1), false;
    if (function_key && key == KEY_BTAB) return move_focus(-1), false;
    if (!e) return false;
    const bool enter =
        (!function_key && (key == L'\r' || key == L'\n')) || (function_key && key == KEY_ENTER);
    switch (e->kind) {
      case Kind::kButton:
        if (enter || (!function_key && key == L' '))
          return !e->id.empty() && engine.Press(input, e->id) == kOk;
        break;
      case Kind::kCheckBox:
      case Kind::kRadioButton:
        if (enter || (!function_key && key == L' ')) {
          const Check next = e->kind == Kind::kRadioButton || e->check != Check::kChecked
                                 ? Check::kChecked
                                 : Check::kUnchecked;
          if (!e->id.empty()) engine.SetCheck(input, e->id, next);
          return false;
        }
        break;
      case Kind::kTextBox:
        EditTextBox(engine, input, *e, state, function_key, key, enter, move_focus);
        return false;
      default:
        break;
    }
    if (function_key && (key == KEY_RIGHT || key == KEY_DOWN)) move_focus(1);
    if (function_key && (key == KEY_LEFT || key == KEY_UP)) move_focus(-1);
    return false;
  }

  void EditTextBox(EngineView& engine, Handle input, const Element& e, WindowState& state,
                   bool function_key, wint_t key, bool enter,
                   const std::function<void(int)>& move_focus) {
    TextState& ts = state.text[&e];
    std::u32string text = ToCodePoints(e.text);
    ts.caret = std::min(ts.caret, text.size());
    // The box's size as it was last drawn, for wrapping and paging.
    Layout layout;
    const Window* w = engine.Find(input);
    const Size size = layout.Measure(*w->root, COLS - (w->parent ? 2 : 0));
    layout.Arrange(*w->root, {0, 0, size.h, size.w});
    const Cells p = ToCells(e.padding);
    const Rect box = layout.boxes[&e];
    const int width = std::max(box.w - p.left - p.right - 1, 1);
    const int rows = std::max(box.h - p.top - p.bottom, 1);
    const bool multiline = rows > 1;
    const auto lines =
        multiline ? Wrap(text, width, true) : std::vector<Line>{{0, text.size(), false}};
    const int line = CaretLine(lines, ts.caret, text.size());
    const size_t column = ts.caret - lines[static_cast<size_t>(line)].start;
    // The end of a line that wraps is the start of the next one: the caret stops before it,
    // so that it stays on the line.
    auto line_end = [&](int target) {
      const Line& l = lines[static_cast<size_t>(target)];
      const bool wraps = !l.newline && static_cast<size_t>(target) + 1 < lines.size();
      return wraps && l.end > l.start ? l.end - 1 : l.end;
    };
    auto to_line = [&](int target) {
      target = std::clamp(target, 0, static_cast<int>(lines.size()) - 1);
      ts.caret = std::min(lines[static_cast<size_t>(target)].start + column, line_end(target));
    };
    bool changed = false;
    if (enter) {
      if (!multiline) return move_focus(1);
      text.insert(ts.caret++, 1, U'\n');
      changed = true;
    } else if (!function_key && (key == 127 || key == 8)) {
      if (ts.caret > 0) text.erase(--ts.caret, 1), changed = true;
    } else if (!function_key) {
      if (key < 0x20) return;
      // Only the 16-bit range: the agents could not read an event that carried more.
      if (!TakesCharacter(static_cast<char32_t>(key))) {
        note_field_ = &e;
        return;
      }
      text.insert(ts.caret++, 1, static_cast<char32_t>(key));
      changed = true;
    } else {
      switch (key) {
        case KEY_BACKSPACE:
          if (ts.caret > 0) text.erase(--ts.caret, 1), changed = true;
          break;
        case KEY_DC:
          if (ts.caret < text.size()) text.erase(ts.caret, 1), changed = true;
          break;
        case KEY_LEFT:
          if (ts.caret > 0) --ts.caret;
          break;
        case KEY_RIGHT:
          if (ts.caret < text.size()) ++ts.caret;
          break;
        case KEY_HOME:
          ts.caret = lines[static_cast<size_t>(line)].start;
          break;
        case KEY_END:
          ts.caret = line_end(line);
          break;
        case KEY_UP:
          if (multiline) to_line(line - 1);
          break;
        case KEY_DOWN:
          if (multiline) to_line(line + 1);
          break;
        case KEY_PPAGE:
          to_line(line - (rows - 1 > 0 ? rows - 1 : 1));
          ts.top = std::max(ts.top - std::max(rows - 1, 1), 0);
          break;
        case KEY_NPAGE:
          to_line(line + (rows - 1 > 0 ? rows - 1 : 1));
          ts.top += std::max(rows - 1, 1);
          break;
        default:
          break;
      }
    }
    if (changed && !e.id.empty()) engine.TypeText(input, e.id, ToUtf16(text));
  }

  std::map<Handle, WindowState> states_;
  std::map<int, short> pairs_;
  std::pair<int, int> cursor_{-1, -1};
  const Element* note_field_ = nullptr;  // the TextBox that refused the last key
  bool note_on_status_ = false;
};

}  // namespace

std::unique_ptr<Frontend> MakeTerminalFrontend(std::string& error) {
  auto frontend = std::make_unique<TerminalFrontend>();
  if (!frontend->Start(error)) return nullptr;
  return frontend;
}

}  // namespace osk

#include <ncursesw/term.h>

namespace osk {
namespace {

// Whether the terminal description of TERM can be loaded; the set-up is dropped again, since
// newterm makes its own when the first window comes.
bool TerminalKnown() {
  if (g_screen) return true;  // an earlier session set the terminal up already
  TERMINAL* const before = cur_term;
  int code = 0;
  if (setupterm(nullptr, STDOUT_FILENO, &code) != OK) return false;
  TERMINAL* const probe = cur_term;
  set_curterm(before);
  del_curterm(probe);
  return true;
}

}  // namespace
}  // namespace osk
