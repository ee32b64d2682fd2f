// The agent runtime: start-up and exit, the runtime lock, the process heap, debug output,
// guarded regions and the bounded UTF-16 string helpers. Every agent subsystem builds on this.
#pragma once

#include <stdarg.h>

#include "runtime/kd.h"

typedef void* HANDLE;

// ---- Start-up and exit -------------------------------------------------------------------

// The entry the Keld calls. Never returns except through the exit service.
extern "C" [[noreturn]] void AgentStart(void);
// Full exit: exit routines, pre-terminators, terminators, then the exit service.
[[noreturn]] void AgentExit(int code);
// Quick exit: terminators only, then the exit service. Used on every start-up failure.
[[noreturn]] void AgentQuickExit(int code);
// Provided by each agent program.
int AgentMain(void);

// ---- Runtime lock ------------------------------------------------------------------------

struct KD_LOCK {
  volatile uint32_t locked;   // 0 free, 1 held
  volatile uint32_t waiters;  // callers inside LockAcquire or holding the lock
  uintptr_t event;            // Keld event handle (service 0x3012)
};

NTSTATUS LockInit(KD_LOCK* lock);
void LockAcquire(KD_LOCK* lock);
void LockRelease(KD_LOCK* lock);

// ---- Process heap ------------------------------------------------------------------------
//
// A size-class allocator over Keld pages (runtime/heap.cpp). Cost, for b blocks in a segment
// (at most 256 in a page), independent of the number of live blocks:
//  - HeapAlloc under 16,369 bytes: O(1). Classes of one size (under 512 bytes) take their
//    list's head; in the classes of several sizes a size index names the first block that fits
//    and the place of a split-off rest (up to 32 blocks there are walked before the index is
//    made). The segment's map comes by the block's slot, without a lookup. A new segment
//    costs one page call to the Keld.
//  - HeapAlloc of more: one page call, O(1) besides.
//  - HeapFree: one lookup of the pointer's page in the member table (in the record page, in
//    Keld pages once the record page has no map for a new one-page segment, about 40 members)
//    finds a large block, a one-page segment, or else up to four more the start of a longer
//    segment; a one-page segment with a map (every one, past those 40) tells a handed-out
//    block in O(1), any other walks its b entries (then takes a map if one is free). Merging
//    and the list insert are O(1), a released segment O(b) and a page call.
//  - The aids' pages come from the Keld as they grow and go back as they shrink, now and then
//    an O(members) or O(free blocks) rebuild; if the Keld refuses them, the heap walks the
//    slots, overflow list and class lists instead, with the same results.
//  - With HEAP_TRACE each alloc and free also walks the segment's entries (O(b)); builds with
//    assertions fill the slack and freed bytes (O(block size)).
// Flags given to HeapAlloc or HeapFree are added to the heap's own for good (HEAP_TRACE stays on).

inline constexpr uint32_t HEAP_NO_LOCK = 0x1;  // the caller serialises; the heap lock is not taken
inline constexpr uint32_t HEAP_TRACE = 0x80000;  // debug lines and consistency walks

// A new heap on one Keld page. Null with STATUS_NO_MEMORY when the page cannot be had; `status`
// may be null.
HANDLE HeapCreate(uint32_t flags, NTSTATUS* status);
// `size` zeroed bytes, 8-byte aligned, whatever the flags. Null with STATUS_INVALID_PARAMETER
// for a null heap or a size of 0; null with STATUS_NO_MEMORY when the Keld has no pages, or for
// a size past what a large block can describe (127 pages less 16 bytes). `status` may be null.
void* HeapAlloc(HANDLE heap, uint32_t flags, size_t size, NTSTATUS* status);
// STATUS_SUCCESS for a block of this heap, and for a null pointer (nothing done).
// STATUS_INVALID_PARAMETER for a null heap, and for any pointer that is not the start of a busy
// block this heap handed out (foreign, interior, misaligned, already freed, in pages given back):
// such a pointer is refused without reading or changing anything outside the heap's own pages.
// Under HEAP_TRACE a segment found inconsistent is reported and refused the same way.
NTSTATUS HeapFree(HANDLE heap, uint32_t flags, void* pointer);
// The heap's pages in use (its own page, segments and large blocks); for tests and checks.
uint32_t HeapPagesInUse(HANDLE heap);

// The process heap, created on first use under the runtime lock; null if it cannot be made.
HANDLE GetProcessHeap(void);
void* MemAlloc(size_t size);
void MemFree(void* pointer);

// ---- Exceptions and guarded regions ------------------------------------------------------

inline constexpr NTSTATUS STATUS_DEBUG_PRINT_EXCEPTION = static_cast<NTSTATUS>(0x40010006u);
inline constexpr uint32_t EXCEPTION_NONCONTINUABLE = 0x1;
inline constexpr uint32_t KD_EXCEPTION_MAX_PARAMETERS = 15;

