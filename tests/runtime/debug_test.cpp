// Debug output through the debug-print exception, the assertion message, and the guarded
// regions and dispatcher it rests on.
#include <gtest/gtest.h>

#include <string>

#include "runtime/runtime.h"
#include "tests/support/test_keld.h"

namespace {

TEST(DebugPrint, WithoutADebuggerTheTextReachesTheKeldChannel) {
  dvtest::Scope scope;
  dvtest::TestKeld& keld = scope.keld();
  DebugPrint(u"value %d, name %s\n", 42, u"dv");
  EXPECT_EQ(keld.DebugText(), "value 42, name dv\n");
  EXPECT_EQ(keld.CallCount(KD_SVC_RAISE), 1);
  EXPECT_EQ(keld.CallCount(KD_SVC_DEBUG_PRINT), 1);
  // The handler chain is back as it was.
  EXPECT_EQ(KdThreadBlock()[0], 0u);
}

TEST(DebugPrint, AnAttachedDebuggerTakesTheText) {
  dvtest::Scope scope;
  dvtest::TestKeld& keld = scope.keld();
  keld.SetDebuggerAttached(true);
  DebugPrint(u"to the debugger");
  EXPECT_EQ(keld.DebugText(), "to the debugger");
  EXPECT_EQ(keld.CallCount(KD_SVC_RAISE), 1);
  EXPECT_EQ(keld.CallCount(KD_SVC_DEBUG_PRINT), 0);
}

TEST(DebugPrint, LongLinesAreCutAndCharactersNarrowedToTheirLowByte) {
  dvtest::Scope scope;
  std::u16string line(1500, u'x');
  line[0] = u'\x263A';  // low byte 0x3A, ':'
  line[1022] = u'y';
  DebugPrint(u"%s", line.c_str());
  std::string got = scope.keld().DebugText();
  ASSERT_EQ(got.size(), 1023u);
  EXPECT_EQ(got[0], ':');
  EXPECT_EQ(got[1022], 'y');
}

TEST(DebugOutputString, RaisesTheDebugPrintException) {
  dvtest::Scope scope;
  dvtest::TestKeld& keld = scope.keld();
  KD_EXCEPTION_RECORD seen = {};
  uintptr_t first_chance = 9;
  // Play a debugger that looks at the raise and continues it.
  keld.OnService(KD_SVC_RAISE, [&](uintptr_t* args) -> uintptr_t {
    seen = *reinterpret_cast<KD_EXCEPTION_RECORD*>(args[0]);
    first_chance = args[2];
    return 0;
  });
  static const char text[] = "narrow text";
  DebugOutputString(text);
  EXPECT_EQ(seen.code, (NTSTATUS)0x40010006u);
  EXPECT_EQ(seen.flags, 0u);
  EXPECT_EQ(seen.chained, nullptr);
  EXPECT_EQ(seen.address, reinterpret_cast<void*>(&DebugOutputString));
  ASSERT_EQ(seen.parameter_count, 2u);
  EXPECT_EQ(seen.parameters[0], sizeof text);
  EXPECT_EQ(seen.parameters[1], reinterpret_cast<uintptr_t>(text));
  EXPECT_EQ(first_chance, 1u);
  EXPECT_EQ(keld.CallCount(KD_SVC_DEBUG_PRINT), 0);
}

TEST(Assertion, MessageFormat) {
  dvtest::Scope scope;
  int line = __LINE__ + 1;
  KD_ASSERT_REPORT(u"osk_c", u"NULL != cv_inBuf");
  EXPECT_EQ(scope.keld().DebugText(),
            "Assertion Failed\n    osk_c(" + std::to_string(line) + ")\n    NULL != cv_inBuf\n");
}

// ---- Guarded regions ---------------------------------------------------------------------

constexpr NTSTATUS kCode = static_cast<NTSTATUS>(0xE0001234u);
constexpr NTSTATUS kOther = static_cast<NTSTATUS>(0xE0005678u);

struct Probe {
  int reached = 0;
  int filtered = 0;
  NTSTATUS accept = 0;  // the code the filter accepts; 0 accepts nothing
  NTSTATUS resume = 0;  // the code the filter asks to continue
  NTSTATUS chained_code = 0;
};

long Filter(const KD_EXCEPTION_RECORD* record, void* context) {
  Probe* probe = static_cast<Probe*>(context);
  ++probe->filtered;
  if (record->chained) probe->chained_code = record->chained->code;
  if (record->code == probe->accept) return EXCEPTION_EXECUTE_HANDLER;
  if (record->code == probe->resume) return EXCEPTION_CONTINUE_EXECUTION;
  return EXCEPTION_CONTINUE_SEARCH;
}

void RaiseCode(void* argument) {
  Probe* probe = static_cast<Probe*>(argument);
  uintptr_t parameter = 7;
  KdRaiseException(kCode, 0, 1, &parameter);
  ++probe->reached;  // only when the raise was continued
}

TEST(KdGuarded, AcceptedExceptionUnwindsToTheRegion) {
  dvtest::Scope scope;
  Probe probe;
  probe.accept = kCode;
  EXPECT_EQ(KdGuarded(&RaiseCode, &probe, &Filter, &probe), kCode);
  EXPECT_EQ(probe.reached, 0);
  EXPECT_EQ(probe.filtered, 1);
  EXPECT_EQ(KdThreadBlock()[0], 0u);
  // A body that raises nothing returns 0 and leaves the chain as it was.
  EXPECT_EQ(KdGuarded([](void*) {}, nullptr, &Filter, &probe), 0);
  EXPECT_EQ(KdThreadBlock()[0], 0u);
}

struct Nested {
  Probe inner;
  NTSTATUS inner_result = 1;
};

void InnerRegion(void* argument) {
  Nested* nested = static_cast<Nested*>(argument);
  nested->inner_result = KdGuarded(&RaiseCode, &nested->inner, &Filter, &nested->inner);
}

TEST(KdGuarded, DeclinedExceptionReachesTheOuterRegion) {
  dvtest::Scope scope;
  Nested nested;
  nested.inner.accept = kOther;
  Probe outer;
  outer.accept = kCode;
  EXPECT_EQ(KdGuarded(&InnerRegion, &nested, &Filter, &outer), kCode);
  EXPECT_EQ(nested.inner.filtered, 1);
  EXPECT_EQ(outer.filtered, 1);
  EXPECT_EQ(nested.inner_result, 1);  // the inner region was unwound, never returned
  EXPECT_EQ(KdThreadBlock()[0], 0u);
}

TEST(KdGuarded, ContinueExecutionResumesTheRaise) {
  dvtest::Scope scope;
  Probe probe;
  probe.resume = kCode;
  EXPECT_EQ(KdGuarded(&RaiseCode, &probe, &Filter, &probe), 0);
  EXPECT_EQ(probe.reached, 1);
  EXPECT_EQ(scope.keld().CallCount(KD_SVC_CONTINUE), 1);
}

void RaiseNoncontinuable(void* argument) {
  KdRaiseException(kCode, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  ++(static_cast<Probe*>(argument))->reached;
}

TEST(KdGuarded, ContinuingANoncontinuableExceptionRaisesANewOne) {
  dvtest::Scope scope;
  Nested nested;
  nested.inner.resume = kCode;
  Probe outer;
  outer.accept = static_cast<NTSTATUS>(0xC0000025u);
  auto body = [](void* argument) {
    Nested* n = static_cast<Nested*>(argument);
    n->inner_result = KdGuarded(&RaiseNoncontinuable, &n->inner, &Filter, &n->inner);
  };
  EXPECT_EQ(KdGuarded(body, &nested, &Filter, &outer), (NTSTATUS)0xC0000025u);
  EXPECT_EQ(nested.inner.reached, 0);
  EXPECT_EQ(outer.chained_code, kCode);
  EXPECT_EQ(KdThreadBlock()[0], 0u);
}

}  // namespace

namespace {

TEST(KdGuarded, MemoryFaultArrivesAsAccessViolation) {
  dvtest::Scope scope;
  struct Seen {
    NTSTATUS code = 0;
    uintptr_t address = 0;
  } seen;
  auto filter = [](const KD_EXCEPTION_RECORD* record, void* context) -> long {
    Seen* s = static_cast<Seen*>(context);
    s->code = record->code;
    if (record->parameter_count >= 2) s->address = record->parameters[1];
    return EXCEPTION_EXECUTE_HANDLER;
  };
  auto body = [](void*) {
    static volatile uintptr_t unmapped = 0x10;
    *reinterpret_cast<volatile int*>(unmapped) = 1;
  };
  EXPECT_EQ(KdGuarded(body, nullptr, filter, &seen), (NTSTATUS)0xC0000005u);
  EXPECT_EQ(seen.code, (NTSTATUS)0xC0000005u);
  EXPECT_EQ(seen.address, 0x10u);
  EXPECT_EQ(KdThreadBlock()[0], 0u);
  // The region works again afterwards: the fault left nothing blocked.
  EXPECT_EQ(KdGuarded(body, nullptr, filter, &seen), (NTSTATUS)0xC0000005u);
}

}  // namespace

namespace {

TEST(LastError, LivesInTheThreadRecord) {
  dvtest::Scope scope;
  uintptr_t* block = KdThreadBlock();
  uintptr_t* record = reinterpret_cast<uintptr_t*>(block[1]);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record[4], reinterpret_cast<uintptr_t>(KdRuntimeBlock()));
  KdSetLastError(10061);
  EXPECT_EQ(record[5], 10061u);
  EXPECT_EQ(KdGetLastError(), 10061u);
  // Without a stack base there is no record: setting does nothing, reading gives 0.
  block[1] = 0;
  KdSetLastError(2);
  EXPECT_EQ(KdGetLastError(), 0u);
  block[1] = reinterpret_cast<uintptr_t>(record);
  EXPECT_EQ(record[5], 10061u);
  KdSetLastError(0);
}

}  // namespace
