// The marshalling engine: header primitives, request building and reply reading.
#include "hostbridge/marshal.h"

#include "runtime/runtime.h"

const uint8_t kMarshalNullMarker[SIZE_NULL_MARKER] = {'N', 'U', 'L', 'L', '_',
                                                      'P', 'T', 'R', '!', 0};

namespace {

// Texts of the checks, indexed by MarshalCheck.
const WCHAR* const kCheckText[MC_COUNT] = {
    u"",
    u"NULL != cv_inBuf",
    u"!\"OUT OF MEMORY\"",
    u"dataHdr.bufSize > s_dataHdr+SIZE_EOD",
    u"dataHdr.structSize > 0",
    u"!\"Serialize_DATA_HEADER FAILED\"",
    u"!\" Serialize_FUNC_HEADER FAILED\"",
    u"!\"Serialize_BOOL FAILED\"",
    u"!\"Serialize_KD_UI_HANDLE FAILED\"",
    u"!\"Serialize_STRING FAILED\"",
    u"!\"UnSerialize_FUNC_HEADER FAILED!\"",
    u"!\"BUFFER INTEGRITY FAILED!\"",
    u"tmpData == NULL",
    u"!\"UnSerialize_DATA_HEADER FAILED\"",
    u"NULL != tmpData",
    u"tmpSize < outLength-pos",
    u"!\"UnSerialize_KD_UI_HANDLE FAILED!\"",
    u"!\"UnSerialize_KD_STATUS FAILED!\"",
    u"!\"UnSerialize_ULONG FAILED!\"",
    u"!\"UnSerialize_WCHAR FAILED!\"",
    u"!\"Alloc_STRING FAILED!\"",
};

// Room for the values of a failed check, e.g. "total 0x31, received 0x30".
constexpr size_t kValuesText = 96;

// Reports a failed check with the values that failed it: `format` is a format of StrFormatV,
// or null when the check has no values to show.
void Report(const MarshalReporter* reporter, MarshalCheck check, int line,
            const WCHAR* format = nullptr, ...) {
  if (reporter == nullptr || reporter->report == nullptr) return;
  WCHAR values[kValuesText] = {0};
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    (void)StrVPrintf(values, kValuesText, format, args);  // a cut is no failure here
    va_end(args);
  }
  reporter->report(reporter->context, check, line, MarshalCheckText(check), values);
}

#define MARSHAL_FAIL(reporter, check, ...) \
  Report((reporter), (check), __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// Writes or reads `count` 32-bit fields, each with the room that is left.
int MarshalFields(const uint32_t* values, uint32_t count, uint8_t* destination, size_t room) {
  for (uint32_t i = 0; i < count; ++i) {
    size_t offset = static_cast<size_t>(i) * 4;
    size_t left = room > offset ? room - offset : 0;
    if (!MarshalField(1, 4, destination + offset, left, &values[i])) return 0;
  }
  return 1;
}

int UnMarshalFields(const uint8_t* source, size_t room, uint32_t* values, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    size_t offset = static_cast<size_t>(i) * 4;
    size_t left = room > offset ? room - offset : 0;
    if (!MarshalField(1, 4, &values[i], left, source + offset)) return 0;
  }
  return 1;
}

// ---- Request helpers -----------------------------------------------------------------------

int Fail(MarshalRequest* request, MarshalCheck check, int line) {
  request->failed = 1;
  if (check != MC_NONE) Report(request->reporter, check, line);
  return 0;
}

#define REQUEST_FAIL(request, check) Fail((request), (check), __LINE__)

bool Usable(const MarshalRequest* request) {
  return request != nullptr && !request->failed && request->buffer != nullptr;
}

// Adds `bytes` to the running total and grows the buffer so the total and the end marker fit.
int Reserve(MarshalRequest* request, uint64_t bytes) {
  uint64_t total = static_cast<uint64_t>(request->total) + bytes;
  // The total must stay a 32-bit header field, end marker included.
  if (total + SIZE_EOM > 0xFFFFFFFFull) return REQUEST_FAIL(request, MC_OUT_OF_MEMORY);
  if (total + SIZE_EOM > request->size) {
    if (!GrowMarshalBuffer(static_cast<size_t>(total + SIZE_EOM), &request->size,
                           &request->buffer)) {
      return REQUEST_FAIL(request, MC_OUT_OF_MEMORY);
    }
  }
  request->total = static_cast<uint32_t>(total);
  return 1;
}

