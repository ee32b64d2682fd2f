// The marshalling engine: the one byte format of every request that leaves an agent and of
// every reply that comes back, whether it goes to the host (file and socket proxies) or to
// the OSK engine (UI engine calls).
//
// A message is a 24-byte FUNC_HEADER, one record per argument, and the end marker 0x2222.
// A record is a 16-byte DATA_HEADER, the payload, and the record end marker 0x1111. A null
// pointer argument is sent as the 10-byte null marker "NULL_PTR!\0" in place of its record.
// Header fields are big-endian 32-bit values; payloads are the arguments' memory images.
//
// How a caller uses it (the host proxies and the engine calls follow the same steps):
//
//   MarshalRequest request;
//   if (!MarshalRequestBegin(&request, reporter)) return failure;      // 4,096 zeroed bytes
//   MarshalPutValue32(&request, window, MC_SERIALIZE_KD_UI_HANDLE);     // one call per
//   MarshalPutString(&request, markup);                                 // argument, in order
//   ...
//   if (!MarshalRequestFinish(&request, 0x1011)) { MarshalRequestFree(&request); return f; }
//   // request.buffer holds request.total bytes: hand them to the transport.
//   uint8_t* reply = 0; uint32_t replyLength = 0;  transport(...);
//   MarshalReply in;
//   int ok = MarshalReplyBegin(&in, reply, replyLength, reporter);      // size + total checks
//   // in.header.errorCode is the host's error code (the proxies store it as last error).
//   ok = ok && MarshalGetOut(&in, handleOut, 4, 4, MC_UNSERIALIZE_KD_UI_HANDLE,
//                            MARSHAL_CHECK_END, 0);                     // an out-argument
//   ok = ok && MarshalGetOut(&in, &status, 4, 4, MC_UNSERIALIZE_KD_STATUS,
//                            MARSHAL_RESULT | MARSHAL_CHECK_END, 0);    // the result
//   MarshalRequestFree(&request); MemFree(reply);
//
// The put functions are sticky: once one fails, the request is marked failed and every later
// put and the finish return 0 at once, so a caller may write all its arguments and test the
// outcome of MarshalRequestFinish only. The get functions are not sticky; stop at the first 0.
//
// Failed checks: every check has a fixed text (MarshalCheckText). A MarshalReporter, when
// given, is called once for the check that failed, with the line of the check in the engine
// and its text; the engine calls turn that into an assertion message, the host proxies pass
// no reporter and fail silently. Nothing here allocates except MarshalRequestBegin,
// GrowMarshalBuffer and MarshalGetString, all through the process heap.
//
// Deliberate strictness beyond the bare format, so an untrusted peer cannot steer a copy:
// all size arithmetic (count x element size, bufSize - 18, running totals) is done in 64 bits
// and a record whose bufSize is below 18 is rejected as a payload that does not fit.
#pragma once

#include "runtime/kd.h"

// ---- Format constants ----------------------------------------------------------------------

inline constexpr uint32_t s_funcHdr = 24;                  // FUNC_HEADER bytes
inline constexpr uint32_t s_dataHdr = 16;                  // DATA_HEADER bytes
inline constexpr uint32_t SIZE_EOD = 2;                    // record end marker 0x1111
inline constexpr uint32_t SIZE_EOM = 2;                    // message end marker 0x2222
inline constexpr uint32_t SIZE_NULL_MARKER = 10;           // "NULL_PTR!" and a zero byte
inline constexpr uint32_t MARSHAL_BUFFER_STEP = 4096;      // first size and growth step
inline constexpr uint32_t MARSHAL_FIELD_COUNT = 6;         // FUNC_HEADER field count
inline constexpr uint8_t MARSHAL_RECORD_END_BYTE = 0x11;   // both bytes of 0x1111
inline constexpr uint8_t MARSHAL_MESSAGE_END_BYTE = 0x22;  // both bytes of 0x2222
inline constexpr uint32_t MARSHAL_SOCKADDR_MIN = 16;       // socket addresses carry >= 16 bytes

