// A programmable fake Keld for unit tests of agent code (library dv_test_keld).
//
// It provides KdService, KdThreadBlock and KdAssertionTrap for the test process: pages from a
// 32-bit arena with an optional cap, captured debug output, lock events, identity and KCAID,
// and hooks by which a test scripts the host or the OSK engine, or makes any service fail.
// The runtime is made ready (runtime block, lock, thread block) on first use, without
// AgentStart, so a test can call agent routines directly. Pages, events, exception delivery
// and memory faults (SIGSEGV, SIGBUS reach the runtime's dispatcher as 0xC0000005) work as in
// the real Keld, on the same core (platform/keld/core.h).
//
// Ending: the exit service (0x3011) writes the captured debug text to standard error and ends
// the process with its code (run such code in EXPECT_EXIT); an exception nobody handled writes
// the Keld's line and the debug text to standard error and aborts; so does the assertion trap.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/keld/links.h"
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

  // Pages: a cap on the pages handed out at once (0: no cap), and the count out now. Both count
  // every page of the process, including those the process heap kept from earlier tests, so
  // set a cap relative to PagesOut().
  void SetPageCap(uint32_t pages);
  uint32_t PagesOut() const;
  // Pages given back are kept for reuse (poisoned under the sanitizer); with the guard on they
  // become inaccessible at once, so a late access faults in any build.
  void SetPageGuard(bool guard);

  // Debug output (service 0x3009 and the debug-print exception), as received.
  std::string DebugText() const;
  void ClearDebug();
  // Play an attached debugger that takes debug-print exceptions (the raise returns).
  void SetDebuggerAttached(bool attached);

  // Values of services 0x301b and 0x301d.
  void SetIdentity(const uint8_t identity[20]);
  void SetKcaid(std::vector<uint8_t> kcaid);

  // Host calls (0x3006/0x3007): the handler gets the envelope (0x306, n, message) and fills
  // the whole answer (8-byte prefix and reply message); false plays an unreachable host. The
  // Keld then splits the answer into the reply head and the pending rest as the real one does.
  // Without a handler the host is unreachable.
  using HostHandler =
      std::function<bool(const std::vector<uint8_t>& envelope, std::vector<uint8_t>& answer)>;
  void SetHost(HostHandler handler);
  // The same through a link, e.g. keld::MakeHostLink(nullptr, error) for the in-process host.
  void SetHostLink(std::shared_ptr<keld::HostLink> link);

  // The channel `\Device\CvTrMgr\OskC` (0x300c to 0x300f): each open asks the factory for
  // a byte stream; a null link fails the open. Without a factory every open fails.
  using ChannelFactory = std::function<std::unique_ptr<keld::OskLink>()>;
  void SetChannel(ChannelFactory factory);

  // Everything written by the agent goes to standard error as well as to DebugText().
  void SetEchoDebug(bool echo);

  // Back to defaults: no hooks, no failures, no cap, no page guard, debug cleared, no debugger, no
  // host, no channel (open channels are closed), default identity and KCAID, call counts zero.
  void Reset();

  // Defaults: identity bytes 1, 2, ..., 20; the KCAID the real Keld derives from it (16 bytes).
  static std::vector<uint8_t> DefaultIdentity();
  static std::vector<uint8_t> DefaultKcaid();

 private:
  TestKeld();
  struct State;
  State* state_;
};

// A scripted byte stream standing in for the OSK engine. Reads hand out what the test queued
// (in pieces of at most `chunk` bytes when set) and answer -1, "engine gone", when nothing is
// queued, so a reader that reads too far fails instead of hanging. Writes are collected and
// passed to the responder, which may queue an answer.
class ChannelScript {
 public:
  void Queue(const std::vector<uint8_t>& bytes);
  std::vector<uint8_t> Written() const;
  void SetResponder(
      std::function<void(ChannelScript& script, const uint8_t* data, size_t length)> responder);
  void SetChunk(size_t chunk);
  void FailWrites(bool fail);  // writes answer "engine gone"
  int opens() const;
  int closes() const;
  // A link over this script, for TestKeld::SetChannel.
  static std::unique_ptr<keld::OskLink> NewLink(std::shared_ptr<ChannelScript> script);

 private:
  friend class ScriptLinkAccess;
  mutable std::mutex mutex_;
  std::deque<uint8_t> readable_;
  std::vector<uint8_t> written_;
  std::function<void(ChannelScript&, const uint8_t*, size_t)> responder_;
  size_t chunk_ = 0;
  bool fail_writes_ = false;
  int opens_ = 0, closes_ = 0;
};

// Installs `script` as the channel of the Keld: every open gets a link over it.
std::shared_ptr<ChannelScript> UseChannelScript(TestKeld& keld);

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