// One record: header, `length` payload bytes from `payload` (none when null) within the window
// of the record's payload, and the record end marker.
int PutRecord(MarshalRequest* request, const DATA_HEADER& header, const void* payload,
              size_t length, MarshalCheck payloadCheck) {
  if (!Reserve(request, header.bufSize)) return 0;
  uint8_t* at = request->buffer + request->position;
  if (!Serialize_DATA_HEADER(&header, s_dataHdr, at)) {
    return REQUEST_FAIL(request, MC_SERIALIZE_DATA_HEADER);
  }
  if (payload != nullptr) {
    MARSHAL_WINDOW window = {at + s_dataHdr, header.bufSize - s_dataHdr - SIZE_EOD};
    if (!MarshalCopy(window, at + s_dataHdr, payload, length)) {
      return REQUEST_FAIL(request, payloadCheck);
    }
  }
  at[header.bufSize - 2] = MARSHAL_RECORD_END_BYTE;
  at[header.bufSize - 1] = MARSHAL_RECORD_END_BYTE;
  request->position += header.bufSize;
  return 1;
}

DATA_HEADER Header(uint64_t payload, uint32_t structSize, uint32_t count, uint32_t capacity) {
  DATA_HEADER header = {static_cast<uint32_t>(payload + s_dataHdr + SIZE_EOD), structSize, count,
                        capacity};
  return header;
}

// ---- Reply helpers -------------------------------------------------------------------------

uint32_t Left(const MarshalReply* reply) {
  return reply->position < reply->size ? reply->size - reply->position : 0;
}

bool AtNullMarker(const MarshalReply* reply) {
  return Left(reply) >= SIZE_NULL_MARKER &&
         MemCompare(reply->data + reply->position, kMarshalNullMarker, SIZE_NULL_MARKER) == 0;
}

// Reads a record's DATA_HEADER and checks that its payload fits in what is left of the reply.
// On success the position is at the payload and *payload holds its length.
int ReadRecordHeader(MarshalReply* reply, bool haveStorage, DATA_HEADER* header,
                     uint32_t* payload) {
  if (Left(reply) < s_dataHdr ||
      !UnSerialize_DATA_HEADER(reply->data + reply->position, Left(reply), header)) {
    MARSHAL_FAIL(reply->reporter, MC_UNSERIALIZE_DATA_HEADER, u"left 0x%x", Left(reply));
    return 0;
  }
  reply->position += s_dataHdr;
  if (!haveStorage) {
    MARSHAL_FAIL(reply->reporter, MC_VALUE_FOR_NULL_POINTER);
    return 0;
  }
  // A bufSize below 18 would make the payload length wrap; it never fits.
  if (header->bufSize < s_dataHdr + SIZE_EOD ||
      header->bufSize - s_dataHdr - SIZE_EOD >= Left(reply)) {
    MARSHAL_FAIL(reply->reporter, MC_PAYLOAD_DOES_NOT_FIT, u"bufSize 0x%x, left 0x%x",
                 header->bufSize, Left(reply));
    return 0;
  }
  *payload = header->bufSize - s_dataHdr - SIZE_EOD;
  return 1;
}

// After the payload: optionally the 0x11 byte, then past the 2-byte marker.
int FinishRecord(MarshalReply* reply, uint32_t payload, uint32_t flags) {
  reply->position += payload;  // payload < what was left, so the position is inside the reply
  if ((flags & MARSHAL_CHECK_END) != 0 && reply->data[reply->position] != MARSHAL_RECORD_END_BYTE) {
    MARSHAL_FAIL(reply->reporter, MC_BUFFER_INTEGRITY, u"record end 0x%x at 0x%x",
                 reply->data[reply->position], reply->position);
    return 0;
  }
  reply->position += SIZE_EOD;
  return 1;
}

}  // namespace

const WCHAR* MarshalCheckText(MarshalCheck check) {
  if (check <= MC_NONE || check >= MC_COUNT) return kCheckText[MC_NONE];
  return kCheckText[check];
}

// ---- Primitives ----------------------------------------------------------------------------

int MarshalField(uint32_t count, uint32_t elementSize, void* destination, size_t room,
                 const void* source) {
  if (destination == nullptr || source == nullptr) return 0;
  uint64_t bytes = static_cast<uint64_t>(count) * elementSize;
  if (bytes > room) return 0;
  uint8_t* out = static_cast<uint8_t*>(destination);
  const uint8_t* in = static_cast<const uint8_t*>(source);
  for (uint32_t e = 0; e < count; ++e) {
    size_t base = static_cast<size_t>(e) * elementSize;
    for (uint32_t b = 0; b < elementSize; ++b) {
      out[base + b] = in[base + elementSize - 1 - b];
    }
  }
  return 1;
}

