// What the two agents share: the HTTP exchange with the Dravik server, the attested requests,
// the sealed offline copy of the reader, and the host socket start-up.
#pragma once

#include "agent/osk/client/osk_c.h"
#include "crypto/crypto.h"
#include "hostbridge/hostbridge.h"
#include "runtime/byte_order.h"
#include "runtime/runtime.h"

inline constexpr uint32_t kReplyBufferSize = 0x4000;  // reply headers and body of one exchange
inline constexpr uint32_t kNonceSize = 20;
inline constexpr uint32_t kQuoteRecordSize = 432;
inline constexpr uint32_t kQuoteBlobSize = kQuoteRecordSize + 4;

// One HTTP/1.0 request to 127.0.0.1:8080 on a fresh connection. 0 when a reply with a blank
// line arrived (the body points into `reply`), else 0xC0002016.
NTSTATUS HttpExchange(const char* method, const char* path, const void* body, uint32_t bodyLength,
                      BYTE* reply, uint32_t capacity, uint32_t* statusCode, BYTE** replyBody,
                      uint32_t* replyBodyLength);

// [u32 quote size][quote record] over SHA-1 of the data, into `blob` (at least 436 bytes).
NTSTATUS QuoteData(const void* data, uint32_t length, BYTE* blob, uint32_t* total);
// [u32 L][L bytes of UTF-16LE text]; returns L + 4.
uint32_t PackString(BYTE* destination, const WCHAR* text);

// The reader's fetch: always leaves a NUL-terminated text in the destination.
void FetchEntries(WCHAR* destination, uint32_t capacity);
void ShowOfflineCopy(WCHAR* destination, uint32_t capacity);

// The comment agent's post; shows the outcome itself. Non-negative when the server took it.
NTSTATUS PostComment(KD_UI_HANDLE window, const WCHAR* name, const WCHAR* comment);
int32_t ShowServerMessage(KD_UI_HANDLE parent, const WCHAR* caption, const BYTE* reply,
                          uint32_t count);

// The sealed offline copy "dvreader.dat" on the host.
void SaveOfflineCopy(const WCHAR* text, uint32_t byteCount);
NTSTATUS LoadOfflineCopy(WCHAR* destination, uint32_t capacity);

// Fetches and dispatches the window's events, the done flag as the handlers' argument, until
// a handler sets the flag or KdUiGetEvent fails; every document is freed.
void RunEventLoop(KD_UI_HANDLE window, UiDispatcher* dispatcher, uint32_t* done);

// HostWSAStartup(0x202) with a record on the stack: 0, or 0xC0002016.
NTSTATUS StartHostSockets(void);