// The 10 bytes of the null marker.
extern const uint8_t kMarshalNullMarker[SIZE_NULL_MARKER];

// In memory, host order; on the wire, six big-endian 32-bit fields in this order.
struct FUNC_HEADER {
  uint32_t functionId;
  uint32_t totalSize;   // whole message, header and end marker included
  uint32_t fieldCount;  // 6 in a request
  uint32_t headerSize;  // 24 in a request
  uint32_t errorCode;   // 0 in a request; the host's error code in a reply
  uint32_t reserved;    // 0
};

// In memory, host order; on the wire, four big-endian 32-bit fields in this order.
struct DATA_HEADER {
  uint32_t bufSize;     // 16 + payload + 2
  uint32_t structSize;  // bytes of the receiver's storage (capacity x element size)
  uint32_t count;       // elements carried in the payload
  uint32_t capacity;    // elements the receiver's storage holds
};

// A range of memory that a payload copy must stay inside.
struct MARSHAL_WINDOW {
  void* base;
  size_t size;
};

// ---- Primitives (1 on success, 0 on failure) -----------------------------------------------

// Copies count x elementSize bytes from source to destination, reversing the bytes of each
// element when elementSize > 1 (so one routine turns a 32-bit field big-endian on write and
// back on read). 0 without copying when the bytes exceed `room` or a pointer is null.
int MarshalField(uint32_t count, uint32_t elementSize, void* destination, size_t room,
                 const void* source);

// Six fields at destination / from source, each written with the room that is left.
// 0 when a pointer is null or the 24 bytes exceed the room.
int Serialize_FUNC_HEADER(const FUNC_HEADER* header, size_t room, uint8_t* destination);
int UnSerialize_FUNC_HEADER(const uint8_t* source, size_t room, FUNC_HEADER* header);

// The same for the four fields (16 bytes) of a DATA_HEADER.
int Serialize_DATA_HEADER(const DATA_HEADER* header, size_t room, uint8_t* destination);
int UnSerialize_DATA_HEADER(const uint8_t* source, size_t room, DATA_HEADER* header);

// Copies length bytes unchanged when both pointers are non-null and
// [destination, destination + length) lies inside the window; otherwise copies nothing.
int MarshalCopy(MARSHAL_WINDOW window, void* destination, const void* source, size_t length);

// Replaces *buffer (of *bufferSize bytes) by a zeroed heap block of
// (needed / 4096 + 1) x 4096 bytes holding the old contents, and frees the old block.
// On allocation failure nothing changes and the result is 0.
int GrowMarshalBuffer(size_t needed, uint32_t* bufferSize, uint8_t** buffer);

// ---- Checks and their texts ----------------------------------------------------------------

enum MarshalCheck {
  MC_NONE = 0,
  MC_NO_REQUEST_BUFFER,         // "NULL != cv_inBuf"
  MC_OUT_OF_MEMORY,             // "!\"OUT OF MEMORY\""
  MC_STRING_BUFSIZE,            // "dataHdr.bufSize > s_dataHdr+SIZE_EOD"
  MC_STRING_STRUCTSIZE,         // "dataHdr.structSize > 0"
  MC_SERIALIZE_DATA_HEADER,     // "!\"Serialize_DATA_HEADER FAILED\""
  MC_SERIALIZE_FUNC_HEADER,     // "!\" Serialize_FUNC_HEADER FAILED\""
  MC_SERIALIZE_BOOL,            // "!\"Serialize_BOOL FAILED\""
  MC_SERIALIZE_KD_UI_HANDLE,    // "!\"Serialize_KD_UI_HANDLE FAILED\""
  MC_SERIALIZE_STRING,          // "!\"Serialize_STRING FAILED\""
  MC_UNSERIALIZE_FUNC_HEADER,   // "!\"UnSerialize_FUNC_HEADER FAILED!\""
  MC_BUFFER_INTEGRITY,          // "!\"BUFFER INTEGRITY FAILED!\""
  MC_NULL_WHERE_VALUE_DUE,      // "tmpData == NULL"
  MC_UNSERIALIZE_DATA_HEADER,   // "!\"UnSerialize_DATA_HEADER FAILED\""
  MC_VALUE_FOR_NULL_POINTER,    // "NULL != tmpData"
  MC_PAYLOAD_DOES_NOT_FIT,      // "tmpSize < outLength-pos"
  MC_UNSERIALIZE_KD_UI_HANDLE,  // "!\"UnSerialize_KD_UI_HANDLE FAILED!\""
  MC_UNSERIALIZE_KD_STATUS,     // "!\"UnSerialize_KD_STATUS FAILED!\""
  MC_UNSERIALIZE_ULONG,         // "!\"UnSerialize_ULONG FAILED!\""
  MC_UNSERIALIZE_WCHAR,         // "!\"UnSerialize_WCHAR FAILED!\""
  MC_ALLOC_STRING,              // "!\"Alloc_STRING FAILED!\""
  MC_COUNT
};

