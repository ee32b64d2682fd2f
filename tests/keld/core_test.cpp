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
