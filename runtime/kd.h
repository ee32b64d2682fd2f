// Base types, status values and the one gate through which agent code reaches the Keld.
//
// Agent code includes only this header and the headers of other agent subsystems: no standard
// library containers, no allocator, no libc I/O. Every effect on the world is a numbered Keld
// service called through KdService.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef char16_t WCHAR;    // one UTF-16 code unit
typedef int32_t NTSTATUS;  // 0 success, negative failure (NT style)
typedef uint32_t KD_UI_HANDLE;
typedef int32_t KD_STATUS;
typedef int32_t BOOL;
typedef uint32_t ULONG;
typedef uint32_t DWORD;
typedef uint16_t WORD;
typedef uint8_t BYTE;

#define NT_SUCCESS(s) (static_cast<NTSTATUS>(s) >= 0)

// Status values shared across subsystems.
inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001u);
inline constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = static_cast<NTSTATUS>(0xC0000002u);
inline constexpr NTSTATUS STATUS_ACCESS_VIOLATION = static_cast<NTSTATUS>(0xC0000005u);
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008u);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000Du);
inline constexpr NTSTATUS STATUS_NO_MEMORY = static_cast<NTSTATUS>(0xC0000017u);
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023u);
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = static_cast<NTSTATUS>(0xC000009Au);
inline constexpr NTSTATUS STATUS_REQUEST_FAILED = static_cast<NTSTATUS>(0xC0002016u);
inline constexpr NTSTATUS E_FAIL_STATUS = static_cast<NTSTATUS>(0x80004005u);
inline constexpr NTSTATUS E_INVALIDARG_STATUS = static_cast<NTSTATUS>(0x80070057u);
inline constexpr NTSTATUS E_OUTOFMEMORY_STATUS = static_cast<NTSTATUS>(0x8007000Eu);
inline constexpr NTSTATUS E_INSUFFICIENT_BUFFER_STATUS = static_cast<NTSTATUS>(0x8007007Au);

// Keld service numbers used by the agents.
enum KdServiceNumber : uint32_t {
  KD_SVC_CONTINUE = 0x3000,       // context, 0
  KD_SVC_RAISE = 0x3001,          // exception record, context, first-chance switch
  KD_SVC_ALLOC_PAGES = 0x3004,    // page count, 1 -> address or 0
  KD_SVC_FREE_PAGES = 0x3005,     // page address
  KD_SVC_HOST_CALL = 0x3006,      // request, length, reply head, 8, &received
  KD_SVC_HOST_REPLY = 0x3007,     // buffer, length
  KD_SVC_DEBUG_PRINT = 0x3009,    // zero-terminated byte text
  KD_SVC_CHANNEL_OPEN = 0x300c,   // &handle, object attributes, status block
  KD_SVC_CHANNEL_READ = 0x300d,   // handle, status block, buffer, length
  KD_SVC_CHANNEL_WRITE = 0x300e,  // handle, status block, buffer, length
  KD_SVC_CHANNEL_CLOSE = 0x300f,  // handle
  KD_SVC_EXIT = 0x3011,           // exit code
  KD_SVC_EVENT_CREATE = 0x3012,   // 0, 1, 0, &handle
  KD_SVC_EVENT_SIGNAL = 0x3014,   // handle
  KD_SVC_EVENT_RESET = 0x3015,    // handle
  KD_SVC_EVENT_WAIT = 0x3016,     // handle, timeout
  KD_SVC_IDENTITY = 0x301b,       // 20-byte buffer, &length
  KD_SVC_KCAID = 0x301d,          // buffer or null, &length
};

// The service gate. The argument words are pointer-sized on this machine; their order and
// count are those of the service table. The result is a 32-bit status unless the service says
// otherwise (0x3004 answers an address). Provided by the Keld (platform/keld) or by a test Keld.
extern "C" uintptr_t KdService(uint32_t number, uintptr_t* args);

// The calling thread's block: word 0 heads the exception handler chain, word 1 is the stack
// base (the address of the Keld's per-thread record), word 2 the stack limit. In the
// per-thread record, word 4 holds the runtime block's address and word 5 the last-error value.
extern "C" uintptr_t* KdThreadBlock(void);

// The software interrupt the Keld offers as its assertion trap. Does not return.
extern "C" [[noreturn]] void KdAssertionTrap(void);

// Records of the channel services (0x300c to 0x300e). On this machine the words of the object
// attributes are pointer-sized; the counted name keeps its 16-bit length and capacity.
struct KD_COUNTED_NAME {
  uint16_t length;    // bytes of text, without a NUL
  uint16_t capacity;  // bytes of the buffer
  const WCHAR* text;
};

struct KD_OBJECT_ATTRIBUTES {
  uintptr_t size;  // 24
  uintptr_t root;  // 0
  const KD_COUNTED_NAME* name;
  uintptr_t attributes;           // 0
  uintptr_t security_descriptor;  // 0
  uintptr_t security_quality;     // 0
};

struct KD_STATUS_BLOCK {
  uint32_t status;
  uint32_t information;  // bytes delivered by a read
};
