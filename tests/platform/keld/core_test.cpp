// The services of the Keld's core, driven through the test Keld's gate as agent code calls them.
#include "platform/keld/core.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <thread>

#include "runtime/runtime.h"
#include "tests/support/test_keld.h"

namespace {

uintptr_t Call(uint32_t number, uintptr_t a0 = 0, uintptr_t a1 = 0, uintptr_t a2 = 0,
               uintptr_t a3 = 0, uintptr_t a4 = 0) {
  uintptr_t args[5] = {a0, a1, a2, a3, a4};
  return KdService(number, args);
}

TEST(KeldPages, RunsBelowFourGigabytesZeroedAndCapped) {
  dvtest::Scope scope;
  uint32_t before = scope.keld().PagesOut();
  uintptr_t a = Call(KD_SVC_ALLOC_PAGES, 3, 1);
  ASSERT_NE(a, 0u);
  EXPECT_LT(a + 3 * 4096, uintptr_t{1} << 32);
  EXPECT_EQ(a % 4096, 0u);
  auto* bytes = reinterpret_cast<uint8_t*>(a);
  for (size_t i = 0; i < 3 * 4096; ++i) ASSERT_EQ(bytes[i], 0) << i;
  std::memset(bytes, 0xAB, 3 * 4096);
  EXPECT_EQ(scope.keld().PagesOut(), before + 3);

  scope.keld().SetPageCap(before + 4);
  EXPECT_EQ(Call(KD_SVC_ALLOC_PAGES, 2, 1), 0u);  // 3 + 2 over the cap
  uintptr_t b = Call(KD_SVC_ALLOC_PAGES, 1, 1);
  EXPECT_NE(b, 0u);
  EXPECT_EQ(Call(KD_SVC_ALLOC_PAGES, 1, 1), 0u);
  Call(KD_SVC_FREE_PAGES, b);
  Call(KD_SVC_FREE_PAGES, a);
  EXPECT_EQ(scope.keld().PagesOut(), before);
  EXPECT_EQ(Call(KD_SVC_ALLOC_PAGES, 0, 1), 0u);

  // Pages handed out again are zero, whatever they held.
  uintptr_t c = Call(KD_SVC_ALLOC_PAGES, 3, 1);
  ASSERT_NE(c, 0u);
  for (size_t i = 0; i < 3 * 4096; ++i) ASSERT_EQ(reinterpret_cast<uint8_t*>(c)[i], 0) << i;
  Call(KD_SVC_FREE_PAGES, c);
  // A page address that was not handed out changes nothing.
  EXPECT_NE(Call(KD_SVC_FREE_PAGES, c + 4096), 0u);
  EXPECT_EQ(scope.keld().PagesOut(), before);
}

TEST(KeldEvents, WaitBlocksUntilSignalled) {
  dvtest::Scope scope;
  uintptr_t event = 0;
  ASSERT_EQ(Call(KD_SVC_EVENT_CREATE, 0, 1, 0, reinterpret_cast<uintptr_t>(&event)), 0u);
  ASSERT_NE(event, 0u);
  EXPECT_EQ(Call(KD_SVC_EVENT_WAIT, event, 10), static_cast<uintptr_t>(keld::kStatusTimeout));
  std::thread signaller([&] { Call(KD_SVC_EVENT_SIGNAL, event); });
  EXPECT_EQ(Call(KD_SVC_EVENT_WAIT, event, 0xFFFFFFFFu), 0u);
  signaller.join();
  EXPECT_EQ(Call(KD_SVC_EVENT_WAIT, event, 0), 0u);  // manual reset: stays signalled
  EXPECT_EQ(Call(KD_SVC_EVENT_RESET, event), 0u);
  EXPECT_EQ(Call(KD_SVC_EVENT_WAIT, event, 0), static_cast<uintptr_t>(keld::kStatusTimeout));
  EXPECT_EQ(Call(KD_SVC_EVENT_SIGNAL, 0x77), static_cast<uint32_t>(STATUS_INVALID_HANDLE));
}

TEST(KeldGate, UnknownServiceIsNotImplemented) {
  dvtest::Scope scope;
  for (uint32_t number : {0x3002u, 0x3008u, 0x301cu, 0x9999u}) {
    EXPECT_EQ(Call(number), static_cast<uint32_t>(STATUS_NOT_IMPLEMENTED)) << std::hex << number;
  }
}

}  // namespace

