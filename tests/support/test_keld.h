// A programmable fake Keld for unit tests of agent code (library dv_test_keld).
//
// It provides KdService, KdThreadBlock and KdAssertionTrap for the test process: pages from a
// 32-bit arena with an optional cap, captured debug output, lock events, identity and KCAID,
// and hooks by which a test scripts the host or the OSK engine, or makes any service fail.
// The runtime is made ready (runtime block, lock, thread block) on first use, without
// AgentStart, so a test can call agent routines directly.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "runtime/kd.h"

namespace dvtest {

class TestKeld {
 public:
  // The process-wide fake; tests take a Scope so that each starts from a clean programming.
  static TestKeld& Get();

  // A service's behaviour replaced by the test. args are the argument words of the call.
  using Handler = std::function<uintptr_t(uintptr_t* args)>;
  void OnService(uint32_t number, Handler handler);
  // The next `count` calls of `number` after `skip` successful ones answer `status` and do
  // nothing else (for 0x3004 the answer is 0, no pages).
  void FailService(uint32_t number, uintptr_t status, int skip = 0, int count = 1 << 30);
  int CallCount(uint32_t number) const;

  // Pages: a cap on the pages handed out at once (0: no cap), and the count out now.
  void SetPageCap(uint32_t pages);
  uint32_t PagesOut() const;

  // Debug output (service 0x3009 and the debug-print exception), as received.
  std::string DebugText() const;
  void ClearDebug();
  // Play an attached debugger that takes debug-print exceptions (the raise returns).
  void SetDebuggerAttached(bool attached);

  // Values of services 0x301b and 0x301d.
  void SetIdentity(const uint8_t identity[20]);
  void SetKcaid(std::vector<uint8_t> kcaid);

  // Back to defaults: no hooks, no failures, no cap, debug cleared, no debugger.
  void Reset();

 private:
  TestKeld();
  struct State;
  State* state_;
};

// RAII: Reset() on entry and on exit of a test.
class Scope {
 public:
  Scope() { TestKeld::Get().Reset(); }
  ~Scope() { TestKeld::Get().Reset(); }
  TestKeld& keld() { return TestKeld::Get(); }
};

// Counted UTF-16 helpers for tests.
std::u16string U16(const std::string& ascii);
std::string Narrow(const char16_t* text);

}  // namespace dvtest