int Serialize_FUNC_HEADER(const FUNC_HEADER* header, size_t room, uint8_t* destination) {
  if (header == nullptr || destination == nullptr || room < s_funcHdr) return 0;
  const uint32_t values[6] = {header->functionId, header->totalSize, header->fieldCount,
                              header->headerSize, header->errorCode, header->reserved};
  return MarshalFields(values, 6, destination, room);
}

int UnSerialize_FUNC_HEADER(const uint8_t* source, size_t room, FUNC_HEADER* header) {
  if (source == nullptr || header == nullptr) return 0;
  uint32_t values[6];
  if (!UnMarshalFields(source, room, values, 6)) return 0;
  header->functionId = values[0];
  header->totalSize = values[1];
  header->fieldCount = values[2];
  header->headerSize = values[3];
  header->errorCode = values[4];
  header->reserved = values[5];
  return 1;
}

int Serialize_DATA_HEADER(const DATA_HEADER* header, size_t room, uint8_t* destination) {
  if (header == nullptr || destination == nullptr || room < s_dataHdr) return 0;
  const uint32_t values[4] = {header->bufSize, header->structSize, header->count, header->capacity};
  return MarshalFields(values, 4, destination, room);
}

int UnSerialize_DATA_HEADER(const uint8_t* source, size_t room, DATA_HEADER* header) {
  if (source == nullptr || header == nullptr) return 0;
  uint32_t values[4];
  if (!UnMarshalFields(source, room, values, 4)) return 0;
  header->bufSize = values[0];
  header->structSize = values[1];
  header->count = values[2];
  header->capacity = values[3];
  return 1;
}

int MarshalCopy(MARSHAL_WINDOW window, void* destination, const void* source, size_t length) {
  if (destination == nullptr || source == nullptr || window.base == nullptr) return 0;
  uintptr_t base = reinterpret_cast<uintptr_t>(window.base);
  uintptr_t at = reinterpret_cast<uintptr_t>(destination);
  // Written without sums that could wrap: at >= base, and length fits in what follows at.
  if (at < base || at - base > window.size || length > window.size - (at - base)) return 0;
  if (length != 0) MemCopy(destination, source, length);
  return 1;
}

int GrowMarshalBuffer(size_t needed, uint32_t* bufferSize, uint8_t** buffer) {
  if (bufferSize == nullptr || buffer == nullptr) return 0;
  uint64_t size = (static_cast<uint64_t>(needed) / MARSHAL_BUFFER_STEP + 1) * MARSHAL_BUFFER_STEP;
  if (size > 0xFFFFFFFFull) return 0;
  uint8_t* grown = static_cast<uint8_t*>(MemAlloc(static_cast<size_t>(size)));
  if (grown == nullptr) return 0;
  if (*buffer != nullptr) {
    MemCopy(grown, *buffer, *bufferSize);
    MemFree(*buffer);
  }
  *buffer = grown;
  *bufferSize = static_cast<uint32_t>(size);
  return 1;
}

// ---- Building ------------------------------------------------------------------------------

int MarshalRequestBegin(MarshalRequest* request, const MarshalReporter* reporter) {
  if (request == nullptr) return 0;
  request->reporter = reporter;
  request->buffer = static_cast<uint8_t*>(MemAlloc(MARSHAL_BUFFER_STEP));
  request->size = request->buffer != nullptr ? MARSHAL_BUFFER_STEP : 0;
  request->total = s_funcHdr;
  request->position = s_funcHdr;
  request->failed = 0;
  if (request->buffer == nullptr) return REQUEST_FAIL(request, MC_NO_REQUEST_BUFFER);
  return 1;
}

int MarshalPutNull(MarshalRequest* request) {
  if (!Usable(request)) return 0;
  if (!Reserve(request, SIZE_NULL_MARKER)) return 0;
  MemCopy(request->buffer + request->position, kMarshalNullMarker, SIZE_NULL_MARKER);
  request->position += SIZE_NULL_MARKER;
  return 1;
}

int MarshalPutValue32(MarshalRequest* request, uint32_t value, MarshalCheck payloadCheck) {
  if (!Usable(request)) return 0;
  return PutRecord(request, Header(4, 4, 1, 1), &value, 4, payloadCheck);
}

int MarshalPutValue16(MarshalRequest* request, uint16_t value, MarshalCheck payloadCheck) {
  if (!Usable(request)) return 0;
  return PutRecord(request, Header(2, 2, 1, 1), &value, 2, payloadCheck);
}

int MarshalPutStruct(MarshalRequest* request, const void* data, uint32_t size,
                     MarshalCheck payloadCheck) {
  if (!Usable(request)) return 0;
  if (data == nullptr) return MarshalPutNull(request);
  return PutRecord(request, Header(size, size, 1, 1), data, size, payloadCheck);
}

