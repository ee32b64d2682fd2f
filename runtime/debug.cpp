// Debug output. A line is formatted, narrowed to bytes and raised as a debug-print exception,
// so an attached debugger can take it; when nobody takes it, the exception comes back to the
// guarded region here and the text goes to the Keld's debug channel (service 0x3009).
#include "runtime/runtime_internal.h"

namespace {

constexpr size_t kLine = 1024;

struct RaiseText {
  const char* text;
  size_t bytes;  // the terminating 0 included
};

void RaiseDebugPrint(void* argument) {
  RaiseText* raise = static_cast<RaiseText*>(argument);
  uintptr_t parameters[2] = {static_cast<uintptr_t>(raise->bytes),
                             reinterpret_cast<uintptr_t>(raise->text)};
  KdRaiseExceptionAt(STATUS_DEBUG_PRINT_EXCEPTION, 0, 2, parameters,
                     reinterpret_cast<void*>(&DebugOutputString));
}

}  // namespace

void DebugOutputString(const char* text) {
  if (!text) return;
  RaiseText raise{text, 1};
  while (text[raise.bytes - 1] != 0) ++raise.bytes;
  if (KdGuarded(&RaiseDebugPrint, &raise, nullptr, nullptr) != STATUS_SUCCESS) {
    KdCall(KD_SVC_DEBUG_PRINT, reinterpret_cast<uintptr_t>(text));
  }
}

void DebugPrint(const WCHAR* format, ...) {
  WCHAR line[kLine];
  va_list args;
  va_start(args, format);
  // A longer line is cut at kLine - 1 characters; the cut is no failure here.
  (void)StrVPrintf(line, kLine, format, args);
  va_end(args);
  char narrow[kLine];
  size_t i = 0;
  for (; i < kLine - 1 && line[i] != 0; ++i) narrow[i] = static_cast<char>(line[i] & 0xFF);
  narrow[i] = 0;
  DebugOutputString(narrow);
}

void KdAssertFailed(const WCHAR* source, int line, const WCHAR* expression) {
  DebugPrint(u"Assertion Failed\n    %s(%d)\n    %s\n", source, line, expression);
  KdAssertionTrap();
}