struct KD_EXCEPTION_RECORD {
  NTSTATUS code;
  uint32_t flags;
  KD_EXCEPTION_RECORD* chained;
  void* address;
  uint32_t parameter_count;
  uintptr_t parameters[KD_EXCEPTION_MAX_PARAMETERS];
};

// What a filter answers, as in the structured exception model.
inline constexpr long EXCEPTION_EXECUTE_HANDLER = 1;
inline constexpr long EXCEPTION_CONTINUE_SEARCH = 0;
inline constexpr long EXCEPTION_CONTINUE_EXECUTION = -1;

typedef long (*KdExceptionFilter)(const KD_EXCEPTION_RECORD* record, void* filter_context);

// Runs body(argument) in a guarded region whose filter is `filter` (every exception is
// accepted when it is null). Returns 0 when the body finished; when an exception reached the
// region and the filter answered EXCEPTION_EXECUTE_HANDLER, the region is unwound and the
// exception's code is returned (never 0 for a real exception).
NTSTATUS KdGuarded(void (*body)(void* argument), void* argument, KdExceptionFilter filter,
                   void* filter_context);

// Raises an exception from agent code (first chance). Returns only when it was continued,
// for example when a debugger took a debug-print exception.
void KdRaiseException(NTSTATUS code, uint32_t flags, uint32_t parameter_count,
                      const uintptr_t* parameters);

// ---- Exception delivery between the Keld and the runtime ---------------------------------
//
// The Keld delivers an exception by calling the dispatcher whose address is the first word of
// the runtime block, with the exception record and a processor context. A context captured by
// KdRaiseException resumes the raising call; a context made by the Keld for a memory fault
// resumes the faulting instruction. Service 0x3000 resumes either.

inline constexpr NTSTATUS STATUS_NONCONTINUABLE_EXCEPTION = static_cast<NTSTATUS>(0xC0000025u);
inline constexpr NTSTATUS STATUS_INVALID_DISPOSITION = static_cast<NTSTATUS>(0xC0000026u);
inline constexpr NTSTATUS STATUS_UNWIND = static_cast<NTSTATUS>(0xC0000027u);
inline constexpr uint32_t EXCEPTION_UNWINDING = 0x2;

inline constexpr uint32_t KD_CONTEXT_RAISED = 1;  // captured by the raising agent code
inline constexpr uint32_t KD_CONTEXT_FAULT = 2;   // made by the Keld for a memory fault

struct KD_CONTEXT {
  uint32_t kind;  // KD_CONTEXT_RAISED or KD_CONTEXT_FAULT
  uint32_t reserved;
  void* resume[5];  // resume point of a raise (runtime/resume_point.h)
  void* keld;       // the Keld's own record of a fault
  uintptr_t pc;     // raising or faulting instruction, for messages
};

// Dispositions a frame handler answers.
inline constexpr uint32_t KD_DISPOSITION_CONTINUE_EXECUTION = 0;
inline constexpr uint32_t KD_DISPOSITION_CONTINUE_SEARCH = 1;

struct KD_EXCEPTION_REGISTRATION;
typedef uint32_t (*KdFrameHandler)(KD_EXCEPTION_RECORD* record,
                                   KD_EXCEPTION_REGISTRATION* registration, KD_CONTEXT* context,
                                   void* dispatcher_context);

// One record of the frame-based handler chain headed by word 0 of the thread block. The chain
// ends with a null next pointer.
struct KD_EXCEPTION_REGISTRATION {
  KD_EXCEPTION_REGISTRATION* next;
  KdFrameHandler handler;
};

typedef void (*KdExceptionDispatcher)(KD_EXCEPTION_RECORD* record, KD_CONTEXT* context);

// The runtime's dispatcher: walks the handler chain; resumes through 0x3000 when a handler asks
// to, otherwise hands the exception back through 0x3001 as unhandled (second chance).
extern "C" void KdDispatchException(KD_EXCEPTION_RECORD* record, KD_CONTEXT* context);

// ---- Runtime block -----------------------------------------------------------------------

// One per process. The Keld reads the first word; the rest are the runtime's globals.
struct KD_RUNTIME_BLOCK {
  uintptr_t dispatcher;            // KdDispatchException, stored by start-up
  void* kcaid;                     // the agent's KCAID buffer, null until start-up fetched it
  HANDLE heap;                     // process heap, null until first use
  KD_LOCK lock;                    // guards the lazy creation of the process heap
  uintptr_t* area_record;          // points at area_record_words once start-up filled it
  uint8_t area[12];                // zeroed, for the Keld
  uintptr_t area_record_words[2];  // {64, address of area}
};

KD_RUNTIME_BLOCK* KdRuntimeBlock(void);