// The text of a check (UTF-16, NUL-terminated); an empty text for MC_NONE or an unknown value.
const WCHAR* MarshalCheckText(MarshalCheck check);

// Called once for a failed check. `line` is the line of the check in the engine's source;
// `values` shows what failed it (e.g. "total 0x31, received 0x30"), empty when it has none.
struct MarshalReporter {
  void (*report)(void* context, MarshalCheck check, int line, const WCHAR* text,
                 const WCHAR* values);
  void* context;
};

// ---- Building a request --------------------------------------------------------------------

struct MarshalRequest {
  uint8_t* buffer;                  // heap block, zero-filled; owned by the request
  uint32_t size;                    // bytes of the block
  uint32_t total;                   // running total; after MarshalRequestFinish, the message length
  uint32_t position;                // where the next record goes
  int failed;                       // set by the first failing put; later calls do nothing
  const MarshalReporter* reporter;  // null: silent
};

// Allocates the 4,096-byte buffer; total and position start at 24.
// Fails with MC_NO_REQUEST_BUFFER (the request is then failed and holds no buffer).
int MarshalRequestBegin(MarshalRequest* request, const MarshalReporter* reporter);

// The null marker in place of a pointer argument's record.
int MarshalPutNull(MarshalRequest* request);

// 32-bit and 16-bit values (bufSize 22 / 20). payloadCheck names the payload step in a report
// (MC_SERIALIZE_BOOL or MC_SERIALIZE_KD_UI_HANDLE; any value for a silent caller).
int MarshalPutValue32(MarshalRequest* request, uint32_t value, MarshalCheck payloadCheck);
int MarshalPutValue16(MarshalRequest* request, uint16_t value, MarshalCheck payloadCheck);

// An input structure of `size` bytes (bufSize size + 18), or the null marker when data is null.
int MarshalPutStruct(MarshalRequest* request, const void* data, uint32_t size,
                     MarshalCheck payloadCheck);

// An out-argument of `size` bytes: the payload space is reserved and left zero; the null
// marker when pointer is null. The pointer is only tested, never read.
int MarshalPutOut(MarshalRequest* request, const void* pointer, uint32_t size);

// Byte buffers of `length` bytes; the null marker when data is null; a negative length fails
// the request (no check text). Input: bufSize n + 18, count = capacity = n, the n bytes.
// Output: bufSize 19, structSize n, count 1, capacity n, one zero byte.
int MarshalPutInBuffer(MarshalRequest* request, const void* data, int32_t length,
                       MarshalCheck payloadCheck);
int MarshalPutOutBuffer(MarshalRequest* request, const void* data, int32_t length);

// A socket address of `length` bytes: max(length, 16) bytes of payload with count and
// capacity = length. Only the caller's `length` bytes are read; the rest of the 16 stays zero.
int MarshalPutSockAddr(MarshalRequest* request, const void* address, int32_t length,
                       MarshalCheck payloadCheck);

