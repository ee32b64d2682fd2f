// Frame-based exception handling for agent code.
//
// A guarded region pushes a frame record onto the handler chain at word 0 of the thread block.
// When the Keld delivers an exception, the dispatcher offers it to each record in turn; a
// region whose filter accepts it unwinds the frames above it and jumps back into KdGuarded
// through a resume point (runtime/resume_point.h, no libc). A raise captures its own resume
// point the same way, so a handler (or the Keld, for an attached debugger) can continue the
// raising call.
#include "runtime/resume_point.h"
#include "runtime/runtime_internal.h"

#if defined(DV_SANITIZE)
#include <sanitizer/asan_interface.h>
#endif

// The Keld resumes a raise through the context's buffer with the same header.
static_assert(sizeof(KD_CONTEXT::resume) == DV_RESUME_POINT_WORDS * sizeof(void*));

namespace {

struct GuardFrame {
  KD_EXCEPTION_REGISTRATION registration;  // first: the chain points here
  void* jump[DV_RESUME_POINT_WORDS];
  KdExceptionFilter filter;
  void* filter_context;
  volatile NTSTATUS code;
};

KD_EXCEPTION_REGISTRATION** ChainHead() {
  return reinterpret_cast<KD_EXCEPTION_REGISTRATION**>(KdThreadBlock());
}

[[noreturn]] void RaiseNoncontinuable(NTSTATUS code, KD_EXCEPTION_RECORD* chained);

// Offers the unwind to every record above `target`, then takes them off the chain.
void UnwindTo(KD_EXCEPTION_REGISTRATION* target, KD_EXCEPTION_RECORD* record, KD_CONTEXT* context) {
  KD_EXCEPTION_REGISTRATION** head = ChainHead();
  record->flags |= EXCEPTION_UNWINDING;
  while (*head && *head != target) {
    KD_EXCEPTION_REGISTRATION* frame = *head;
    *head = frame->next;
    frame->handler(record, frame, context, nullptr);
  }
  record->flags &= ~EXCEPTION_UNWINDING;
}

uint32_t GuardHandler(KD_EXCEPTION_RECORD* record, KD_EXCEPTION_REGISTRATION* registration,
                      KD_CONTEXT* context, void* dispatcher_context) {
  if (record->flags & EXCEPTION_UNWINDING) return KD_DISPOSITION_CONTINUE_SEARCH;
  GuardFrame* frame = reinterpret_cast<GuardFrame*>(registration);
  long verdict =
      frame->filter ? frame->filter(record, frame->filter_context) : EXCEPTION_EXECUTE_HANDLER;
  if (verdict == EXCEPTION_CONTINUE_EXECUTION) return KD_DISPOSITION_CONTINUE_EXECUTION;
  if (verdict != EXCEPTION_EXECUTE_HANDLER) return KD_DISPOSITION_CONTINUE_SEARCH;
  frame->code = record->code != 0 ? record->code : STATUS_UNSUCCESSFUL;
  UnwindTo(registration, record, context);
  *ChainHead() = frame->registration.next;
#if defined(DV_SANITIZE)
  // The frames jumped over would otherwise keep their poisoned stack.
  __asan_handle_no_return();
#endif
  DV_RESUME(frame->jump);
}

// Hands a record to the Keld through 0x3001. Returns only if the Keld returned.
NTSTATUS RaiseRecord(KD_EXCEPTION_RECORD* record, KD_CONTEXT* context, uintptr_t first_chance) {
  return KdCallStatus(KD_SVC_RAISE, reinterpret_cast<uintptr_t>(record),
                      reinterpret_cast<uintptr_t>(context), first_chance);
}

void RaiseNoncontinuable(NTSTATUS code, KD_EXCEPTION_RECORD* chained) {
  KD_EXCEPTION_RECORD record = {};
  record.code = code;
  record.flags = EXCEPTION_NONCONTINUABLE;
  record.chained = chained;
  record.address = reinterpret_cast<void*>(&RaiseNoncontinuable);
  KD_CONTEXT context = {};
  context.kind = KD_CONTEXT_RAISED;
  context.pc = reinterpret_cast<uintptr_t>(&RaiseNoncontinuable);
  if (DV_RESUME_POINT(context.resume) == 0) RaiseRecord(&record, &context, 1);
  // Neither a returning Keld nor a continue may bring a non-continuable raise back.
  KdAssertionTrap();
}

}  // namespace

NTSTATUS KdGuarded(void (*body)(void* argument), void* argument, KdExceptionFilter filter,
                   void* filter_context) {
  GuardFrame frame;
  frame.filter = filter;
  frame.filter_context = filter_context;
  frame.code = 0;
  KD_EXCEPTION_REGISTRATION** head = ChainHead();
  frame.registration.next = *head;
  frame.registration.handler = &GuardHandler;
  if (DV_RESUME_POINT(frame.jump) == 0) {
    *head = &frame.registration;
    body(argument);
    *head = frame.registration.next;
    return STATUS_SUCCESS;
  }
  // Back from the handler: the chain was already cut below this frame.
  return frame.code;
}

void KdRaiseException(NTSTATUS code, uint32_t flags, uint32_t parameter_count,
                      const uintptr_t* parameters) {
  KdRaiseExceptionAt(code, flags, parameter_count, parameters,
                     reinterpret_cast<void*>(&KdRaiseException));
}

void KdRaiseExceptionAt(NTSTATUS code, uint32_t flags, uint32_t parameter_count,
                        const uintptr_t* parameters, void* address) {
  KD_EXCEPTION_RECORD record = {};
  record.code = code;
  record.flags = flags & EXCEPTION_NONCONTINUABLE;
  record.chained = nullptr;
  record.address = address;
  if (parameter_count > KD_EXCEPTION_MAX_PARAMETERS) parameter_count = KD_EXCEPTION_MAX_PARAMETERS;
  record.parameter_count = parameter_count;
  for (uint32_t i = 0; i < parameter_count; ++i) record.parameters[i] = parameters[i];
  KD_CONTEXT context = {};
  context.kind = KD_CONTEXT_RAISED;
  context.pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  if (DV_RESUME_POINT(context.resume) == 0) {
    NTSTATUS status = RaiseRecord(&record, &context, 1);
    // The Keld returned: a debugger continued the exception, or the raise failed.
    if (status != STATUS_SUCCESS && (record.flags & EXCEPTION_NONCONTINUABLE)) {
      RaiseNoncontinuable(status, &record);
    }
  }
}

extern "C" void KdDispatchException(KD_EXCEPTION_RECORD* record, KD_CONTEXT* context) {
  NTSTATUS status;
  for (KD_EXCEPTION_REGISTRATION* frame = *ChainHead(); frame; frame = frame->next) {
    uint32_t disposition = frame->handler(record, frame, context, nullptr);
    if (disposition == KD_DISPOSITION_CONTINUE_SEARCH) continue;
    if (disposition != KD_DISPOSITION_CONTINUE_EXECUTION) {
      RaiseNoncontinuable(STATUS_INVALID_DISPOSITION, record);
    }
    if (record->flags & EXCEPTION_NONCONTINUABLE) {
      RaiseNoncontinuable(STATUS_NONCONTINUABLE_EXCEPTION, record);
    }
    status = KdCallStatus(KD_SVC_CONTINUE, reinterpret_cast<uintptr_t>(context), 0);
    RaiseNoncontinuable(status, record);
  }
  status = RaiseRecord(record, context, 0);
  RaiseNoncontinuable(status, record);
}
