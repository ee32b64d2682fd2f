// The reader's attested fetch: GET a nonce, POST a quote over it, show what the server answers,
// and fall back to the sealed offline copy when the server does not answer.
#include "agents/common/agents.h"

namespace {

const WCHAR kNoAnswer[] = u"The Dravik server did not answer.";
const WCHAR kNoQuote[] = u"The keld did not give a quote.";
const WCHAR kOfflinePrefix[] = u"[Offline copy: the Dravik server did not answer.]  ";

}  // namespace

void ShowOfflineCopy(WCHAR* destination, uint32_t capacity) {
  const uint32_t k = sizeof(kOfflinePrefix) / sizeof(WCHAR) - 1;
  if (capacity <= k) return;
  if (LoadOfflineCopy(destination + k, capacity - k) != STATUS_SUCCESS) return;
  for (uint32_t i = 0; i < k; ++i) destination[i] = kOfflinePrefix[i];
}

void FetchEntries(WCHAR* destination, uint32_t capacity) {
  StrCopy(destination, capacity, kNoAnswer);

  BYTE* reply = static_cast<BYTE*>(MemAlloc(kReplyBufferSize));
  if (reply == nullptr) return;

  uint32_t code = 0;
  BYTE* body = nullptr;
  uint32_t bodyLength = 0;
  NTSTATUS status = HttpExchange("GET", "/Subscriber.ashx", nullptr, 0, reply, kReplyBufferSize,
                                 &code, &body, &bodyLength);
  if (status != STATUS_SUCCESS || code != 200 || bodyLength != kNonceSize) {
    ShowOfflineCopy(destination, capacity);
  } else {
    BYTE request[kQuoteBlobSize + kNonceSize];
    uint32_t total = 0;
    if (QuoteData(body, kNonceSize, request, &total) != STATUS_SUCCESS || total != kQuoteBlobSize) {
      StrCopy(destination, capacity, kNoQuote);
    } else {
      for (uint32_t i = 0; i < kNonceSize; ++i) request[kQuoteBlobSize + i] = body[i];
      status = HttpExchange("POST", "/Subscriber.ashx", request, sizeof(request), reply,
                            kReplyBufferSize, &code, &body, &bodyLength);
      if (status != STATUS_SUCCESS) {
        ShowOfflineCopy(destination, capacity);
      } else if (code == 200) {
        // UTF-16LE entries: whole characters only, and room for the NUL.
        uint32_t n = bodyLength / 2;
        if (n > capacity - 1) n = capacity - 1;
        for (uint32_t i = 0; i < n; ++i) {
          destination[i] = static_cast<WCHAR>(body[2 * i] | (body[2 * i + 1] << 8));
        }
        destination[n] = 0;
        SaveOfflineCopy(destination, 2 * n);
      } else {
        // A refusal is a message in single bytes.
        uint32_t n = bodyLength;
        if (n > capacity - 1) n = capacity - 1;
        for (uint32_t i = 0; i < n; ++i) destination[i] = body[i];
        destination[n] = 0;
      }
    }
  }
  MemFree(reply);
}