namespace {

// ---- Exceptions ---------------------------------------------------------------------------

long AcceptAll(const KD_EXCEPTION_RECORD*, void*) {
  return EXCEPTION_EXECUTE_HANDLER;
}

struct Probe {
  volatile uint8_t* address;
  int value;
};

// A low address that is never mapped, hidden from the optimiser.
volatile uint8_t* Unmapped(uintptr_t address) {
  volatile uintptr_t hidden = address;
  return reinterpret_cast<volatile uint8_t*>(hidden);
}

void ReadByte(void* argument) {
  auto* probe = static_cast<Probe*>(argument);
  probe->value = *probe->address;
}

void WriteByte(void* argument) {
  auto* probe = static_cast<Probe*>(argument);
  *probe->address = 0x5A;
  probe->value = 1;
}

TEST(KeldExceptions, MemoryFaultReachesTheGuardedRegionAsAccessViolation) {
  dvtest::Scope scope;
  // With the guard, pages given back are inaccessible, so a late read faults rather than
  // reading stale data.
  scope.keld().SetPageGuard(true);
  uintptr_t page = Call(KD_SVC_ALLOC_PAGES, 1, 1);
  ASSERT_NE(page, 0u);
  Call(KD_SVC_FREE_PAGES, page);
  Probe probe = {reinterpret_cast<volatile uint8_t*>(page), -1};
  EXPECT_EQ(KdGuarded(&ReadByte, &probe, &AcceptAll, nullptr), STATUS_ACCESS_VIOLATION);
  EXPECT_EQ(probe.value, -1);
  // The region is off the chain again and a second fault is delivered the same way.
  EXPECT_EQ(KdThreadBlock()[0], 0u);
  Probe null_probe = {Unmapped(16), -1};
  EXPECT_EQ(KdGuarded(&WriteByte, &null_probe, nullptr, nullptr), STATUS_ACCESS_VIOLATION);
}

// A filter that makes the page writable and continues: the faulting write is run again.
uintptr_t g_fix_page;
KD_EXCEPTION_RECORD g_seen;
long FixAndContinue(const KD_EXCEPTION_RECORD* record, void*) {
  g_seen = *record;
  mprotect(reinterpret_cast<void*>(g_fix_page), 4096, PROT_READ | PROT_WRITE);
  return EXCEPTION_CONTINUE_EXECUTION;
}

TEST(KeldExceptions, ContinuedFaultRerunsTheInstruction) {
  dvtest::Scope scope;
  g_fix_page = Call(KD_SVC_ALLOC_PAGES, 1, 1);
  ASSERT_NE(g_fix_page, 0u);
  mprotect(reinterpret_cast<void*>(g_fix_page), 4096, PROT_READ);
  Probe probe = {reinterpret_cast<volatile uint8_t*>(g_fix_page + 100), 0};
  EXPECT_EQ(KdGuarded(&WriteByte, &probe, &FixAndContinue, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(probe.value, 1);
  EXPECT_EQ(*probe.address, 0x5A);
  EXPECT_EQ(g_seen.code, STATUS_ACCESS_VIOLATION);
  ASSERT_EQ(g_seen.parameter_count, 2u);
  EXPECT_EQ(g_seen.parameters[0], 1u);  // a write
  EXPECT_EQ(g_seen.parameters[1], g_fix_page + 100);
  Call(KD_SVC_FREE_PAGES, g_fix_page);
}

long ContinueRaise(const KD_EXCEPTION_RECORD* record, void*) {
  return record->code == 0x20001234 ? EXCEPTION_CONTINUE_EXECUTION : EXCEPTION_CONTINUE_SEARCH;
}

void RaiseTwice(void* argument) {
  uintptr_t parameter = 77;
  KdRaiseException(0x20001234, 0, 1, &parameter);  // continued by the filter
  *static_cast<int*>(argument) = 1;
  KdRaiseException(0x20005678, 0, 1, &parameter);  // nobody continues it: the region unwinds
  *static_cast<int*>(argument) = 2;
}

TEST(KeldExceptions, RaiseIsContinuedOrUnwound) {
  dvtest::Scope scope;
  int reached = 0;
  // The inner region continues the first raise; the outer one accepts everything, so the second
  // raise unwinds to it.
  struct Outer {
    static void Body(void* argument) { KdGuarded(&RaiseTwice, argument, &ContinueRaise, nullptr); }
  };
  EXPECT_EQ(KdGuarded(&Outer::Body, &reached, &AcceptAll, nullptr), 0x20005678);
  EXPECT_EQ(reached, 1);
}

TEST(KeldExceptions, DebugPrintTakenByTheDebuggerOrByTheKeldChannel) {
  dvtest::Scope scope;
  DebugPrint(u"line %d\n", 1);
  EXPECT_EQ(scope.keld().DebugText(), "line 1\n");
  EXPECT_EQ(scope.keld().CallCount(KD_SVC_DEBUG_PRINT), 1);
  EXPECT_EQ(scope.keld().CallCount(KD_SVC_RAISE), 1);  // taken by the guarded region
  scope.keld().ClearDebug();
  scope.keld().SetDebuggerAttached(true);
  DebugPrint(u"line %d\n", 2);
  EXPECT_EQ(scope.keld().DebugText(), "line 2\n");
  EXPECT_EQ(scope.keld().CallCount(KD_SVC_DEBUG_PRINT), 1);  // the debugger took it
  EXPECT_EQ(scope.keld().CallCount(KD_SVC_RAISE), 2);
}

TEST(KeldExceptions, ThreadTheRuntimeNeverAttachedStillReachesTheDispatcher) {
  dvtest::Scope scope;
  std::thread other([] {
    DebugPrint(u"from another thread\n");
    Probe probe = {Unmapped(24), -1};
    EXPECT_EQ(KdGuarded(&ReadByte, &probe, &AcceptAll, nullptr), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(KdThreadBlock()[0], 0u);
  });
  other.join();
  EXPECT_EQ(scope.keld().DebugText(), "from another thread\n");
}

TEST(KeldExceptions, ContinueRefusesContextsItCannotResume) {
  dvtest::Scope scope;
  KD_CONTEXT context = {};
  const uint32_t invalid = static_cast<uint32_t>(STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Call(KD_SVC_CONTINUE, 0), invalid);
  context.kind = 7;
  EXPECT_EQ(Call(KD_SVC_CONTINUE, reinterpret_cast<uintptr_t>(&context)), invalid);
  uintptr_t forged[8] = {};
  context.kind = KD_CONTEXT_FAULT;
  context.keld = forged;
  EXPECT_EQ(Call(KD_SVC_CONTINUE, reinterpret_cast<uintptr_t>(&context)), invalid);
  context.keld = nullptr;
  EXPECT_EQ(Call(KD_SVC_CONTINUE, reinterpret_cast<uintptr_t>(&context)), invalid);
  EXPECT_EQ(Call(KD_SVC_RAISE, 0, 0, 1), invalid);
}

using KeldDeathTest = ::testing::Test;

void FaultUnguarded() {
  dvtest::Scope scope;
  Probe probe = {Unmapped(8), 0};
  ReadByte(&probe);
}

void RaiseUnguarded() {
  dvtest::Scope scope;
  KdRaiseException(0x30000001, EXCEPTION_NONCONTINUABLE, 0, nullptr);
}

void PrintAndExit() {
  dvtest::Scope scope;
  DebugPrint(u"before the end\n");
  Call(KD_SVC_EXIT, 42);
}

TEST_F(KeldDeathTest, UnhandledExceptionEndsTheAgentWithALine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The test Keld aborts where the real one ends the agent with its exit code.
  EXPECT_DEATH(FaultUnguarded(), "unhandled exception 0xC0000005 .*reading address 0x8");
  EXPECT_DEATH(RaiseUnguarded(), "unhandled exception 0x30000001");
}

#if defined(DV_SANITIZE)
void TouchGivenBackPage() {
  uintptr_t page = Call(KD_SVC_ALLOC_PAGES, 1, 1);
  Call(KD_SVC_FREE_PAGES, page);  // kept for reuse, poisoned
  *reinterpret_cast<volatile uint8_t*>(page + 8) = 1;
}

TEST_F(KeldDeathTest, SanitizerReportsAPageGivenBack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(TouchGivenBackPage(), "use-after-poison");
}
#endif

TEST_F(KeldDeathTest, ExitAndAssertionTrap) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(PrintAndExit(), ::testing::ExitedWithCode(42), "before the end");
  EXPECT_DEATH(KdAssertionTrap(), "assertion trap");
}

// ---- Programmable services ----------------------------------------------------------------

TEST(TestKeld, FailServiceSkipsThenFailsThenRecovers) {
  dvtest::Scope scope;
  scope.keld().FailService(KD_SVC_EVENT_SIGNAL, 0xC0000001u, /*skip=*/1, /*count=*/2);
  uintptr_t event = 0;
  Call(KD_SVC_EVENT_CREATE, 0, 1, 0, reinterpret_cast<uintptr_t>(&event));
  std::vector<uintptr_t> answers;
  for (int i = 0; i < 4; ++i) answers.push_back(Call(KD_SVC_EVENT_SIGNAL, event));
  EXPECT_EQ(answers, (std::vector<uintptr_t>{0, 0xC0000001u, 0xC0000001u, 0}));
  EXPECT_EQ(scope.keld().CallCount(KD_SVC_EVENT_SIGNAL), 4);

  scope.keld().FailService(KD_SVC_ALLOC_PAGES, 0xC0000017u);
  EXPECT_EQ(Call(KD_SVC_ALLOC_PAGES, 1, 1), 0u);  // no pages, not the status

  scope.keld().OnService(0x3002, [](uintptr_t* args) { return args[0] + 1; });
  EXPECT_EQ(Call(0x3002, 41), 42u);
}

TEST(TestKeld, IdentityAndKcaidFollowTheSizeProtocol) {
  dvtest::Scope scope;
  const uint32_t too_small = static_cast<uint32_t>(STATUS_BUFFER_TOO_SMALL);
  // Length words may be 32-bit or pointer-sized on the caller's side: only 32 bits are written.
  struct {
    uint32_t length;
    uint32_t guard;
  } word = {0, 0xDEADBEEF};
  EXPECT_EQ(Call(KD_SVC_KCAID, 0, reinterpret_cast<uintptr_t>(&word.length)), too_small);
  EXPECT_EQ(word.length, 16u);
  EXPECT_EQ(word.guard, 0xDEADBEEFu);
  std::vector<uint8_t> kcaid(16);
  word.length = 15;
  EXPECT_EQ(Call(KD_SVC_KCAID, reinterpret_cast<uintptr_t>(kcaid.data()),
                 reinterpret_cast<uintptr_t>(&word.length)),
            too_small);
  word.length = 16;
  EXPECT_EQ(Call(KD_SVC_KCAID, reinterpret_cast<uintptr_t>(kcaid.data()),
                 reinterpret_cast<uintptr_t>(&word.length)),
            0u);
  EXPECT_EQ(kcaid, dvtest::TestKeld::DefaultKcaid());
  std::vector<uint8_t> identity_head = dvtest::TestKeld::DefaultIdentity();
  identity_head.resize(16);
  EXPECT_NE(kcaid, identity_head);  // derived, not a copy

  scope.keld().SetKcaid({});
  word.length = 99;
  EXPECT_EQ(Call(KD_SVC_KCAID, 0, reinterpret_cast<uintptr_t>(&word.length)), too_small);
  EXPECT_EQ(word.length, 0u);

  uint8_t chosen[20];
  for (int i = 0; i < 20; ++i) chosen[i] = static_cast<uint8_t>(0xF0 ^ i);
  scope.keld().SetIdentity(chosen);
  uint8_t identity[20] = {};
  word.length = 20;
  EXPECT_EQ(Call(KD_SVC_IDENTITY, reinterpret_cast<uintptr_t>(identity),
                 reinterpret_cast<uintptr_t>(&word.length)),
            0u);
  EXPECT_EQ(std::memcmp(identity, chosen, 20), 0);
  word.length = 19;
  EXPECT_EQ(Call(KD_SVC_IDENTITY, reinterpret_cast<uintptr_t>(identity),
                 reinterpret_cast<uintptr_t>(&word.length)),
            too_small);
  EXPECT_EQ(word.length, 20u);
}

// ---- Host calls ---------------------------------------------------------------------------

struct HostCallResult {
  uint32_t status;
  uint8_t head[8];
  uint32_t received;
  uint32_t guard;
};

HostCallResult SendHostCall(const std::vector<uint8_t>& envelope) {
  HostCallResult r = {};
  std::memset(r.head, 0xEE, sizeof r.head);
  r.guard = 0xCAFEF00D;
  r.status = static_cast<uint32_t>(
      Call(KD_SVC_HOST_CALL, reinterpret_cast<uintptr_t>(envelope.data()), envelope.size(),
           reinterpret_cast<uintptr_t>(r.head), 8, reinterpret_cast<uintptr_t>(&r.received)));
  return r;
}

TEST(KeldHostCalls, AnswerIsSplitIntoHeadAndPendingRest) {
  dvtest::Scope scope;
  std::vector<uint8_t> seen;
  std::vector<uint8_t> answer(30);
  for (size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<uint8_t>(i);
  scope.keld().SetHost([&](const std::vector<uint8_t>& envelope, std::vector<uint8_t>& out) {
    seen = envelope;
    out = answer;
    return true;
  });
  std::vector<uint8_t> envelope = {0x06, 0x03, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'};
  HostCallResult r = SendHostCall(envelope);
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(seen, envelope);
  EXPECT_EQ(r.received, 30u);
  EXPECT_EQ(r.guard, 0xCAFEF00Du);
  EXPECT_EQ(std::vector<uint8_t>(r.head, r.head + 8),
            std::vector<uint8_t>(answer.begin(), answer.begin() + 8));
  // The rest comes in pieces; a longer request gets only what is left.
  std::vector<uint8_t> rest(40, 0xEE);
  EXPECT_EQ(Call(KD_SVC_HOST_REPLY, reinterpret_cast<uintptr_t>(rest.data()), 5), 0u);
  EXPECT_EQ(Call(KD_SVC_HOST_REPLY, reinterpret_cast<uintptr_t>(rest.data() + 5), 40), 0u);
  EXPECT_EQ(std::vector<uint8_t>(rest.begin(), rest.begin() + 22),
            std::vector<uint8_t>(answer.begin() + 8, answer.end()));
  EXPECT_EQ(rest[22], 0xEE);

  // A short answer fills only part of the head and leaves nothing pending.
  answer = {9, 8, 7};
  r = SendHostCall(envelope);
  EXPECT_EQ(r.received, 3u);
  EXPECT_EQ(r.head[0], 9);
  EXPECT_EQ(r.head[2], 7);
  EXPECT_EQ(r.head[3], 0xEE);
  rest.assign(4, 0xEE);
  Call(KD_SVC_HOST_REPLY, reinterpret_cast<uintptr_t>(rest.data()), 4);
  EXPECT_EQ(rest, std::vector<uint8_t>(4, 0xEE));

  // An empty answer is a host that answered nothing: no head, length 0.
  answer.clear();
  r = SendHostCall(envelope);
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.received, 0u);
  EXPECT_EQ(r.head[0], 0xEE);
}

struct BadCopy {
  uint32_t number;
  uintptr_t handle;
  uintptr_t buffer;
};

void CopyInto(void* argument) {
  auto* copy = static_cast<BadCopy*>(argument);
  KD_STATUS_BLOCK block = {};
  if (copy->number == KD_SVC_HOST_REPLY) {
    Call(KD_SVC_HOST_REPLY, copy->buffer, 16);
  } else {
    Call(copy->number, copy->handle, reinterpret_cast<uintptr_t>(&block), copy->buffer, 16);
  }
}

// An agent buffer that faults while the Keld copies into it is the agent's fault, told through
// its handlers; the Keld must hold no lock then, or the next call would hang.
TEST(KeldHostCalls, FaultingAgentBufferLeavesTheKeldUsable) {
  dvtest::Scope scope;
  scope.keld().SetHost([](const std::vector<uint8_t>&, std::vector<uint8_t>& out) {
    out.assign(40, 0x42);
    return true;
  });
  auto script = dvtest::UseChannelScript(scope.keld());
  std::vector<uint8_t> queued(64, 0x17);
  script->Queue(queued);
  scope.keld().SetPageGuard(true);
  uintptr_t page = Call(KD_SVC_ALLOC_PAGES, 1, 1);
  Call(KD_SVC_FREE_PAGES, page);  // now inaccessible
  uintptr_t handle = 0;
  {
    KD_COUNTED_NAME name = {40, 42, keld::kOskChannelName};
    KD_OBJECT_ATTRIBUTES attributes = {24, 0, &name, 0, 0, 0};
    KD_STATUS_BLOCK block = {};
    ASSERT_EQ(Call(KD_SVC_CHANNEL_OPEN, reinterpret_cast<uintptr_t>(&handle),
                   reinterpret_cast<uintptr_t>(&attributes), reinterpret_cast<uintptr_t>(&block)),
              0u);
  }
  for (uint32_t number : {KD_SVC_HOST_REPLY, KD_SVC_CHANNEL_READ, KD_SVC_CHANNEL_WRITE}) {
    SendHostCall({1});
    BadCopy copy = {number, handle, page};
    EXPECT_EQ(KdGuarded(&CopyInto, &copy, &AcceptAll, nullptr), STATUS_ACCESS_VIOLATION)
        << std::hex << number;
    HostCallResult r = SendHostCall({1});  // would hang on a lock left held
    EXPECT_EQ(r.received, 40u);
    uint8_t in[8];
    KD_STATUS_BLOCK block = {};
    EXPECT_EQ(Call(KD_SVC_CHANNEL_READ, handle, reinterpret_cast<uintptr_t>(&block),
                   reinterpret_cast<uintptr_t>(in), sizeof in),
              0u);
  }
}

TEST(KeldHostCalls, UnreachableHostReportsNothingReceived) {
  dvtest::Scope scope;
  HostCallResult r = SendHostCall({1, 2, 3});
  EXPECT_EQ(r.status, static_cast<uint32_t>(STATUS_UNSUCCESSFUL));
  EXPECT_EQ(r.received, 0u);
  scope.keld().SetHost([](const std::vector<uint8_t>&, std::vector<uint8_t>&) { return false; });
  r = SendHostCall({1, 2, 3});
  EXPECT_EQ(r.received, 0u);
  EXPECT_NE(scope.keld().DebugText().find("host cannot be reached"), std::string::npos);
}

// ---- Channels -----------------------------------------------------------------------------

struct OpenResult {
  uint32_t status;
  uintptr_t handle;
  KD_STATUS_BLOCK block;
};

OpenResult Open(const std::u16string& text, int length_delta = 0, int capacity_delta = 2) {
  KD_COUNTED_NAME name;
  name.length = static_cast<uint16_t>(text.size() * 2 + length_delta);
  name.capacity = static_cast<uint16_t>(text.size() * 2 + capacity_delta);
  name.text = text.c_str();
  KD_OBJECT_ATTRIBUTES attributes = {24, 0, &name, 0, 0, 0};
  OpenResult r = {};
  r.block = {0xFFFFFFFF, 0xFFFFFFFF};
  r.status = static_cast<uint32_t>(Call(KD_SVC_CHANNEL_OPEN, reinterpret_cast<uintptr_t>(&r.handle),
                                        reinterpret_cast<uintptr_t>(&attributes),
                                        reinterpret_cast<uintptr_t>(&r.block)));
  return r;
}

TEST(KeldChannels, OnlyTheEngineNameOpens) {
  dvtest::Scope scope;
  auto script = dvtest::UseChannelScript(scope.keld());
  const uint32_t not_found = static_cast<uint32_t>(keld::kStatusObjectNameNotFound);
  struct Case {
    const char* why;
    std::u16string text;
    int length_delta, capacity_delta;
  } cases[] = {
      {"another engine", u"\\Device\\CvTrMgr\\OskX", 0, 2},
      {"a prefix of the name", u"\\Device\\CvTrMgr\\Osk", 0, 2},
      {"the name and more", u"\\Device\\CvTrMgr\\OskCC", 0, 2},
      {"length one character short", u"\\Device\\CvTrMgr\\OskC", -2, 2},
      {"capacity below the length", u"\\Device\\CvTrMgr\\OskC", 0, -2},
      {"another case", u"\\device\\cvtrmgr\\oskc", 0, 2},
  };
  for (const Case& c : cases) {
    OpenResult r = Open(c.text, c.length_delta, c.capacity_delta);
    EXPECT_EQ(r.status, not_found) << c.why;
    EXPECT_EQ(r.handle, 0u) << c.why;
  }
  EXPECT_EQ(script->opens(), 0);
  EXPECT_EQ(Call(KD_SVC_CHANNEL_OPEN, 0, 0, 0), static_cast<uint32_t>(STATUS_INVALID_PARAMETER));
  OpenResult r = Open(keld::kOskChannelName);
  EXPECT_EQ(r.status, 0u);
  EXPECT_NE(r.handle, 0u);
  EXPECT_EQ(r.block.status, 0u);
  EXPECT_EQ(script->opens(), 1);
}

TEST(KeldChannels, BytesPassUnchangedBothWays) {
  dvtest::Scope scope;
  auto script = dvtest::UseChannelScript(scope.keld());
  script->SetChunk(3);
  script->SetResponder([](dvtest::ChannelScript& s, const uint8_t* data, size_t length) {
    std::vector<uint8_t> echo(data, data + length);
    s.Queue(echo);
  });
  OpenResult opened = Open(keld::kOskChannelName);
  ASSERT_EQ(opened.status, 0u);
  uint8_t out[] = {0, 1, 0xFF, 0x80, 7};
  KD_STATUS_BLOCK block = {1, 1};
  EXPECT_EQ(Call(KD_SVC_CHANNEL_WRITE, opened.handle, reinterpret_cast<uintptr_t>(&block),
                 reinterpret_cast<uintptr_t>(out), sizeof out),
            0u);
  EXPECT_EQ(script->Written(), std::vector<uint8_t>(out, out + sizeof out));
  uint8_t in[8] = {};
  EXPECT_EQ(Call(KD_SVC_CHANNEL_READ, opened.handle, reinterpret_cast<uintptr_t>(&block),
                 reinterpret_cast<uintptr_t>(in), sizeof in),
            0u);
  EXPECT_EQ(block.information, 3u);  // one chunk
  EXPECT_EQ(Call(KD_SVC_CHANNEL_READ, opened.handle, reinterpret_cast<uintptr_t>(&block),
                 reinterpret_cast<uintptr_t>(in + 3), sizeof in - 3),
            0u);
  EXPECT_EQ(block.information, 2u);
  EXPECT_EQ(std::memcmp(in, out, sizeof out), 0);
  // Nothing more to read: the engine is gone.
  EXPECT_EQ(Call(KD_SVC_CHANNEL_READ, opened.handle, reinterpret_cast<uintptr_t>(&block),
                 reinterpret_cast<uintptr_t>(in), sizeof in),
            static_cast<uint32_t>(keld::kStatusPipeBroken));
  EXPECT_EQ(block.status, static_cast<uint32_t>(keld::kStatusPipeBroken));
  script->FailWrites(true);
  EXPECT_EQ(Call(KD_SVC_CHANNEL_WRITE, opened.handle, reinterpret_cast<uintptr_t>(&block),
                 reinterpret_cast<uintptr_t>(out), sizeof out),
            static_cast<uint32_t>(keld::kStatusPipeBroken));

  EXPECT_EQ(Call(KD_SVC_CHANNEL_CLOSE, opened.handle), 0u);
  EXPECT_EQ(script->closes(), 1);
  const uint32_t bad_handle = static_cast<uint32_t>(STATUS_INVALID_HANDLE);
  EXPECT_EQ(Call(KD_SVC_CHANNEL_CLOSE, opened.handle), bad_handle);
  EXPECT_EQ(Call(KD_SVC_CHANNEL_READ, opened.handle, reinterpret_cast<uintptr_t>(&block),
                 reinterpret_cast<uintptr_t>(in), sizeof in),
            bad_handle);
}

TEST(KeldChannels, OpenFailsWithoutAnEngine) {
  dvtest::Scope scope;
  EXPECT_EQ(Open(keld::kOskChannelName).status, static_cast<uint32_t>(STATUS_UNSUCCESSFUL));
  scope.keld().SetChannel([] { return std::unique_ptr<keld::OskLink>(); });
  EXPECT_EQ(Open(keld::kOskChannelName).status, static_cast<uint32_t>(STATUS_UNSUCCESSFUL));
  EXPECT_NE(scope.keld().DebugText().find("OSK engine cannot be reached"), std::string::npos);
}

}  // namespace
