// The executor's inner parts, shared by its sources: the table of operations (executor.cpp),
// the file calls (files.cpp) and the socket calls (sockets.cpp). Not for the executor's users.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "platform/host/executor.h"
#include "platform/host/shares.h"
#include "platform/host/wire.h"

namespace host {

using wire::Record;

// INVALID_HANDLE_VALUE, INVALID_SOCKET and SOCKET_ERROR.
inline constexpr uint32_t kInvalid = 0xFFFFFFFFu;
inline constexpr uint32_t kWsaDataSize = 400;

inline uint32_t PayloadValue32(const Record& record) {
  return wire::LoadLe32(record.payload.data());
}

// What each argument of an operation must look like on the wire.
enum class Kind {
  kValue32,    // never null
  kValue16,    // never null
  kString,     // UTF-16 with its NUL, or null
  kStruct,     // an input structure of `size` bytes, or null
  kOut,        // an out-argument of `size` bytes, or null
  kInBuffer,   // count bytes of payload, or null
  kOutBuffer,  // one placeholder byte, capacity = structSize, or null
  kSockAddr,   // max(count, 16) bytes of payload, or null
};

struct ArgSpec {
  Kind kind;
  uint32_t size = 0;
};

struct Operation {
  uint32_t function;
  std::vector<ArgSpec> args;
  uint32_t failure;  // the failure result
};

struct Executor::Impl {
  struct Object {
    enum class Type { kFile, kSocket } type;
    int fd = -1;
    bool read = false;
    bool write = false;
    int family = 0;
    bool connected = false;  // a socket that connect() reached its peer with
    ShareRegistry::FileId file{};
    uint64_t shareToken = 0;
  };

  int dataDirectory = -1;
  std::vector<AddressMapping> addressMap;
  std::chrono::milliseconds timeout{0};  // zero: no limit
  size_t maxHandles = kDefaultMaxHandles;
  std::shared_ptr<ShareRegistry> shares;
  std::map<uint32_t, Object> objects;
  uint32_t nextHandle = 0x100;
  int startups = 0;  // WSAStartup calls

  ~Impl();
  void Release(Object& object);
  uint32_t Insert(Object object);
  Object* Find(uint32_t handle, Object::Type type);

  // Files (files.cpp)
  std::vector<uint8_t> CreateFile(const Operation& op, const std::vector<Record>& a);
  uint32_t Open(const std::vector<Record>& a, uint32_t* error);
  // Offset of an OVERLAPPED block: Internal, InternalHigh, Offset, OffsetHigh, hEvent.
  static uint64_t OverlappedOffset(const Record& overlapped);
  std::vector<uint8_t> ReadFile(const Operation& op, const std::vector<Record>& a);
  std::vector<uint8_t> WriteFile(const Operation& op, const std::vector<Record>& a);
  std::vector<uint8_t> GetFileSize(const Operation& op, const std::vector<Record>& a);
  std::vector<uint8_t> CloseHandle(const Operation& op, const std::vector<Record>& a);
  static void PutOut32(wire::ReplyWriter& reply, const Record& request, uint32_t value);

  // Sockets (sockets.cpp)
  using Clock = std::chrono::steady_clock;
  Clock::time_point Deadline() const { return Clock::now() + timeout; }
  // A blocking recv past SO_RCVTIMEO, or a send that would block, reports EAGAIN.
  static bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }
  std::vector<uint8_t> WSAStartup(const Operation& op, const std::vector<Record>& a);
  std::vector<uint8_t> Socket(const Operation& op, const std::vector<Record>& a);
  // Bounds each recv of the socket by the timeout: a peer that never answers then gives
  // EAGAIN, which Recv reports as a timeout. Connect and send keep their own deadlines.
  bool LimitReceives(int fd) const;
  // Waits until the socket is ready for `events` or the deadline passes: 0, WSAETIMEDOUT or
  // the error of poll. No deadline with a zero timeout.
  uint32_t Await(int fd, short events, Clock::time_point deadline) const;
  // The socket named by a request, or the Windows error for a bad one.
  Object* SocketArg(const Record& record, uint32_t* error);
  std::vector<uint8_t> Connect(const Operation& op, const std::vector<Record>& a);
  // Windows socket addresses: family (16 bits, little-endian), then as on Linux.
  uint32_t ConnectTo(const Object& s, std::span<const uint8_t> address);
  // A blocking connect that waits at most the timeout: started without blocking, then polled.
  // The socket is blocking again afterwards, whatever the outcome.
  uint32_t ConnectWithin(int fd, const sockaddr* target, socklen_t length) const;
  // Linux reports EPIPE for a socket that never connected as well; Windows tells them apart.
  static uint32_t SendError(const Object& s, int error);
  static int SendFlags(uint32_t flags, bool* ok);
  static int RecvFlags(uint32_t flags, bool* ok);
  std::vector<uint8_t> Send(const Operation& op, const std::vector<Record>& a);
  std::vector<uint8_t> Recv(const Operation& op, const std::vector<Record>& a);
  std::vector<uint8_t> CloseSocket(const Operation& op, const std::vector<Record>& a);

  // The table and dispatch (executor.cpp)
  std::vector<uint8_t> Refuse(const Operation* op, uint32_t function, uint32_t error);
  std::vector<uint8_t> Execute(std::span<const uint8_t> message);
  static const Operation* Lookup(uint32_t function);
};

}  // namespace host