int MarshalPutOut(MarshalRequest* request, const void* pointer, uint32_t size) {
  if (!Usable(request)) return 0;
  if (pointer == nullptr) return MarshalPutNull(request);
  return PutRecord(request, Header(size, size, 1, 1), nullptr, 0, MC_NONE);
}

int MarshalPutInBuffer(MarshalRequest* request, const void* data, int32_t length,
                       MarshalCheck payloadCheck) {
  if (!Usable(request)) return 0;
  if (data == nullptr) return MarshalPutNull(request);
  if (length < 0) return REQUEST_FAIL(request, MC_NONE);
  uint32_t n = static_cast<uint32_t>(length);
  return PutRecord(request, Header(n, n, n, n), data, n, payloadCheck);
}

int MarshalPutOutBuffer(MarshalRequest* request, const void* data, int32_t length) {
  if (!Usable(request)) return 0;
  if (data == nullptr) return MarshalPutNull(request);
  if (length < 0) return REQUEST_FAIL(request, MC_NONE);
  uint32_t n = static_cast<uint32_t>(length);
  return PutRecord(request, Header(1, n, 1, n), nullptr, 0, MC_NONE);
}

int MarshalPutSockAddr(MarshalRequest* request, const void* address, int32_t length,
                       MarshalCheck payloadCheck) {
  if (!Usable(request)) return 0;
  if (address == nullptr) return MarshalPutNull(request);
  if (length < 0) return REQUEST_FAIL(request, MC_NONE);
  uint32_t n = static_cast<uint32_t>(length);
  uint32_t carried = n > MARSHAL_SOCKADDR_MIN ? n : MARSHAL_SOCKADDR_MIN;
  // Only the caller's n bytes are read; a shorter address is padded by the zeroed buffer.
  return PutRecord(request, Header(carried, carried, n, n), address, n, payloadCheck);
}

int MarshalPutString(MarshalRequest* request, const WCHAR* text) {
  if (!Usable(request)) return 0;
  if (text == nullptr) return MarshalPutNull(request);
  uint64_t characters = WideLength(text);
  uint64_t structSize = 2 * (characters + 1);
  if (structSize > 0x7FFFFFFFull) return REQUEST_FAIL(request, MC_STRING_STRUCTSIZE);
  uint64_t bufSize = structSize + s_dataHdr + SIZE_EOD;
  if (bufSize > 0xFFFFFFFFull) return REQUEST_FAIL(request, MC_STRING_BUFSIZE);
  uint32_t bytes = static_cast<uint32_t>(structSize);
  return PutRecord(request, Header(bytes, bytes, 1, 1), text, bytes, MC_SERIALIZE_STRING);
}

int MarshalRequestFinish(MarshalRequest* request, uint32_t functionId) {
  if (!Usable(request)) return 0;
  if (!Reserve(request, 0)) return 0;  // the end marker always has room; kept for clarity
  request->buffer[request->position] = MARSHAL_MESSAGE_END_BYTE;
  request->buffer[request->position + 1] = MARSHAL_MESSAGE_END_BYTE;
  request->total += SIZE_EOM;
  request->position += SIZE_EOM;
  FUNC_HEADER header = {functionId, request->total, MARSHAL_FIELD_COUNT, s_funcHdr, 0, 0};
  if (!Serialize_FUNC_HEADER(&header, s_funcHdr, request->buffer)) {
    return REQUEST_FAIL(request, MC_SERIALIZE_FUNC_HEADER);
  }
  return 1;
}

void MarshalRequestFree(MarshalRequest* request) {
  if (request == nullptr) return;
  if (request->buffer != nullptr) MemFree(request->buffer);
  request->buffer = nullptr;
  request->size = 0;
}

// ---- Reading -------------------------------------------------------------------------------

int MarshalReplyBegin(MarshalReply* reply, const uint8_t* data, uint32_t size,
                      const MarshalReporter* reporter) {
  if (reply == nullptr) return 0;
  reply->data = data;
  reply->size = size;
  reply->position = s_funcHdr;
  reply->reporter = reporter;
  MemSet(&reply->header, 0, sizeof(reply->header));
  if (data == nullptr || size < s_funcHdr ||
      !UnSerialize_FUNC_HEADER(data, s_funcHdr, &reply->header)) {
    MARSHAL_FAIL(reporter, MC_UNSERIALIZE_FUNC_HEADER, u"received 0x%x",
                 data == nullptr ? 0 : size);
    return 0;
  }
  if (reply->header.totalSize != size) {
    MARSHAL_FAIL(reporter, MC_BUFFER_INTEGRITY, u"total 0x%x, received 0x%x",
                 reply->header.totalSize, size);
    return 0;
  }
  return 1;
}

