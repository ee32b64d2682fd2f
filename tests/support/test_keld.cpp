// The programmable fake Keld of the unit tests, on the same core as the real Keld: pages,
// events, exception delivery and memory faults, host calls and channels behave as there. A test
// changes what a service answers (OnService, FailService), scripts the host and the engine, and
// reads the debug output it captured.
#include "tests/support/test_keld.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>

#include "platform/keld/core.h"
#include "runtime/runtime.h"

namespace dvtest {
namespace {

struct Failure {
  uintptr_t status = 0;
  int skip = 0;
  int count = 0;
};

struct KeldState {
  mutable std::mutex mutex;
  std::map<uint32_t, TestKeld::Handler> handlers;
  std::map<uint32_t, Failure> failures;
  std::map<uint32_t, int> calls;
  std::string debug;
  bool echo = false;
  std::vector<uint8_t> identity = TestKeld::DefaultIdentity();
  std::vector<uint8_t> kcaid = TestKeld::DefaultKcaid();
};

KeldState* g_state = nullptr;
std::atomic<int> g_attach{0};  // 0 not yet, 1 attaching, 2 attached

void Capture(const char* text, size_t length) {
  bool echo;
  {
    std::lock_guard<std::mutex> hold(g_state->mutex);
    g_state->debug.append(text, length);
    echo = g_state->echo;
  }
  if (echo) {
    std::fwrite(text, 1, length, stderr);
    std::fflush(stderr);
  }
}

[[noreturn]] void EndTestProcess(int code) {
  // A test that lets the agent end runs it in a child (EXPECT_EXIT); what the agent printed
  // goes to standard error, where the death test can match it.
  std::string text;
  {
    std::lock_guard<std::mutex> hold(g_state->mutex);
    text = g_state->debug;
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  keld::RunProcessEndHooks();
  _exit(code);
}

// An exception nobody handled is a fault of the code under test: abort, so that the test
// fails loudly and a fuzzer keeps the input.
[[noreturn]] void AbortTestProcess(int) {
  std::string text;
  {
    std::lock_guard<std::mutex> hold(g_state->mutex);
    text = g_state->debug;
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  std::abort();
}

// The runtime is attached on first use of the Keld, so a test may call agent routines at once.
// While it attaches, its own calls (the lock's event) go straight through.
void EnsureAttached() {
  if (g_attach.load() == 2) return;
  static KeldState* state = new KeldState;  // used by agent code until the process ends
  g_state = state;
  int expected = 0;
  if (!g_attach.compare_exchange_strong(expected, 1)) return;
  keld::SetDebugWriter(&Capture);
  keld::ExceptionPolicy policy;
  policy.end_process = &AbortTestProcess;
  keld::SetExceptionPolicy(policy);
  keld::InstallFaultHandlers();
  RuntimeAttach();
  g_attach = 2;
}

// Counts the call and tells whether a programmed failure answers it.
bool Failed(uint32_t number, uintptr_t& status) {
  std::lock_guard<std::mutex> hold(g_state->mutex);
  ++g_state->calls[number];
  auto found = g_state->failures.find(number);
  if (found == g_state->failures.end()) return false;
  Failure& failure = found->second;
  if (failure.skip > 0) {
    --failure.skip;
    return false;
  }
  if (failure.count <= 0) return false;
  --failure.count;
  status = failure.status;
  return true;
}

// The test's own handler for `number`, if any.
bool FindHandler(uint32_t number, TestKeld::Handler& handler) {
  std::lock_guard<std::mutex> hold(g_state->mutex);
  auto found = g_state->handlers.find(number);
  if (found == g_state->handlers.end()) return false;
  handler = found->second;
  return true;
}

uintptr_t CallHandler(uint32_t number, uintptr_t* args) {
  TestKeld::Handler handler;
  if (!FindHandler(number, handler)) return static_cast<uint32_t>(STATUS_NOT_IMPLEMENTED);
  return handler(args);
}

bool HasHandler(uint32_t number) {
  std::lock_guard<std::mutex> hold(g_state->mutex);
  return g_state->handlers.count(number) != 0;
}

// Copies of the programmed values that outlive the call, so the answers below touch the
// agent's memory with no object of this frame left to destroy (a fault there may not return).
const std::vector<uint8_t>& ValueOf(uint32_t number) {
  thread_local std::vector<uint8_t>* value = new std::vector<uint8_t>;
  std::lock_guard<std::mutex> hold(g_state->mutex);
  *value = number == KD_SVC_IDENTITY ? g_state->identity : g_state->kcaid;
  return *value;
}

uintptr_t Serve(uint32_t number, uintptr_t* args) {
  uintptr_t status = 0;
  if (Failed(number, status)) return number == KD_SVC_ALLOC_PAGES ? 0 : status;
  if (HasHandler(number)) return CallHandler(number, args);
  uintptr_t result = 0;
  switch (number) {
    case KD_SVC_IDENTITY:
      return keld::AnswerIdentity(args, ValueOf(number).data());
    case KD_SVC_KCAID:
      return keld::AnswerKcaid(args, ValueOf(number));
    case KD_SVC_EXIT:
      EndTestProcess(static_cast<int>(args[0]));
    default:
      if (keld::CommonService(number, args, result)) return result;
      return static_cast<uint32_t>(STATUS_NOT_IMPLEMENTED);
  }
}

}  // namespace

TestKeld& TestKeld::Get() {
  static TestKeld* keld = new TestKeld;  // used by agent code until the process ends
  return *keld;
}

TestKeld::TestKeld() : state_(nullptr) {
  EnsureAttached();
}

void TestKeld::OnService(uint32_t number, Handler handler) {
  std::lock_guard<std::mutex> hold(g_state->mutex);
  g_state->handlers[number] = std::move(handler);
}

void TestKeld::FailService(uint32_t number, uintptr_t status, int skip, int count) {
  std::lock_guard<std::mutex> hold(g_state->mutex);
  g_state->failures[number] = Failure{status, skip, count};
}

int TestKeld::CallCount(uint32_t number) const {
  std::lock_guard<std::mutex> hold(g_state->mutex);
  auto found = g_state->calls.find(number);
  return found == g_state->calls.end() ? 0 : found->second;
}

void TestKeld::SetPageCap(uint32_t pages) {
  keld::SetPageCap(pages);
}
void TestKeld::SetPageGuard(bool guard) {
  keld::SetPageGuard(guard);
}
uint32_t TestKeld::PagesOut() const {
  return keld::PagesOut();
}

std::string TestKeld::DebugText() const {
  std::lock_guard<std::mutex> hold(g_state->mutex);
  return g_state->debug;
}

void TestKeld::ClearDebug() {
  std::lock_guard<std::mutex> hold(g_state->mutex);
  g_state->debug.clear();
}

void TestKeld::SetDebuggerAttached(bool attached) {
  keld::ExceptionPolicy policy;
  policy.debugger_attached = attached;
  policy.end_process = &AbortTestProcess;
  keld::SetExceptionPolicy(policy);
}

void TestKeld::SetIdentity(const uint8_t identity[20]) {
  std::lock_guard<std::mutex> hold(g_state->mutex);
  g_state->identity.assign(identity, identity + 20);
}

void TestKeld::SetKcaid(std::vector<uint8_t> kcaid) {
  std::lock_guard<std::mutex> hold(g_state->mutex);
  g_state->kcaid = std::move(kcaid);
}

void TestKeld::SetHost(HostHandler handler) {
  keld::SetHostCaller(std::move(handler));
}

void TestKeld::SetHostLink(std::shared_ptr<keld::HostLink> link) {
  if (!link) {
    keld::SetHostCaller(nullptr);
    return;
  }
  keld::SetHostCaller([link](const std::vector<uint8_t>& envelope, std::vector<uint8_t>& answer) {
    return link->Call(envelope, answer);
  });
}

void TestKeld::SetChannel(ChannelFactory factory) {
  if (!factory) {
    keld::SetChannelOpener(nullptr);
    return;
  }
  keld::SetChannelOpener([factory](std::string& error) {
    std::unique_ptr<keld::OskLink> link = factory();
    if (!link) error = "the test refused the open";
    return link;
  });
}

void TestKeld::SetEchoDebug(bool echo) {
  std::lock_guard<std::mutex> hold(g_state->mutex);
  g_state->echo = echo;
}

void TestKeld::Reset() {
  {
    std::lock_guard<std::mutex> hold(g_state->mutex);
    g_state->handlers.clear();
    g_state->failures.clear();
    g_state->calls.clear();
    g_state->debug.clear();
    g_state->echo = false;
    g_state->identity = DefaultIdentity();
    g_state->kcaid = DefaultKcaid();
  }
  keld::SetPageCap(0);
  keld::SetPageGuard(false);
  SetDebuggerAttached(false);
  keld::SetHostCaller(nullptr);
  keld::CloseAllChannels();
  keld::SetChannelOpener(nullptr);
}

std::vector<uint8_t> TestKeld::DefaultIdentity() {
  std::vector<uint8_t> identity(20);
  for (size_t i = 0; i < identity.size(); ++i) identity[i] = static_cast<uint8_t>(i + 1);
  return identity;
}

std::vector<uint8_t> TestKeld::DefaultKcaid() {
  return keld::KcaidFor(DefaultIdentity().data());
}

// ---- Scripted channel ---------------------------------------------------------------------

class ScriptLinkAccess : public keld::OskLink {
 public:
  explicit ScriptLinkAccess(std::shared_ptr<ChannelScript> script) : script_(std::move(script)) {
    std::lock_guard<std::mutex> hold(script_->mutex_);
    ++script_->opens_;
  }
  ~ScriptLinkAccess() override {
    std::lock_guard<std::mutex> hold(script_->mutex_);
    ++script_->closes_;
  }

  bool Write(const uint8_t* data, size_t length) override {
    std::function<void(ChannelScript&, const uint8_t*, size_t)> responder;
    {
      std::lock_guard<std::mutex> hold(script_->mutex_);
      if (script_->fail_writes_) return false;
      script_->written_.insert(script_->written_.end(), data, data + length);
      responder = script_->responder_;
    }
    if (responder) responder(*script_, data, length);
    return true;
  }

  long Read(uint8_t* data, size_t length) override {
    std::vector<uint8_t> piece;
    {
      std::lock_guard<std::mutex> hold(script_->mutex_);
      if (script_->readable_.empty()) return -1;
      size_t n = std::min(length, script_->readable_.size());
      if (script_->chunk_ != 0) n = std::min(n, script_->chunk_);
      piece.assign(script_->readable_.begin(),
                   script_->readable_.begin() + static_cast<std::ptrdiff_t>(n));
      script_->readable_.erase(script_->readable_.begin(),
                               script_->readable_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    std::copy(piece.begin(), piece.end(), data);
    return static_cast<long>(piece.size());
  }

 private:
  std::shared_ptr<ChannelScript> script_;
};

void ChannelScript::Queue(const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> hold(mutex_);
  readable_.insert(readable_.end(), bytes.begin(), bytes.end());
}

std::vector<uint8_t> ChannelScript::Written() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return written_;
}

void ChannelScript::SetResponder(
    std::function<void(ChannelScript& script, const uint8_t* data, size_t length)> responder) {
  std::lock_guard<std::mutex> hold(mutex_);
  responder_ = std::move(responder);
}

void ChannelScript::SetChunk(size_t chunk) {
  std::lock_guard<std::mutex> hold(mutex_);
  chunk_ = chunk;
}

void ChannelScript::FailWrites(bool fail) {
  std::lock_guard<std::mutex> hold(mutex_);
  fail_writes_ = fail;
}

int ChannelScript::opens() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return opens_;
}

int ChannelScript::closes() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return closes_;
}

std::unique_ptr<keld::OskLink> ChannelScript::NewLink(std::shared_ptr<ChannelScript> script) {
  return std::make_unique<ScriptLinkAccess>(std::move(script));
}

std::shared_ptr<ChannelScript> UseChannelScript(TestKeld& keld) {
  auto script = std::make_shared<ChannelScript>();
  keld.SetChannel([script] { return ChannelScript::NewLink(script); });
  return script;
}

// ---- Text helpers -------------------------------------------------------------------------

std::u16string U16(const std::string& ascii) {
  std::u16string text;
  for (unsigned char c : ascii) text += static_cast<char16_t>(c);
  return text;
}

std::string Narrow(const char16_t* text) {
  std::string out;
  if (text == nullptr) return out;
  for (; *text != 0; ++text) out += static_cast<char>(*text & 0xFF);
  return out;
}

}  // namespace dvtest

// ---- The gate -----------------------------------------------------------------------------

extern "C" uintptr_t KdService(uint32_t number, uintptr_t* args) {
  dvtest::EnsureAttached();
  return dvtest::Serve(number, args);
}

extern "C" uintptr_t* KdThreadBlock(void) {
  return keld::ThreadBlock();
}

extern "C" [[noreturn]] void KdAssertionTrap(void) {
  std::fprintf(stderr, "Keld: assertion trap taken (called from %p)\n",
               __builtin_return_address(0));
  std::abort();
}
