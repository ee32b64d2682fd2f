// The untrusted host's call executor: it takes a request in the marshalling format, runs the
// Windows file or Windows Sockets function that the request names with Linux calls, and answers
// with the reply records, keeping Windows semantics where an agent can see them:
//
//  - CreateFileW's five dispositions, its access rights and share modes (a conflicting open
//    fails with ERROR_SHARING_VIOLATION, also across executors that share a ShareRegistry);
//  - handles and sockets are opaque 32-bit values (never 0 or 0xFFFFFFFF, never reused by one
//    executor), valid only for the executor that handed them out;
//  - the Windows error number of the call (2 for a missing file, 10061 for a refused
//    connection, ...) in the reply's error-code field, 0 after a plain success.
//
// Files live in the data directory and never outside it. A name that is not a plain file name
// (a separator, a drive or stream colon, "." or "..", a control character) is refused with
// ERROR_ACCESS_DENIED (5), and so is a name that is a symbolic link (followed by no
// disposition, dangling or not), a directory or device, or a file with more than one hard link:
// such a name could reach a file outside the directory. CREATE_NEW over any existing name,
// links included, answers ERROR_FILE_EXISTS (80). New files are made with O_EXCL, and
// truncation happens only on the descriptor already checked.
//
// The untrusted side cannot stall an agent: connect, send and recv wait at most the timeout of
// the settings and then fail with WSAETIMEDOUT (10060). One executor holds at most a set number
// of files and sockets together; beyond it a file open fails with ERROR_TOO_MANY_OPEN_FILES (4)
// and socket() with WSAEMFILE (10024).
//
// An address map sends connections for one IPv4 endpoint to another, so tests need not share a
// fixed port.
//
// One executor serves one agent at a time (calls are not reentrant); it closes every file and
// socket it still holds when it is destroyed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/settings.h"

namespace host {

// Windows function identifiers of the host operations.
inline constexpr uint32_t kReadFile = 0x1001;
inline constexpr uint32_t kCreateFileW = 0x1002;
inline constexpr uint32_t kWriteFile = 0x1003;
inline constexpr uint32_t kCloseHandle = 0x1004;
inline constexpr uint32_t kGetFileSize = 0x1007;
inline constexpr uint32_t kWSAStartup = 0x100f;
inline constexpr uint32_t kSocket = 0x1012;
inline constexpr uint32_t kCloseSocket = 0x1013;
inline constexpr uint32_t kConnect = 0x1015;
inline constexpr uint32_t kSend = 0x1017;
inline constexpr uint32_t kRecv = 0x1018;

// Windows error numbers the executor reports.
inline constexpr uint32_t kErrorInvalidFunction = 1;
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorPathNotFound = 3;
inline constexpr uint32_t kErrorTooManyOpenFiles = 4;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorSharingViolation = 32;
inline constexpr uint32_t kErrorHandleEof = 38;
inline constexpr uint32_t kErrorFileExists = 80;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorDiskFull = 112;
inline constexpr uint32_t kErrorAlreadyExists = 183;
inline constexpr uint32_t kErrorGenFailure = 31;
inline constexpr uint32_t kErrorNoAccess = 998;
inline constexpr uint32_t kWsaEFault = 10014;
inline constexpr uint32_t kWsaEInval = 10022;
inline constexpr uint32_t kWsaEMFile = 10024;
inline constexpr uint32_t kWsaENotSock = 10038;
inline constexpr uint32_t kWsaEAfNoSupport = 10047;
inline constexpr uint32_t kWsaETimedOut = 10060;
inline constexpr uint32_t kWsaEConnRefused = 10061;
inline constexpr uint32_t kWsaVerNotSupported = 10092;
inline constexpr uint32_t kWsaNotInitialised = 10093;

// The largest transfer of one ReadFile; a larger request reads at most this much.
inline constexpr uint32_t kMaxTransfer = 64u << 20;
// The most one recv hands back; a stream socket may return fewer bytes than asked anyway.
inline constexpr uint32_t kMaxReceive = 1u << 20;

// Which opens of which file exist, for the share-mode checks. Thread-safe; several executors
// (the connections of one dvhost) may share one.
class ShareRegistry;
std::shared_ptr<ShareRegistry> MakeShareRegistry();

class Executor {
 public:
  // Opens the data directory; null with a message when it cannot be opened.
  static std::unique_ptr<Executor> Create(const Settings& settings, std::string* error,
                                          std::shared_ptr<ShareRegistry> shares = nullptr);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // One host-call envelope in, the whole answer out (8-byte prefix and reply). An envelope
  // that does not parse gets an answer with an empty reply, which the agent rejects.
  std::vector<uint8_t> Answer(std::span<const uint8_t> envelope);

  // One request message in, one reply message out. A malformed request or an unknown function
  // gets a reply with ERROR_INVALID_PARAMETER (or ERROR_INVALID_FUNCTION), null markers for
  // the out-arguments and the function's failure result.
  std::vector<uint8_t> Execute(std::span<const uint8_t> message);

  // Files and sockets open now (for tests).
  size_t OpenCount() const;

 private:
  struct Impl;
  explicit Executor(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace host
