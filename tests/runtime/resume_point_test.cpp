// Resume points on the machine they are built for (natively, and for aarch64 under an emulator):
// resuming from deeper frames, values that must survive the jump, and two points nested. No test
// framework, so the program also builds as a static binary with a cross compiler; with
// DV_RESUME_TEST_NO_LIBC (aarch64) it needs no C library either, so that it can be built with
// branch protection throughout and an indirect branch to a landing without its pad traps.
#include "runtime/resume_point.h"

#if !defined(DV_RESUME_TEST_NO_LIBC)
#include <cstdio>
#endif

#if defined(DV_SANITIZE)
#include <sanitizer/asan_interface.h>
#endif

namespace {

#if defined(DV_RESUME_TEST_NO_LIBC)
#if !defined(__aarch64__)
#error "DV_RESUME_TEST_NO_LIBC is written for aarch64 Linux"
#endif
long Syscall(long number, long a, long b, long c) {
  register long x8 asm("x8") = number;
  register long x0 asm("x0") = a;
  register long x1 asm("x1") = b;
  register long x2 asm("x2") = c;
  asm volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2) : "memory");
  return x0;
}

void Say(const char* text) {
  long length = 0;
  while (text[length] != 0) ++length;
  Syscall(64, 1, reinterpret_cast<long>(text), length);  // write(1, ...)
}
#else
void Say(const char* text) {
  std::fputs(text, stdout);
}
#endif

int g_failures = 0;

void Check(bool ok, const char* what) {
  if (!ok) {
    Say("FAILED: ");
    Say(what);
    Say("\n");
    ++g_failures;
  }
}

// Read through a volatile, so the compiler cannot fold the values the checks compare.
volatile long g_seed = 7;

[[noreturn]] void Resume(void** point) {
#if defined(DV_SANITIZE)
  __asan_handle_no_return();
#endif
  DV_RESUME(point);
}

// Overwrites the callee-saved registers without restoring them (the resume skips this
// function's epilogue), then resumes. A capture that left any of them live in a register, or a
// caller that relied on them, sees the garbage.
[[gnu::noinline, noreturn]] void TrashAndResume(void** point) {
#if defined(__x86_64__)
  asm volatile(
      "mov $0x5a5a5a5a, %%ebx\n\t"
      "mov %%rbx, %%r12\n\t"
      "mov %%rbx, %%r13\n\t"
      "mov %%rbx, %%r14\n\t"
      "mov %%rbx, %%r15"
      :
      :
      : "rbx", "r12", "r13", "r14", "r15");
#elif defined(__aarch64__)
  asm volatile(
      "mov x19, #0x5a5a\n\t"
      "mov x20, x19\n\tmov x21, x19\n\tmov x22, x19\n\tmov x23, x19\n\t"
      "mov x24, x19\n\tmov x25, x19\n\tmov x26, x19\n\tmov x27, x19\n\tmov x28, x19\n\t"
      "fmov d8, x19\n\tfmov d9, x19\n\tfmov d10, x19\n\tfmov d11, x19\n\t"
      "fmov d12, x19\n\tfmov d13, x19\n\tfmov d14, x19\n\tfmov d15, x19"
      :
      :
      : "x19", "x20", "x21", "x22", "x23", "x24", "x25", "x26", "x27", "x28", "v8", "v9", "v10",
        "v11", "v12", "v13", "v14", "v15");
#endif
  Resume(point);
}

// Recurses `depth` frames, each with a live local of its own, before trashing and resuming.
[[gnu::noinline, noreturn]] void Descend(void** point, int depth) {
  volatile char pad[64];
  pad[0] = static_cast<char>(depth);
  if (pad[0] == 0) TrashAndResume(point);
  Descend(point, depth - 1);
}

// Captures, goes `depth` frames down and comes back. Returns a sum of locals read after the
// resume: ones set before the capture (plain) and ones changed after it (volatile).
[[gnu::noinline]] long CaptureAndComeBack(int depth) {
  void* point[DV_RESUME_POINT_WORDS];
  long before = g_seed * 3;  // set before the capture, never changed: need not be volatile
  double scaled = static_cast<double>(g_seed) * 0.5;
  volatile long changed = 1;
  volatile int passes = 0;
  if (DV_RESUME_POINT(point) == 0) {
    passes = passes + 1;
    changed = 100;
    Descend(point, depth);
  }
  passes = passes + 1;
  Check(passes == 2, "the capture ran once and the resume once");
  Check(changed == 100, "a volatile local changed after the capture keeps its new value");
  Check(before == g_seed * 3, "a local set before the capture survives the resume");
  Check(scaled == static_cast<double>(g_seed) * 0.5, "a floating local survives the resume");
  return before + changed;
}

// Holds values across the call in what the compiler picks, callee-saved registers among them.
void CallerValuesSurvive() {
  long a = g_seed + 1, b = g_seed + 2, c = g_seed + 3, d = g_seed + 4, e = g_seed + 5;
  long f = g_seed + 6, g = g_seed + 7, h = g_seed + 8, i = g_seed + 9, j = g_seed + 10;
  double x = static_cast<double>(g_seed) * 1.25, y = static_cast<double>(g_seed) * 2.5;
  const int depths[] = {0, 1, 5};
  for (int depth : depths) {
    long got = CaptureAndComeBack(depth);
    Check(got == g_seed * 3 + 100, "the capturing function returns normally after the resume");
  }
  Check(a + b + c + d + e + f + g + h + i + j == 10 * g_seed + 55,
        "the caller's integer values survive");
  Check(x == static_cast<double>(g_seed) * 1.25 && y == static_cast<double>(g_seed) * 2.5,
        "the caller's floating values survive");
}

// The same point resumed again and again while its frame lives.
void ResumedRepeatedly() {
  void* point[DV_RESUME_POINT_WORDS];
  volatile int count = 0;
  if (DV_RESUME_POINT(point) != 0) Check(count > 0, "resumed only after a capture");
  count = count + 1;
  if (count < 4) Descend(point, count);
  Check(count == 4, "a point can be resumed more than once");
}

// An inner point captured in a deeper frame while the outer one is live: each is resumed from
// below it, inner first, and each lands in its own frame.
void* g_outer[DV_RESUME_POINT_WORDS];
volatile int g_step = 0;

[[gnu::noinline, noreturn]] void Inner() {
  void* inner[DV_RESUME_POINT_WORDS];
  long mine = g_seed * 11;
  if (DV_RESUME_POINT(inner) == 0) {
    Check(g_step == 1, "the inner point is captured after the outer one");
    g_step = 2;
    Descend(inner, 2);
  }
  Check(g_step == 2, "the inner point lands first");
  Check(mine == g_seed * 11, "the inner frame's local survives");
  g_step = 3;
  Descend(g_outer, 3);
}

void NestedPoints() {
  long mine = g_seed * 13;
  if (DV_RESUME_POINT(g_outer) == 0) {
    g_step = 1;
    Inner();
  }
  Check(g_step == 3, "the outer point lands after the inner one");
  Check(mine == g_seed * 13, "the outer frame's local survives");
}

int RunAll() {
  CallerValuesSurvive();
  ResumedRepeatedly();
  NestedPoints();
  if (g_failures != 0) return 1;
  Say("resume points: all checks passed\n");
  return 0;
}

}  // namespace

#if defined(DV_RESUME_TEST_NO_LIBC)
// The kernel enters with a 16-byte aligned stack; there is nothing to return to.
extern "C" [[noreturn]] void _start() {
  Syscall(94, RunAll(), 0, 0);  // exit_group
  __builtin_unreachable();
}
#else
int main() {
  return RunAll();
}
#endif
