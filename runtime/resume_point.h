// Resume points: a non-local jump back into a frame that is still live, without the C library.
//
// The runtime captures them for guarded regions and raises, and the Keld captures them for
// memory faults and resumes the runtime's (service 0x3000 continues a raise through
// KD_CONTEXT::resume), so both sides use this one header and agree on the buffer.
//
//   if (DV_RESUME_POINT(buffer) == 0) {
//     ...                 // captured: runs now
//     DV_RESUME(buffer);  // from here or any deeper frame: DV_RESUME_POINT yields nonzero
//   } else {
//     ...                 // resumed
//   }
//
// The buffer is `void* buffer[DV_RESUME_POINT_WORDS]`. The capturing function must not have
// returned when the point is resumed. As with setjmp, a local of the capturing function that is
// changed after the capture and read after the resume must be volatile (a register copy of it
// is not brought back); locals set before the capture and left alone keep their values, and so
// do the callee-saved registers of every caller.
//
// x86-64: the compiler's __builtin_setjmp and __builtin_longjmp; words 0-2 hold the frame
// pointer, the resume address and the stack pointer, as the compiler lays them out.
// aarch64: inline assembly with the same semantics; word 0 holds the frame pointer (x29), word 1
// the stack pointer, word 2 the resume address, which starts with a `bti j` landing pad so that
// the indirect branch is allowed under branch protection. The capture tells the compiler that
// every other general register and every vector register is overwritten, so nothing stays live
// in a register across it and the function saves the callee-saved ones in its prologue. SVE's
// predicate registers are not listed: nothing here is built for SVE.
// Words 3 and 4 are the compiler's on x86-64 and unused on aarch64.
//
// Both are macros: GCC never inlines a function that calls either builtin, and the capture must
// run in the frame it comes back to.
#pragma once

#define DV_RESUME_POINT_WORDS 5

#if defined(__x86_64__)

#define DV_RESUME_POINT(buffer) __builtin_setjmp(buffer)
#define DV_RESUME(buffer) __builtin_longjmp((buffer), 1)

#elif defined(__aarch64__)

namespace dv_resume_point {

[[gnu::always_inline]] inline long Capture(void** buffer) {
  register void** x0 asm("x0") = buffer;
  asm volatile(
      "mov x1, sp\n\t"
      "adr x2, 1f\n\t"
      "stp x29, x1, [x0]\n\t"
      "str x2, [x0, #16]\n\t"
      "mov x0, #0\n\t"
      "b 2f\n"
      "1:\n\t"
      "hint #36\n\t"  // bti j
      "mov x0, #1\n"
      "2:"
      : "+r"(x0)
      :
      : "memory", "cc", "x1", "x2", "x3", "x4", "x5", "x6", "x7", "x8", "x9", "x10", "x11", "x12",
        "x13", "x14", "x15", "x16", "x17", "x18", "x19", "x20", "x21", "x22", "x23", "x24", "x25",
        "x26", "x27", "x28", "x30", "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "v9",
        "v10", "v11", "v12", "v13", "v14", "v15", "v16", "v17", "v18", "v19", "v20", "v21", "v22",
        "v23", "v24", "v25", "v26", "v27", "v28", "v29", "v30", "v31");
  return reinterpret_cast<long>(x0);
}

[[noreturn, gnu::always_inline]] inline void Resume(void* const* buffer) {
  // The address is read first: the buffer's register may be x29, which the pair load replaces.
  asm volatile(
      "ldr x16, [%0, #16]\n\t"
      "ldp x29, x17, [%0]\n\t"
      "mov sp, x17\n\t"
      "br x16"
      :
      : "r"(buffer)
      : "memory", "x16", "x17");
  __builtin_unreachable();
}

}  // namespace dv_resume_point

#define DV_RESUME_POINT(buffer) ::dv_resume_point::Capture(buffer)
#define DV_RESUME(buffer) ::dv_resume_point::Resume(buffer)

#else
#error "resume points are written for x86-64 and aarch64 only; port runtime/resume_point.h"
#endif
