// Start-up and exit on the fake Keld. Each case runs AgentStart in a child process (a death
// test) and checks its exit code and what it printed; the fake Keld writes the agent's debug
// text to standard error when the process ends.
#include <gtest/gtest.h>

#include <csignal>

#include "runtime/runtime.h"
#include "tests/support/test_keld.h"

namespace {

int g_main_result = 0;

}  // namespace

// What this test program's agent does: report what start-up left behind, then return.
int AgentMain(void) {
  KD_RUNTIME_BLOCK* block = KdRuntimeBlock();
  uintptr_t* record = reinterpret_cast<uintptr_t*>(KdThreadBlock()[1]);
  bool hooked = block->dispatcher == reinterpret_cast<uintptr_t>(&KdDispatchException) &&
                record[4] == reinterpret_cast<uintptr_t>(block);
  bool area = block->area_record == block->area_record_words && block->area_record_words[0] == 64 &&
              block->area_record_words[1] == reinterpret_cast<uintptr_t>(block->area);
  bool kcaid = block->kcaid != nullptr &&
               dvtest::TestKeld::DefaultKcaid() ==
                   std::vector<uint8_t>(static_cast<uint8_t*>(block->kcaid),
                                        static_cast<uint8_t*>(block->kcaid) + KdKcaidLength());
  DebugPrint(u"main: hooked %d, area %d, heap %d, kcaid %d of %d bytes\n", hooked, area,
             block->heap != nullptr, kcaid, KdKcaidLength());
  return g_main_result;
}

namespace {

class Start : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  dvtest::Scope scope_;
};

TEST_F(Start, MainResultIsTheExitCode) {
  for (int code : {0, 1, 77}) {
    g_main_result = code;
    EXPECT_EXIT(AgentStart(), ::testing::ExitedWithCode(code),
                "^main: hooked 1, area 1, heap 1, kcaid 1 of 16 bytes\n$");
  }
}

TEST_F(Start, LengthQueryAnsweringSuccessIsAccepted) {
  g_main_result = 3;
  EXPECT_EXIT(
      {
        scope_.keld().OnService(KD_SVC_KCAID, [](uintptr_t* args) -> uintptr_t {
          uint32_t* length = reinterpret_cast<uint32_t*>(args[1]);
          if (args[0] == 0) {
            *length = 16;
            return 0;  // status 0 instead of 0xC0000023
          }
          auto kcaid = dvtest::TestKeld::DefaultKcaid();
          memcpy(reinterpret_cast<void*>(args[0]), kcaid.data(), kcaid.size());
          return 0;
        });
        AgentStart();
      },
      ::testing::ExitedWithCode(3), "kcaid 1 of 16 bytes");
}

TEST_F(Start, FailingLengthQueryEndsWith125) {
  EXPECT_EXIT(
      {
        scope_.keld().FailService(KD_SVC_KCAID, 0xC0000001u);
        AgentStart();
      },
      ::testing::ExitedWithCode(125), "^KdGetKCAId failed. Error: 0xc0000001\n$");
}

TEST_F(Start, FailingSecondQueryEndsWith125) {
  EXPECT_EXIT(
      {
        scope_.keld().FailService(KD_SVC_KCAID, 0xC0000022u, 1);
        AgentStart();
      },
      ::testing::ExitedWithCode(125), "^\nKdGetKCAId failed. Error: 0xc0000022\n$");
}

TEST_F(Start, ZeroLengthKcaidEndsWith126) {
  EXPECT_EXIT(
      {
        scope_.keld().SetKcaid({});
        AgentStart();
      },
      ::testing::ExitedWithCode(126), "^Failed to allocate space for KCAID\n$");
}

TEST_F(Start, KcaidBufferOutOfPagesEndsWith126) {
  // The heap's own page is there; the KCAID's segment is not.
  EXPECT_EXIT(
      {
        scope_.keld().FailService(KD_SVC_ALLOC_PAGES, 0, 1);
        AgentStart();
      },
      ::testing::ExitedWithCode(126), "^Failed to allocate space for KCAID\n$");
}

TEST_F(Start, NoHeapEndsWith0) {
  g_main_result = 5;
  EXPECT_EXIT(
      {
        scope_.keld().FailService(KD_SVC_ALLOC_PAGES, 0);
        AgentStart();
      },
      ::testing::ExitedWithCode(0), "^CRT Initialization error: failed to create Heap.$");
}

TEST_F(Start, FailingLockTakesTheAssertionTrap) {
  EXPECT_EXIT(
      {
        scope_.keld().FailService(KD_SVC_EVENT_CREATE, 0xC000009Au);
        AgentStart();
      },
      ::testing::KilledBySignal(SIGABRT), "assertion trap");
}

TEST(Exit, BothExitsEndThroughTheExitService) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  dvtest::Scope scope;
  EXPECT_EXIT(AgentExit(9), ::testing::ExitedWithCode(9), "");
  EXPECT_EXIT(AgentQuickExit(10), ::testing::ExitedWithCode(10), "");
  // Should the exit service return, the process still does not go on.
  EXPECT_EXIT(
      {
        dvtest::TestKeld::Get().OnService(KD_SVC_EXIT, [](uintptr_t*) -> uintptr_t { return 0; });
        AgentExit(1);
      },
      ::testing::KilledBySignal(SIGABRT), "assertion trap");
}

}  // namespace
