// The comment agent's attested post: GET a nonce, POST the packed name and comment behind a
// quote over them, and tell the user the outcome in a message box.
#include "agents/common/agents.h"

namespace {

const WCHAR kNoAnswer[] = u"The Dravik server did not answer.";
const uint32_t kBodyBlockSize = kQuoteBlobSize + kNonceSize + 4 + 200 + 4 + 4000;  // 4,664

}  // namespace

// The reply comes from outside, through the untrusted host, and the message box puts its text
// into the window's markup as it is: the markup characters are written as entities, so the
// bytes read as text and cannot add elements to the trusted box.
int32_t ShowServerMessage(KD_UI_HANDLE parent, const WCHAR* caption, const BYTE* reply,
                          uint32_t count) {
  WCHAR message[255 * 5 + 1];  // every byte may become "&amp;"
  uint32_t n = count < 255 ? count : 255;
  uint32_t out = 0;
  for (uint32_t i = 0; i < n && reply[i] != 0; ++i) {
    const WCHAR* entity = reply[i] == '<'   ? u"&lt;"
                          : reply[i] == '>' ? u"&gt;"
                          : reply[i] == '&' ? u"&amp;"
                                            : nullptr;
    if (entity == nullptr) {
      message[out++] = reply[i];
    } else {
      while (*entity != 0) message[out++] = *entity++;
    }
  }
  message[out] = 0;
  const WCHAR* shown = count == 0 ? kNoAnswer : message;
  return KdRendMessageBox(parent, u"Dravik", shown, caption, 0);
}

NTSTATUS PostComment(KD_UI_HANDLE window, const WCHAR* name, const WCHAR* comment) {
  // The form limits what reaches here; longer texts would not fit the body block.
  if (WideLength(name) > 100 || WideLength(comment) > 2000) return STATUS_REQUEST_FAILED;

  BYTE* request = static_cast<BYTE*>(MemAlloc(kBodyBlockSize));
  BYTE* reply = static_cast<BYTE*>(MemAlloc(kReplyBufferSize));
  NTSTATUS result = STATUS_REQUEST_FAILED;
  if (request != nullptr && reply != nullptr) {
    uint32_t code = 0;
    BYTE* body = nullptr;
    uint32_t bodyLength = 0;
    NTSTATUS status = HttpExchange("GET", "/Comment.ashx", nullptr, 0, reply, kReplyBufferSize,
                                   &code, &body, &bodyLength);
    if (status != STATUS_SUCCESS || code != 200 || bodyLength != kNonceSize) {
      ShowServerMessage(window, u"Comment not posted", nullptr, 0);
    } else {
      BYTE* quoted = request + kQuoteBlobSize;
      for (uint32_t i = 0; i < kNonceSize; ++i) quoted[i] = body[i];
      uint32_t d = kNonceSize;
      d += PackString(quoted + d, name);
      d += PackString(quoted + d, comment);

      uint32_t total = 0;
      if (QuoteData(quoted, d, request, &total) != STATUS_SUCCESS || total != kQuoteBlobSize) {
        KdRendMessageBox(window, u"Dravik", u"The keld did not give a quote.",
                         u"Comment not posted", 0);
      } else {
        status = HttpExchange("POST", "/Comment.ashx", request, kQuoteBlobSize + d, reply,
                              kReplyBufferSize, &code, &body, &bodyLength);
        if (status == STATUS_SUCCESS && code == 200) {
          KdRendMessageBox(window, u"Dravik", u"Your comment was posted.", u"Dravik", 0);
          result = status;
        } else {
          ShowServerMessage(window, u"Comment not posted", body, bodyLength);
        }
      }
    }
  }
  MemFree(request);
  MemFree(reply);
  return result;
}
