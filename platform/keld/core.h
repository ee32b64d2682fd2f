// The core of the simulated Keld, shared by the real Keld (dv_keld) and the programmable fake of
// the unit tests (dv_test_keld): the thread block, pages from a 32-bit arena, events, exception
// delivery (raise, continue, memory faults), the host-call and channel services over links,
// identity and KCAID answers, and the debug output sink.
//
// Each Keld defines the gate KdService itself and calls the pieces it needs from here. Nothing
// here holds a lock while it calls into agent code: a delivered exception may leave the Keld's
// frames by a non-local jump.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/keld/links.h"
#include "runtime/kd.h"

struct KD_EXCEPTION_RECORD;
struct KD_CONTEXT;

namespace keld {

inline constexpr uint32_t kPageSize = 4096;
inline constexpr NTSTATUS kStatusTimeout = 0x00000102;
inline constexpr NTSTATUS kStatusObjectNameNotFound = static_cast<NTSTATUS>(0xC0000034u);
inline constexpr NTSTATUS kStatusPipeBroken = static_cast<NTSTATUS>(0xC000014Bu);
// Exit code of an agent ended by an exception nobody handled.
inline constexpr int kExitUnhandledException = 255;
// The only channel name the Keld opens.
inline constexpr char16_t kOskChannelName[] = u"\\Device\\CvTrMgr\\OskC";

// ---- Thread block -------------------------------------------------------------------------

// The calling thread's block (words: handler chain, stack base = address of the thread's
// record, stack limit). Each thread has its own, made on first use.
uintptr_t* ThreadBlock();
// The runtime block that some thread's record names (0 when none does).
uintptr_t AnyRuntimeBlock();

// ---- Pages --------------------------------------------------------------------------------

// Runs of 4096-byte pages at addresses below 4 GiB, zero when handed out. Runs given back are
// kept for reuse (poisoned in sanitizer builds); with the guard on they become inaccessible at
// once, so a late access faults. cap: most pages out at once (0: no cap).
uintptr_t AllocPages(uint32_t count);
// False when `address` does not start a run handed out.
bool FreePages(uintptr_t address);
void SetPageCap(uint32_t cap);
void SetPageGuard(bool guard);
uint32_t PagesOut();

// ---- Events -------------------------------------------------------------------------------

// Manual-reset events, created not signalled. Handles are non-zero.
NTSTATUS EventCreate(uintptr_t* handle_word);
NTSTATUS EventSignal(uintptr_t handle);
NTSTATUS EventReset(uintptr_t handle);
// timeout in milliseconds, 0xFFFFFFFF for none; kStatusTimeout when it ran out.
NTSTATUS EventWait(uintptr_t handle, uint32_t timeout);

// ---- Debug output -------------------------------------------------------------------------

// Where service 0x3009 and the debugger stand-in write. The default writes to standard error.
using DebugWriter = std::function<void(const char* text, size_t length)>;
void SetDebugWriter(DebugWriter writer);
void WriteDebug(const char* text, size_t length);
void WriteDebug(const std::string& text);
// Debug output of the real Keld: to `path` when given, else to standard error; while the screen
// is owned, to a log file (the path when given, else a file under the temporary directory).
void UseDebugFile(const char* path);
// The real Keld's choice: `setting` "stderr" is standard error, any other text a file; empty
// is `default_log` (its directories made for this user, the file mode 0600), or standard error
// when that is empty too. A log that cannot be opened leaves standard error, with a line there
// that says so.
void ChooseDebugOutput(const std::string& setting, const std::string& default_log);
void FlushDebug();
// True when the debug output reaches standard error itself (no file, no test writer, screen
// not owned).
bool DebugOnStandardError();
// The last line of an agent that is being ended (unhandled exception, assertion trap): to the
// debug output now; RunProcessEndHooks then restores the terminal, and TellFatal repeats the
// line on standard error when the debug output went elsewhere, so the user sees why.
void TellFatal(const std::string& line);

// Runs the hooks of AtProcessEnd, last-in first-out, each once.
void RunProcessEndHooks();

// ---- Exceptions ---------------------------------------------------------------------------

struct ExceptionPolicy {
  // Debug-print exceptions are taken by an attached debugger: their text is written to the
  // debug output and the raise returns.
  bool debugger_attached = false;
  // Ends the process after an unhandled exception (its line already written). Must not return.
  std::function<void(int code)> end_process;
};
void SetExceptionPolicy(ExceptionPolicy policy);
bool DebuggerAttached();

// The agent's dispatcher, found through the runtime block that the thread's record names
// (or, for a thread the runtime never attached, the one any thread named); null when none.
using Dispatcher = void (*)(KD_EXCEPTION_RECORD*, KD_CONTEXT*);
Dispatcher FindDispatcher();

// Service 0x3001: first chance goes to the dispatcher; second chance ends the agent.
uintptr_t Raise(uintptr_t* args);
// Service 0x3000: resumes a raise or a fault; returns only with a failure status.
uintptr_t Continue(uintptr_t* args);
// Delivers SIGSEGV and SIGBUS to the agent's dispatcher as access violations.
void InstallFaultHandlers();
// Writes the line about an unhandled exception and ends the process. Does not return.
[[noreturn]] void Unhandled(const KD_EXCEPTION_RECORD* record, const char* why);
// The line for an unhandled exception (for messages of the test Keld too).
std::string DescribeException(const KD_EXCEPTION_RECORD* record);

// ---- Host calls (0x3006, 0x3007) ----------------------------------------------------------

using HostCaller =
    std::function<bool(const std::vector<uint8_t>& envelope, std::vector<uint8_t>& answer)>;
void SetHostCaller(HostCaller caller);
uintptr_t HostCall(uintptr_t* args);
uintptr_t HostReply(uintptr_t* args);

// ---- Channels (0x300c to 0x300f) ----------------------------------------------------------

// Opens the engine's byte stream; null with a reason in `error` when it cannot be reached.
using ChannelOpener = std::function<std::unique_ptr<OskLink>(std::string& error)>;
void SetChannelOpener(ChannelOpener opener);
uintptr_t ChannelOpen(uintptr_t* args);
uintptr_t ChannelRead(uintptr_t* args);
uintptr_t ChannelWrite(uintptr_t* args);
uintptr_t ChannelClose(uintptr_t* args);
// Closes every open channel (the test Keld's reset).
void CloseAllChannels();

// ---- Identity and KCAID (0x301b, 0x301d) --------------------------------------------------

// SHA-1 of a file's bytes; false when it cannot be read.
bool Sha1OfFile(const char* path, uint8_t digest[20], std::string& error);
// The KCAID the Keld gives an agent of this identity: 16 bytes.
std::vector<uint8_t> KcaidFor(const uint8_t identity[20]);
std::string Hex(const uint8_t* bytes, size_t length);
uintptr_t AnswerIdentity(uintptr_t* args, const uint8_t identity[20]);
uintptr_t AnswerKcaid(uintptr_t* args, const std::vector<uint8_t>& kcaid);

// Services the agents use but that each Keld answers the same way: pages, events, debug
// output, exceptions, host calls, channels. Returns false for any other number.
bool CommonService(uint32_t number, uintptr_t* args, uintptr_t& result);

// Stores a 32-bit value at a length word that the caller may have declared 32 or 64 bits wide
// (its upper half, if any, is left as the caller set it).
inline void Store32(uintptr_t address, uint32_t value) {
  std::memcpy(reinterpret_cast<void*>(address), &value, sizeof value);
}
inline uint32_t Load32(uintptr_t address) {
  uint32_t value;
  std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
  return value;
}

}  // namespace keld