// A NUL-terminated UTF-16 string: structSize 2 x (k + 1), the text with its NUL; the null
// marker when text is null. Sizes that overflow fail with MC_STRING_STRUCTSIZE /
// MC_STRING_BUFSIZE; a failed copy reports MC_SERIALIZE_STRING.
int MarshalPutString(MarshalRequest* request, const WCHAR* text);

// Writes the end marker and the FUNC_HEADER (functionId, total, 6, 24, 0, 0). After success
// request->buffer holds request->total bytes of message.
int MarshalRequestFinish(MarshalRequest* request, uint32_t functionId);

// Frees the buffer (if any); safe to call twice and after a failed begin.
void MarshalRequestFree(MarshalRequest* request);

// ---- Reading a reply -----------------------------------------------------------------------

struct MarshalReply {
  const uint8_t* data;  // the reply block (not owned)
  uint32_t size;        // its length as the transport reported it
  uint32_t position;    // next record; may pass size after the last record's marker
  FUNC_HEADER header;   // the reply's function header, valid after MarshalReplyBegin
  const MarshalReporter* reporter;
};

// Checks that the reply has at least 24 bytes (MC_UNSERIALIZE_FUNC_HEADER, also for a null
// block) and that its total-size field equals size (MC_BUFFER_INTEGRITY); position = 24.
int MarshalReplyBegin(MarshalReply* reply, const uint8_t* data, uint32_t size,
                      const MarshalReporter* reporter);

// Flags of MarshalGetOut / MarshalGetString.
inline constexpr uint32_t MARSHAL_RESULT = 0x1;     // the result: a null marker is a failure
inline constexpr uint32_t MARSHAL_CHECK_END = 0x2;  // the byte after the payload must be 0x11

// Reads the next record into the caller's storage (an out-argument or the result).
//  - a null marker (10 bytes wholly inside the reply): accepted when storage is null and this
//    is not the result; else MC_NULL_WHERE_VALUE_DUE. *copied = 0.
//  - otherwise a DATA_HEADER (MC_UNSERIALIZE_DATA_HEADER when 16 bytes do not remain); storage
//    must not be null (MC_VALUE_FOR_NULL_POINTER); the payload bufSize - 18 must be smaller
//    than what is left of the reply (MC_PAYLOAD_DOES_NOT_FIT); count x elementSize bytes must
//    fit both the payload and storageSize and are copied into the window
//    {storage, min(structSize, storageSize)} (copyCheck on failure).
//  - with MARSHAL_CHECK_END the byte after the payload must be 0x11 (MC_BUFFER_INTEGRITY);
//    out-arguments always pass it, the host proxies' result records do not.
// `copied`, when not null, receives the element count copied, or 0 when any check failed.
// Storage is written by the one copy of the record, once its header and sizes have passed and
// before its end marker is checked: a record that then fails MC_BUFFER_INTEGRITY has already
// written the storage.
int MarshalGetOut(MarshalReply* reply, void* storage, uint32_t storageSize, uint32_t elementSize,
                  MarshalCheck copyCheck, uint32_t flags, uint32_t* copied);

// Reads a returned string into *text (engine calls).
//  - null marker: frees a string that *text holds (MemFree) and sets *text to null.
//  - otherwise, when *text is null, a zeroed heap block of structSize (rounded up to even) + 2
//  bytes is allocated
//    (MC_ALLOC_STRING) and its address stored in *text once the record has passed; when *text
//    is not null its block is reused and `capacityBytes` must be at least that size.
//    min(structSize, bufSize - 18) payload bytes are copied (MC_UNSERIALIZE_WCHAR) and the
//    block always ends with a NUL, whatever the peer sent.
// `text` itself must not be null (MC_VALUE_FOR_NULL_POINTER). A block allocated here is freed
// again when a later check of the same record fails.
int MarshalGetString(MarshalReply* reply, WCHAR** text, uint32_t capacityBytes, uint32_t flags);
