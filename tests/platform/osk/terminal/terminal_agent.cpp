// A stand-in agent for the terminal tests: it drives the engine with the terminal frontend as
// the reader and the comment agent drive theirs, and writes what it got to a result file.
//
//   osk_terminal_agent reader RESULT   the reader's window with 8,191 characters of entries
//   osk_terminal_agent comment RESULT  the comment form; Post shows a message box
//   osk_terminal_agent box TYPE RESULT a message box of TYPE (0 to 6) over the comment form
//
// Its process id goes to RESULT.pid, so a test can signal exactly this process.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/osk/engine.h"
#include "platform/osk/session.h"
#include "tests/platform/osk/templates.h"

namespace {

std::ofstream g_result;

void Note(const std::string& line) {
  g_result << line << std::endl;
}

std::u16string ClickId(const std::u16string& doc) {
  const size_t at = doc.find(u"ID=\"") + 4;
  return doc.substr(at, doc.find(u'"', at) - at);
}

const auto& kButtons = osktest::kMessageBoxButtons;

// Shows a box over `parent` and returns the ID of the event that ended it.
std::u16string Box(osk::Engine& engine, osk::Handle parent, const std::u16string& message,
                   int type) {
  osk::Handle box = 0;
  if (engine.CreateWindow(osktest::MessageBox(u"Dravik", message, kButtons[type]), parent, box))
    return u"";
  std::u16string doc;
  const uint32_t status = engine.GetEvent(box, doc);
  engine.DestroyWindow(box);
  return status ? u"" : ClickId(doc);
}

int Reader(osk::Engine& engine) {
  std::u16string entries;
  for (int i = 1; entries.size() < 8191; ++i)
    entries += u"Entry " + osk::FromUtf8(std::to_string(i)) +
               u": subscribers read the Dravik blog here, line after line.\n";
  entries.resize(8191 - 8);
  entries += u"THE END.";
  osk::Handle w = 0;
  if (engine.CreateWindow(osktest::kReaderWindow, 0, w)) return 1;
  engine.SetProperty(w, u"Entries", nullptr, entries);
  std::u16string doc;
  while (engine.GetEvent(w, doc) == osk::kOk) {
    Note("event " + osk::ToUtf8(ClickId(doc)));
    if (ClickId(doc) == u"Close") break;
  }
  engine.DestroyWindow(w);
  Note("closed");
  return 0;
}

int Comment(osk::Engine& engine, int box_type) {
  osk::Handle w = 0;
  if (engine.CreateWindow(osktest::kCommentForm, 0, w)) return 1;
  if (box_type >= 0) {
    Note("box " + osk::ToUtf8(Box(engine, w, u"Choose a button.", box_type)));
    engine.DestroyWindow(w);
    return 0;
  }
  std::u16string doc;
  while (engine.GetEvent(w, doc) == osk::kOk) {
    const std::u16string id = ClickId(doc);
    if (id == u"Cancel") break;
    if (id != u"Post") continue;
    std::u16string author, comment;
    engine.GetProperty(w, u"Author", nullptr, author);
    engine.GetProperty(w, u"Comment", nullptr, comment);
    Note("post Author=" + osk::ToUtf8(author) + " Comment=" + osk::ToUtf8(comment));
    Note("box " + osk::ToUtf8(Box(engine, w, u"Your comment was posted.", 0)));
  }
  engine.DestroyWindow(w);
  Note("cancelled");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const bool box = mode == "box";
  if ((mode != "reader" && mode != "comment" && !box) || argc != (box ? 4 : 3)) {
    fprintf(stderr, "usage: %s reader|comment RESULT, or box TYPE RESULT\n", argv[0]);
    return 2;
  }
  g_result.open(argv[argc - 1]);
  std::ofstream(std::string(argv[argc - 1]) + ".pid") << getpid() << "\n";
  std::string error;
  osk::FrontendSettings settings;
  settings.frontend = "terminal";
  auto frontend = osk::MakeFrontend(settings, error);
  if (!frontend) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  osk::Engine engine(frontend.get());
  const int code = mode == "reader" ? Reader(engine)
                                    : Comment(engine, box ? std::clamp(atoi(argv[2]), 0, 6) : -1);
  return code;
}
