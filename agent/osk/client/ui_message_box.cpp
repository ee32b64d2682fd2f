// The message box: a modal OSK window built from a fixed template, with a row of buttons chosen
// by the type, its own dispatcher and its own event loop. It ends after the first event document
// and returns the code of the button that the document named.
#include "agent/osk/client/osk_c.h"
#include "runtime/runtime.h"

namespace {

// The box markup. The three %s mark where the caption, the message and the button fragment go,
// in this order; nothing else in the template is a directive. 807 characters with the marks.
constexpr WCHAR kTemplate[] =
    u"<Element FontFamily=\"Verdana\" Background=\"Black\">\n"
    u"    <DockPanel Margin=\"10\" Background=\"#ECE9D8\">\n"
    u"        <FlowPanel Margin=\"0\" Padding=\"2,3,2,3\" Background=\"Black\" Dock=\"Top\">\n"
    u"            <Text Foreground=\"White\">%s</Text>\n"
    u"        </FlowPanel>\n"
    u"        <FlowPanel Padding=\"2,3,2,3\" Background=\"#FFFFEE\" Dock=\"Top\">\n"
    u"            <Text Foreground=\"Black\">%s</Text>\n"
    u"        </FlowPanel>\n"
    u"        <FlowPanel Margin=\"3,2,3,2\" Dock=\"Bottom\">\n"
    u"            <DockPanel>\n"
    u"                <BoxedElement Dock=\"Left\" Width=\"100\" />\n"
    u"                <BoxedElement Dock=\"Right\" Width=\"100\" />\n"
    u"                <DockPanel Dock=\"Fill\">\n"
    u"                    <BoxedElement Margin=\"3,2,3,2\">\n"
    u"%s                    </BoxedElement>\n"
    u"                </DockPanel>\n"
    u"            </DockPanel>\n"
    u"        </FlowPanel>\n"
    u"    </DockPanel>\n"
    u"</Element>\n";
constexpr size_t kTemplateLength = sizeof(kTemplate) / sizeof(WCHAR) - 1;
static_assert(kTemplateLength == 807);

// One line of the button fragment: kButtonHead, id, kButtonMiddle, id, kButtonTail.
constexpr WCHAR kButtonHead[] = u"                        <Button Margin=\"3\" ID=\"";
constexpr WCHAR kButtonMiddle[] = u"\">";
constexpr WCHAR kButtonTail[] = u"</Button>\n";

struct ButtonRow {
  const WCHAR* ids[3];
  int count;
};

constexpr ButtonRow kRows[] = {
    {{u"Ok"}, 1},
    {{u"Ok", u"Cancel"}, 2},
    {{u"Abort", u"Retry", u"Ignore"}, 3},
    {{u"Yes", u"No", u"Cancel"}, 3},
    {{u"Yes", u"No"}, 2},
    {{u"Retry", u"Cancel"}, 2},
    {{u"Cancel", u"Try Again", u"Continue"}, 3},
};

struct ResultCode {
  const WCHAR* id;
  int32_t code;
};

constexpr ResultCode kResults[] = {
    {u"Ok", KD_MB_RESULT_OK},
    {u"Cancel", KD_MB_RESULT_CANCEL},
    {u"Abort", KD_MB_RESULT_ABORT},
    {u"Retry", KD_MB_RESULT_RETRY},
    {u"Ignore", KD_MB_RESULT_IGNORE},
    {u"Yes", KD_MB_RESULT_YES},
    {u"No", KD_MB_RESULT_NO},
    {u"Try Again", KD_MB_RESULT_TRYAGAIN},
    {u"Continue", KD_MB_RESULT_CONTINUE},
};

// Every box listens for all of these, whatever its buttons: Close and Help lead to the
// handler's "unexpected" path.
constexpr const WCHAR* kListened[] = {u"Ok", u"Cancel", u"Abort", u"Retry",     u"Ignore",  u"Yes",
                                      u"No", u"Close",  u"Help",  u"Try Again", u"Continue"};

bool FailureStatus(NTSTATUS status) {
  return (static_cast<uint32_t>(status) & 0xC0000000u) == 0xC0000000u;
}

size_t FragmentLength(const ButtonRow& row) {
  size_t length = 0;
  for (int i = 0; i < row.count; ++i) {
    length += WideLength(kButtonHead) + WideLength(kButtonMiddle) + WideLength(kButtonTail) +
              2 * WideLength(row.ids[i]);
  }
  return length;
}

WCHAR* Put(WCHAR* at, const WCHAR* text) {
  while (*text != 0) *at++ = *text++;
  return at;
}

// Fills `out` (large enough by construction) with the template and its three insertions.
void FillMarkup(WCHAR* out, const WCHAR* caption, const WCHAR* message, const ButtonRow& row) {
  int insertion = 0;
  for (const WCHAR* t = kTemplate; *t != 0; ++t) {
    if (t[0] == u'%' && t[1] == u's') {
      if (insertion == 0) {
        out = Put(out, caption);
      } else if (insertion == 1) {
        out = Put(out, message);
      } else {
        for (int i = 0; i < row.count; ++i) {
          out = Put(out, kButtonHead);
          out = Put(out, row.ids[i]);
          out = Put(out, kButtonMiddle);
          out = Put(out, row.ids[i]);
          out = Put(out, kButtonTail);
        }
      }
      ++insertion;
      ++t;
      continue;
    }
    *out++ = *t;
  }
  *out = 0;
}

}  // namespace

