// dvcomment: a trusted form for a name and a comment, posted to the Dravik server behind a
// quote; a successful post or Cancel ends the agent.
#include "agents/comment/form_value.h"
#include "agents/common/agents.h"

namespace {

// Shows a form, runs its event loop until a button handler sets the shared done flag, and then
// tears the window down. AgentMain registers the handlers before the loop starts, and the loop
// passes the flag to them as their user argument, so storing 1 there ends the agent. The post
// handler reads both fields through the dispatcher and checks them before it posts. When a check
// or the post fails, the flag stays 0 and the form remains open for another try.
const uint32_t kMaxName = 100;
// Both limits count WCHARs and match PostComment's body block, which has 200 and 4,000 bytes for
// the texts. With a higher limit only here, PostComment would refuse the longer text without
// showing a message box.
const uint32_t kMaxComment = 2000;

const WCHAR kCommentForm[] =
    u"<FlowPanel Padding=\"4\" Background=\"#ECE9D8\" FontFamily=\"Verdana\" FontSize=\"10pt\">\n"
    u"    <DockPanel>\n"
    u"        <FlowPanel Margin=\"2\" Dock=\"Top\">\n"
    u"            <Text Margin=\"5,10,5,5\" Width=\"400\">Your name:</Text>\n"
    u"            <TextBox Margin=\"5\" ID=\"Author\" Width=\"250\"></TextBox>\n"
    u"        </FlowPanel>\n"
    u"        <FlowPanel Margin=\"2\" Dock=\"Top\">\n"
    u"            <Text Margin=\"5,10,5,5\" Width=\"400\">Comment:</Text>\n"
    u"            <TextBox Margin=\"5\" ID=\"Comment\" Width=\"400\" Height=\"120\"></TextBox>\n"
    u"        </FlowPanel>\n"
    u"        <FlowPanel Margin=\"2\" Dock=\"Top\">\n"
    u"            <Button Margin=\"3\" ID=\"Post\">Post comment</Button>\n"
    u"            <Button Margin=\"3\" ID=\"Cancel\">Cancel</Button>\n"
    u"        </FlowPanel>\n"
    u"    </DockPanel>\n"
    u"</FlowPanel>";

// Null counts as not fitting, so a value that could not be read is handled like an empty field.
bool FieldFits(const WCHAR* text, uint32_t maximum) {
  if (text == nullptr) return false;
  size_t length = WideLength(text);
  return length >= 1 && length <= maximum;
}

KD_STATUS PostHandler(KD_UI_HANDLE window, UiDispatcher* dispatcher, const WCHAR* id, void* user) {
  WCHAR* name = nullptr;
  WCHAR* comment = nullptr;
  UiDispatcherGetValue(dispatcher, u"Author", nullptr, &name);
  UiDispatcherGetValue(dispatcher, u"Comment", nullptr, &comment);

  if (!FieldFits(name, kMaxName)) {
    KdRendMessageBox(window, u"Dravik", u"Enter your name.", u"Dravik", 0);
  } else if (!FieldFits(comment, kMaxComment)) {
    KdRendMessageBox(window, u"Dravik", u"Enter a comment.", u"Dravik", 0);
  } else if (PostComment(window, name, comment) >= 0) {
    *static_cast<uint32_t*>(user) = 1;
  }

  if (name != nullptr) HeapFree(GetProcessHeap(), 0, name);
  if (comment != nullptr) HeapFree(GetProcessHeap(), 0, comment);
  // The outcome travels through the flag alone, since RunEventLoop ignores what the dispatch
  // returns.
  return 0;
}

KD_STATUS CancelHandler(KD_UI_HANDLE window, UiDispatcher* dispatcher, const WCHAR* id,
                        void* user) {
  *static_cast<uint32_t*>(user) = 1;
  return 0;
}

}  // namespace

int AgentMain(void) {
  if (UiConnect() < 0) return 1;
  StartHostSockets();

  KD_UI_HANDLE window = 0;
  UiDispatcher* dispatcher = nullptr;
  uint32_t done = 0;
  KD_STATUS status = KdUiCreateWindow(&window, kCommentForm, 0);
  if (status >= 0 && window != 0) status = UiDispatcherCreate(window, &dispatcher);
  if (status >= 0) status = UiDispatcherRegister(dispatcher, u"Post", PostHandler);
  if (status >= 0) status = UiDispatcherRegister(dispatcher, u"Cancel", CancelHandler);
  if (status >= 0) KdUiSetWindowFlag(window, 0);

  if (status >= 0) RunEventLoop(window, dispatcher, &done);

  if (dispatcher != nullptr) UiDispatcherDestroy(dispatcher);
  if (window != 0) KdUiDestroyWindow(window);
  UiDisconnect();
  return 0;
}
