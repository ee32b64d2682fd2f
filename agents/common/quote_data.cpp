// The quote blob that proves the agent to the server: [u32 quote size][quote record], over the
// SHA-1 digest of the data the request binds.
#include "agents/common/agents.h"

NTSTATUS QuoteData(const void* data, uint32_t length, BYTE* blob, uint32_t* total) {
  BYTE digest[20];
  uint32_t digestLength = sizeof(digest);
  if (HashData(0x8004, data, length, digest, &digestLength) != 0) return STATUS_REQUEST_FAILED;

  BYTE quote[kQuoteRecordSize];
  uint32_t quoteSize = 0;
  NTSTATUS status = Quote(20, digest, &quoteSize, quote);
  if (status != 0) return status;

  // The record is copied as far as the local area holds it; a size other than 432 makes the
  // total differ from 436, which the callers reject.
  uint32_t copied = quoteSize < sizeof(quote) ? quoteSize : sizeof(quote);
  StoreLe32(blob, quoteSize);
  for (uint32_t i = 0; i < copied; ++i) blob[4 + i] = quote[i];
  *total = quoteSize + 4;
  return STATUS_SUCCESS;
}

uint32_t PackString(BYTE* destination, const WCHAR* text) {
  uint32_t characters = static_cast<uint32_t>(WideLength(text));
  uint32_t bytes = 2 * characters;
  StoreLe32(destination, bytes);
  for (uint32_t i = 0; i < characters; ++i) {
    destination[4 + 2 * i] = static_cast<BYTE>(text[i] & 0xFF);
    destination[5 + 2 * i] = static_cast<BYTE>(text[i] >> 8);
  }
  return bytes + 4;
}