KD_STATUS MessageBoxButtonHandler(KD_UI_HANDLE, UiDispatcher*, const WCHAR* element_id,
                                  void* user) {
  if (element_id != nullptr) {
    for (const ResultCode& entry : kResults) {
      if (WideCompare(entry.id, element_id) == 0) {
        if (user == nullptr) return STATUS_INVALID_PARAMETER;
        *static_cast<int32_t*>(user) = entry.code;
        return STATUS_SUCCESS;
      }
    }
  }
  DebugPrint(u"\nUnexpected Id[%s] values for Button event description.\n", element_id);
  return STATUS_UNSUCCESSFUL;
}

int32_t KdRendMessageBox(KD_UI_HANDLE parent, const WCHAR*, const WCHAR* message,
                         const WCHAR* caption, uint32_t type) {
  if (message == nullptr) return STATUS_UI_NO_MESSAGE;
  if (caption == nullptr) caption = u"Error";
  if (type > KD_MB_CANCELTRYCONTINUE) return STATUS_INVALID_PARAMETER;
  const ButtonRow& row = kRows[type];

  size_t characters =
      FragmentLength(row) + WideLength(message) + WideLength(caption) + kTemplateLength;
  NTSTATUS heap_status = STATUS_SUCCESS;
  WCHAR* markup =
      static_cast<WCHAR*>(HeapAlloc(GetProcessHeap(), 0, 2 * characters + 2, &heap_status));
  if (markup == nullptr) {
    DebugPrint(u"Problem allocating memory for buffer in KdRendMessageBox()\n");
    return STATUS_NO_MEMORY;
  }
  FillMarkup(markup, caption, message, row);

  KD_UI_HANDLE window = 0;
  UiDispatcher* dispatcher = nullptr;
  WCHAR* document = nullptr;
  int32_t result = 0;
  NTSTATUS status;

  DebugPrint(u"Getting ready to display message box\n");
  status = KdUiCreateWindow(&window, markup, parent);
  DebugPrint(u"Done displaying mesage box\n");
  HeapFree(GetProcessHeap(), 0, markup);

  do {
    if (FailureStatus(status) || window == 0) {
      DebugPrint(u"Problem rendering window in KdRendMessageBox()\n");
      status = STATUS_UNSUCCESSFUL;
      break;
    }
    status = UiDispatcherCreate(window, &dispatcher);
    if (FailureStatus(status)) break;
    for (const WCHAR* id : kListened) {
      status = UiDispatcherRegister(dispatcher, id, MessageBoxButtonHandler);
      // A box that misses one of its buttons would answer 0 for it: refuse to show it at all.
      if (FailureStatus(status)) break;
    }
    if (FailureStatus(status)) break;
    KdUiSetWindowFlag(window, 0);

    do {
      ULONG length = 0;
      status = KdUiGetEvent(window, &document, &length);
      if (status < 0) break;
      if (document != nullptr) {
        result = 0;
        status = UiDispatcherDispatch(dispatcher, document, &result);
      }
    } while (document == nullptr && status == STATUS_SUCCESS);
  } while (false);

  if (!FailureStatus(status)) status = result;
  if (document != nullptr) HeapFree(GetProcessHeap(), 0, document);
  if (window != 0) {
    DebugPrint(u"Getting ready to kill the Window\n");
    KdUiDestroyWindow(window);
  }
  if (dispatcher != nullptr) UiDispatcherDestroy(dispatcher);
  return status;
}