int MarshalGetOut(MarshalReply* reply, void* storage, uint32_t storageSize, uint32_t elementSize,
                  MarshalCheck copyCheck, uint32_t flags, uint32_t* copied) {
  if (copied != nullptr) *copied = 0;
  if (reply == nullptr || reply->data == nullptr) return 0;
  if (AtNullMarker(reply)) {
    if (storage != nullptr || (flags & MARSHAL_RESULT) != 0) {
      MARSHAL_FAIL(reply->reporter, MC_NULL_WHERE_VALUE_DUE);
      return 0;
    }
    reply->position += SIZE_NULL_MARKER;
    return 1;
  }
  DATA_HEADER header;
  uint32_t payload = 0;
  if (!ReadRecordHeader(reply, storage != nullptr, &header, &payload)) return 0;
  uint64_t bytes = static_cast<uint64_t>(header.count) * elementSize;
  uint32_t window = header.structSize < storageSize ? header.structSize : storageSize;
  if (bytes > payload || bytes > storageSize ||
      !MarshalCopy(MARSHAL_WINDOW{storage, window}, storage, reply->data + reply->position,
                   static_cast<size_t>(bytes))) {
    MARSHAL_FAIL(reply->reporter, copyCheck,
                 u"count 0x%x, element 0x%x, payload 0x%x, structSize 0x%x, storage 0x%x",
                 header.count, elementSize, payload, header.structSize, storageSize);
    return 0;
  }
  if (!FinishRecord(reply, payload, flags)) return 0;
  if (copied != nullptr) *copied = header.count;
  return 1;
}

int MarshalGetString(MarshalReply* reply, WCHAR** text, uint32_t capacityBytes, uint32_t flags) {
  if (reply == nullptr || reply->data == nullptr) return 0;
  if (text == nullptr) {
    MARSHAL_FAIL(reply->reporter, MC_VALUE_FOR_NULL_POINTER);
    return 0;
  }
  if (AtNullMarker(reply)) {
    if ((flags & MARSHAL_RESULT) != 0) {
      MARSHAL_FAIL(reply->reporter, MC_NULL_WHERE_VALUE_DUE);
      return 0;
    }
    if (*text != nullptr) MemFree(*text);
    *text = nullptr;
    reply->position += SIZE_NULL_MARKER;
    return 1;
  }
  DATA_HEADER header;
  uint32_t payload = 0;
  if (!ReadRecordHeader(reply, true, &header, &payload)) return 0;
  // Room for the text the peer declares, rounded to whole characters, plus a NUL of our own,
  // so the block always ends in one even when the payload does not.
  uint64_t textRoom = (static_cast<uint64_t>(header.structSize) + 1) & ~1ull;
  uint64_t blockSize = textRoom + sizeof(WCHAR);
  WCHAR* block = *text;
  bool allocated = false;
  if (block == nullptr) {
    block = blockSize > 0xFFFFFFFFull
                ? nullptr
                : static_cast<WCHAR*>(MemAlloc(static_cast<size_t>(blockSize)));
    if (block == nullptr) {
      MARSHAL_FAIL(reply->reporter, MC_ALLOC_STRING, u"structSize 0x%x", header.structSize);
      return 0;
    }
    allocated = true;
  } else if (capacityBytes < blockSize) {
    MARSHAL_FAIL(reply->reporter, MC_UNSERIALIZE_WCHAR, u"capacity 0x%x, needed 0x%x",
                 capacityBytes, static_cast<uint32_t>(blockSize));
    return 0;
  }
  uint32_t bytes = header.structSize < payload ? header.structSize : payload;
  MARSHAL_WINDOW window = {block, static_cast<size_t>(header.structSize)};
  if (!MarshalCopy(window, block, reply->data + reply->position, bytes)) {
    if (allocated) MemFree(block);
    MARSHAL_FAIL(reply->reporter, MC_UNSERIALIZE_WCHAR, u"structSize 0x%x, copy 0x%x",
                 header.structSize, bytes);
    return 0;
  }
  // Clear from the end of the copy through the closing NUL (a reused block holds old text).
  uint8_t* raw = reinterpret_cast<uint8_t*>(block);
  MemSet(raw + bytes, 0, static_cast<size_t>(blockSize - bytes));
  if (!FinishRecord(reply, payload, flags)) {
    if (allocated) MemFree(block);
    return 0;
  }
  *text = block;
  return 1;
}