// Steps 1 and 2 of start-up: hook the dispatcher and the runtime block into the Keld's thread
// record and initialise the runtime lock (a failing lock takes the assertion trap). AgentStart
// does this; test harnesses call it to use agent routines without starting an agent.
void RuntimeAttach(void);

// Byte length of the KCAID fetched at start-up (0 before).
uint32_t KdKcaidLength(void);

// ---- Thread's last error -----------------------------------------------------------------

void KdSetLastError(DWORD error);  // no effect when the thread block has no stack base
DWORD KdGetLastError(void);

// ---- Debug output ------------------------------------------------------------------------

void DebugPrint(const WCHAR* format, ...);
void DebugOutputString(const char* text);

// ---- Assertions of our own invariants ------------------------------------------------------
//
// DV_ASSERT(cond) states an invariant of our own code: when it fails, the code is wrong, so
// the agent reports "Assertion Failed" with the source, the line and the condition through
// the debug output and stops in the Keld's assertion trap. Outside input (a host reply, an
// event document, a file) is never checked with it: wrong input gives a status. Compiled into
// Debug and sanitizer builds only; elsewhere the condition is not evaluated.
#if !defined(NDEBUG) || defined(DV_SANITIZE)
#define DV_ASSERTIONS 1
#else
#define DV_ASSERTIONS 0
#endif

#define DV_WIDE_TEXT(text) u"" text
#if defined(__FILE_NAME__)
#define DV_SOURCE_NAME DV_WIDE_TEXT(__FILE_NAME__)
#else
#define DV_SOURCE_NAME DV_WIDE_TEXT(__FILE__)
#endif

// Prints the assertion message and takes the assertion trap.
[[noreturn]] void KdAssertFailed(const WCHAR* source, int line, const WCHAR* expression);

#if DV_ASSERTIONS
#define DV_ASSERT(cond) \
  ((cond) ? (void)0 : KdAssertFailed(DV_SOURCE_NAME, __LINE__, DV_WIDE_TEXT(#cond)))
#else
#define DV_ASSERT(cond) ((void)sizeof(!(cond)))
#endif

// The assertion message of the marshalling checks; the caller then takes its failure path.
#define KD_ASSERT_REPORT(source, expression_text)                                          \
  DebugPrint(u"Assertion Failed\n    %s(%d)\n    %s\n", static_cast<const WCHAR*>(source), \
             __LINE__, static_cast<const WCHAR*>(expression_text))

// ---- String helpers (capacities in UTF-16 characters unless said otherwise) --------------

// Formats into `destination`, which holds `capacity` characters and then the NUL: at most
// `capacity` characters are written and the text always ends with a NUL, so the buffer must have
// room for capacity + 1. Answers the characters written, NUL not counted; -1 when the text was
// cut (the first `capacity` characters stay, terminated), and -1 with nothing written when
// `destination` or `format` is null. Conversions: c C s S d i u x X p, flags - 0 #, width,
// precision, sizes h l w t I32 I64 (runtime/format.cpp).
int StrFormatV(WCHAR* destination, size_t capacity, const WCHAR* format, va_list arguments);
// The bounded front ends: `capacity` counts the NUL. STATUS_SUCCESS when the whole text fit;
// otherwise the text is cut, terminated, and the answer is a failure status.
NTSTATUS StrVPrintf(WCHAR* destination, size_t capacity, const WCHAR* format, va_list arguments);
NTSTATUS StrPrintf(WCHAR* destination, size_t capacity, const WCHAR* format, ...);
NTSTATUS StrPrintfBytes(WCHAR* destination, size_t capacity_bytes, const WCHAR* format, ...);
NTSTATUS StrCopy(WCHAR* destination, size_t capacity, const WCHAR* source);
NTSTATUS StrCopyN(WCHAR* destination, size_t capacity, const WCHAR* source, size_t maximum);
NTSTATUS StrAppend(WCHAR* destination, size_t capacity, const WCHAR* source);
NTSTATUS StrLength(const WCHAR* text, size_t capacity, size_t* length);
int WideCompare(const WCHAR* a, const WCHAR* b);
size_t WideLength(const WCHAR* text);

// Freestanding byte helpers (the compiler may also emit calls to memcpy/memset/memmove/memcmp,
// which the runtime provides for agent programs).
void MemCopy(void* destination, const void* source, size_t length);
void MemSet(void* destination, int value, size_t length);
int MemCompare(const void* a, const void* b, size_t length);

// Zeroes a secret (a key, a plaintext, a private digit) in a way the compiler cannot drop, even
// when the memory is about to go out of scope or back to the heap.
void SecureZero(void* destination, size_t length);
// Whether the two ranges hold the same bytes; the time depends on the length only, never on
// where the bytes first differ. For tags, identity values and other compared secrets.
bool ConstantTimeEqual(const void* a, const void* b, size_t length);
