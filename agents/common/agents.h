// What the two agents share: the HTTP exchange with the Dravik server, the attested requests,
// the sealed offline copy of the reader, and the host socket start-up.
#pragma once

#include "agent/osk/client/osk_c.h"
#include "crypto/crypto.h"
#include "hostbridge/hostbridge.h"
#include "runtime/runtime.h"

inline constexpr uint32_t kReplyBufferSize = 0x4000;  // reply headers and body of one exchange
inline constexpr uint32_t kNonceSize = 20;
inline constexpr uint32_t kQuoteRecordSize = 432;
inline constexpr uint32_t kQuoteBlobSize = kQuoteRecordSize + 4;

inline void StoreLe32(BYTE* p, uint32_t v) {
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
  p[2] = static_cast<BYTE>(v >> 16);
  p[3] = static_cast<BYTE>(v >> 24);
}

inline uint32_t LoadLe32(const BYTE* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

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

// HostWSAStartup(0x202) with a record on the stack: 0, or 0xC0002016.
NTSTATUS StartHostSockets(void);
