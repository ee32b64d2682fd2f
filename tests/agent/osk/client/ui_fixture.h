// The fixture of the client tests: a clean test Keld, a scripted engine on its channel hooks,
// and the process's one UI channel closed again after each test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "agent/osk/client/osk_c.h"
#include "runtime/runtime.h"
#include "tests/agent/osk/client/scripted_engine.h"
#include "tests/support/test_keld.h"

namespace uitest {

class UiTest : public ::testing::Test {
 protected:
  UiTest() : engine_(scope_.keld()) {}
  void SetUp() override { pages_ = HeapPagesInUse(GetProcessHeap()); }
  void TearDown() override {
    UiDisconnect();
    // Every request, reply, event and string went back to the heap.
    EXPECT_EQ(HeapPagesInUse(GetProcessHeap()), pages_);
  }

  // Opens the channel and forgets the debug lines it printed.
  void Connect() {
    ASSERT_EQ(UiConnect(), 0);
    keld().ClearDebug();
  }

  dvtest::TestKeld& keld() { return scope_.keld(); }
  std::string Debug() { return keld().DebugText(); }

  // The debug text of a failed check, without its line number; `values` is the line of the
  // values that failed it, when the check has any.
  static std::string Assertion(const std::string& expression, const std::string& values = "") {
    return "Assertion Failed\n    osk_c(#)\n    " + expression + "\n" +
           (values.empty() ? "" : "    " + values + "\n");
  }
  // The debug text with every "osk_c(<line>)" turned into "osk_c(#)".
  std::string DebugWithoutLines() {
    std::string text = Debug();
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text.compare(i, 6, "osk_c(") == 0) {
        size_t close = text.find(')', i);
        out += "osk_c(#)";
        i = close;
      } else {
        out += text[i];
      }
    }
    return out;
  }

  static void Free(void* block) {
    if (block != nullptr) HeapFree(GetProcessHeap(), 0, block);
  }

  dvtest::Scope scope_;
  ScriptedEngine engine_;
  uint32_t pages_ = 0;
};

}  // namespace uitest
