// hello-agent: a small agent of one's own on the Dravik libraries. It seals a greeting to
// itself, writes the blob to "hello.dat" through the host, reads the file back, unseals it, and
// shows the greeting that came out in a trusted window until the user presses Close.
//
// File layout, as the reader's offline copy starts: [u32 S little-endian][S bytes sealed blob].
// Only an agent with this program's identity (the same build of it) can open the blob.
#include "agents/common/agents.h"

namespace {

const WCHAR kFileName[] = u"hello.dat";
const char kGreeting[] = "Hello from an agent of your own.";
const uint32_t kTextCharacters = 256;

const WCHAR kWindow[] =
    u"<FlowPanel Padding=\"4\" Background=\"#ECE9D8\" FontFamily=\"Verdana\" FontSize=\"10pt\">\n"
    u"    <DockPanel>\n"
    u"        <FlowPanel Margin=\"2\" Dock=\"Top\">\n"
    u"            <Text Margin=\"5,10,5,5\" Width=\"400\">Hello, Dravik</Text>\n"
    u"        </FlowPanel>\n"
    u"        <TextBox Margin=\"5\" ID=\"Greeting\" Width=\"400\" Height=\"60\" Dock=\"Top\"/>\n"
    u"        <FlowPanel Margin=\"2\" Dock=\"Top\">\n"
    u"            <Button Margin=\"3\" ID=\"Close\">Close</Button>\n"
    u"        </FlowPanel>\n"
    u"    </DockPanel>\n"
    u"</FlowPanel>";

KD_STATUS CloseHandler(KD_UI_HANDLE window, UiDispatcher* dispatcher, const WCHAR* id, void* user) {
  *static_cast<uint32_t*>(user) = 1;
  return 0;
}

// Seals `length` bytes to this agent and writes [S][blob] to the file. 0 on success.
NTSTATUS WriteSealedFile(const void* data, uint32_t length) {
  NTSTATUS status = STATUS_REQUEST_FAILED;
  uint32_t s = 0;
  if (Seal(length, data, 0, nullptr, &s, nullptr) != STATUS_BUFFER_TOO_SMALL) return status;
  BYTE* block = static_cast<BYTE*>(MemAlloc(4 + s));
  if (block == nullptr) return status;
  uint32_t sealed = s;
  if (Seal(length, data, 0, nullptr, &sealed, block + 4) == 0 && sealed == s) {
    StoreLe32(block, s);
    HOST_HANDLE file = HostCreateFile(kFileName, 0x40000000u, 0, nullptr, 2, 0x80, 0);
    if (file != HOST_INVALID_HANDLE) {
      DWORD written = 0;
      if (HostWriteFile(file, block, 4 + s, &written, nullptr) != 0 && written == 4 + s) {
        status = STATUS_SUCCESS;
      }
      HostCloseHandle(file);
    }
  }
  MemFree(block);
  return status;
}

// Reads the file back and unseals it into `data` (capacity in, length out). 0 on success,
// else the failing status (0xC0002016 for a missing or malformed file).
NTSTATUS ReadSealedFile(BYTE* data, uint32_t* length) {
  NTSTATUS status = STATUS_REQUEST_FAILED;
  HOST_HANDLE file = HostCreateFile(kFileName, 0x80000000u, 1, nullptr, 3, 0x80, 0);
  if (file == HOST_INVALID_HANDLE) return status;
  const DWORD size = HostGetFileSize(file, nullptr);
  BYTE* block = nullptr;
  if (size > 4 && size <= 4 + kSealMaxBlob) block = static_cast<BYTE*>(MemAlloc(size));
  DWORD read = 0;
  if (block != nullptr && HostReadFile(file, block, size, &read, nullptr) != 0 && read == size &&
      LoadLe32(block) == size - 4) {
    BYTE sealer[kIdentitySize];
    uint32_t sealerLength = sizeof sealer;
    status = Unseal(size - 4, block + 4, length, data, &sealerLength, sealer);
  }
  if (block != nullptr) MemFree(block);
  HostCloseHandle(file);
  return status;
}

// The text of the window: the greeting as it came back out of the sealed file, or what failed.
void RoundTrip(WCHAR* text, uint32_t capacity) {
  const uint32_t length = sizeof kGreeting - 1;
  BYTE back[sizeof kGreeting] = {};
  uint32_t backLength = sizeof back - 1;
  NTSTATUS status = WriteSealedFile(kGreeting, length);
  if (status != STATUS_SUCCESS) {
    StrPrintf(text, capacity, u"Could not write the sealed file hello.dat (0x%08x).", status);
    return;
  }
  status = ReadSealedFile(back, &backLength);
  if (status != STATUS_SUCCESS || backLength != length) {
    StrPrintf(text, capacity, u"The sealed file hello.dat did not open (0x%08x).", status);
    return;
  }
  WCHAR greeting[sizeof kGreeting];
  for (uint32_t i = 0; i <= backLength; ++i) greeting[i] = back[i];
  StrPrintf(text, capacity, u"Unsealed from hello.dat: %s", greeting);
}

}  // namespace

int AgentMain(void) {
  if (UiConnect() < 0) return 1;
  WCHAR* text = static_cast<WCHAR*>(MemAlloc(2 * kTextCharacters));
  if (text == nullptr) {
    UiDisconnect();
    return 1;
  }
  RoundTrip(text, kTextCharacters);

  KD_UI_HANDLE window = 0;
  UiDispatcher* dispatcher = nullptr;
  uint32_t done = 0;
  KD_STATUS status = KdUiCreateWindow(&window, kWindow, 0);
  if (status >= 0 && window != 0) status = KdUiSetProperty(window, u"Greeting", nullptr, text);
  if (status >= 0) status = UiDispatcherCreate(window, &dispatcher);
  if (status >= 0) status = UiDispatcherRegister(dispatcher, u"Close", CloseHandler);
  if (status >= 0) KdUiSetWindowFlag(window, 0);
  if (status >= 0) RunEventLoop(window, dispatcher, &done);

  if (dispatcher != nullptr) UiDispatcherDestroy(dispatcher);
  if (window != 0) KdUiDestroyWindow(window);
  MemFree(text);
  UiDisconnect();
  return 0;
}
