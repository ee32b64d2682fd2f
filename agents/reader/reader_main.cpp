// dvreader: fetches the subscriber entries (or the offline copy, or a message), shows them in a
// trusted window, and waits for Close.
#include "agents/common/agents.h"

namespace {

const uint32_t kEntriesCharacters = 8192;

const WCHAR kReaderWindow[] =
    u"<FlowPanel Padding=\"4\" Background=\"#ECE9D8\" FontFamily=\"Verdana\" FontSize=\"10pt\">\n"
    u"    <DockPanel>\n"
    u"        <FlowPanel Margin=\"2\" Dock=\"Top\">\n"
    u"            <Text Margin=\"5,10,5,5\" Width=\"400\">Dravik: for subscribers only</Text>\n"
    u"        </FlowPanel>\n"
    u"        <TextBox Margin=\"5\" ID=\"Entries\" Width=\"480\" Height=\"300\" Dock=\"Top\"/>\n"
    u"        <FlowPanel Margin=\"2\" Dock=\"Top\">\n"
    u"            <Button Margin=\"3\" ID=\"Close\">Close</Button>\n"
    u"        </FlowPanel>\n"
    u"    </DockPanel>\n"
    u"</FlowPanel>";

KD_STATUS CloseHandler(KD_UI_HANDLE window, UiDispatcher* dispatcher, const WCHAR* id, void* user) {
  *static_cast<uint32_t*>(user) = 1;
  return 0;
}

// The agent's allocation helper: the process heap with flags 8, which has no effect.
void* AllocateEntries(size_t bytes) {
  return HeapAlloc(GetProcessHeap(), 8, bytes, nullptr);
}

}  // namespace

int AgentMain(void) {
  if (UiConnect() < 0) return 1;
  StartHostSockets();

  WCHAR* entries = static_cast<WCHAR*>(AllocateEntries(2 * kEntriesCharacters));
  if (entries == nullptr) return 1;  // the process ends right after; the channel goes with it

  FetchEntries(entries, kEntriesCharacters);

  KD_UI_HANDLE window = 0;
  UiDispatcher* dispatcher = nullptr;
  uint32_t done = 0;
  KD_STATUS status = KdUiCreateWindow(&window, kReaderWindow, 0);
  if (status >= 0 && window != 0) status = KdUiSetProperty(window, u"Entries", nullptr, entries);
  if (status >= 0) status = UiDispatcherCreate(window, &dispatcher);
  if (status >= 0) status = UiDispatcherRegister(dispatcher, u"Close", CloseHandler);
  if (status >= 0) KdUiSetWindowFlag(window, 0);

  if (status >= 0) RunEventLoop(window, dispatcher, &done);

  if (dispatcher != nullptr) UiDispatcherDestroy(dispatcher);
  if (window != 0) KdUiDestroyWindow(window);
  HeapFree(GetProcessHeap(), 0, entries);
  UiDisconnect();
  return 0;
}
