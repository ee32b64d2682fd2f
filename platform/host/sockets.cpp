// The executor's socket calls: WSAStartup, socket, connect (through the address map), send,
// recv and closesocket, every wait on a peer bounded by the timeout.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/host/executor_impl.h"

namespace host {

namespace {

constexpr uint32_t kWinAfInet = 2;
constexpr uint32_t kWinAfInet6 = 23;

uint32_t SocketError(int error) {
  switch (error) {
    case EINTR:
      return 10004;
    case EBADF:
      return 10009;
    case EACCES:
      return 10013;
    case EFAULT:
      return kWsaEFault;
    case EINVAL:
      return kWsaEInval;
    case EMFILE:
    case ENFILE:
      return kWsaEMFile;
    case EAGAIN:
      return 10035;
    case EINPROGRESS:
      return 10036;
    case EALREADY:
      return 10037;
    case ENOTSOCK:
      return kWsaENotSock;
    case EDESTADDRREQ:
      return 10039;
    case EMSGSIZE:
      return 10040;
    case EPROTOTYPE:
      return 10041;
    case ENOPROTOOPT:
      return 10042;
    case EPROTONOSUPPORT:
      return 10043;
    case ESOCKTNOSUPPORT:
      return 10044;
    case EOPNOTSUPP:
      return 10045;
    case EAFNOSUPPORT:
      return kWsaEAfNoSupport;
    case EADDRINUSE:
      return 10048;
    case EADDRNOTAVAIL:
      return 10049;
    case ENETDOWN:
      return 10050;
    case ENETUNREACH:
      return 10051;
    case ENETRESET:
      return 10052;
    case ECONNABORTED:
      return 10053;
    case ECONNRESET:
    case EPIPE:
      return 10054;
    case ENOBUFS:
    case ENOMEM:
      return 10055;
    case EISCONN:
      return 10056;
    case ENOTCONN:
      return 10057;
    case ESHUTDOWN:
      return 10058;
    case ETIMEDOUT:
      return kWsaETimedOut;
    case ECONNREFUSED:
      return kWsaEConnRefused;
    case EHOSTDOWN:
      return 10064;
    case EHOSTUNREACH:
      return 10065;
    default:
      return kWsaEInval;
  }
}

}  // namespace

std::vector<uint8_t> Executor::Impl::WSAStartup(const Operation& op, const std::vector<Record>& a) {
  const uint16_t version = wire::LoadLe16(a[0].payload.data());
  const uint8_t major = static_cast<uint8_t>(version);
  const uint8_t minor = static_cast<uint8_t>(version >> 8);
  wire::ReplyWriter reply(op.function);
  uint32_t result = 0;
  if (a[1].null) {
    reply.Null();
    result = kWsaEFault;
  } else if (major == 0 || (major == 1 && minor == 0)) {
    reply.Struct(std::vector<uint8_t>(kWsaDataSize, 0));
    result = kWsaVerNotSupported;
  } else {
    // WSADATA of 32-bit Windows: wVersion, wHighVersion, szDescription[257],
    // szSystemStatus[129], iMaxSockets, iMaxUdpDg, lpVendorInfo at 396.
    std::vector<uint8_t> data(kWsaDataSize, 0);
    const uint16_t granted = major >= 2 ? 0x0202 : version;
    data[0] = static_cast<uint8_t>(granted);
    data[1] = static_cast<uint8_t>(granted >> 8);
    data[2] = 2;
    data[3] = 2;
    const char description[] = "WinSock 2.0";
    const char status[] = "Running";
    std::memcpy(&data[4], description, sizeof description);
    std::memcpy(&data[4 + 257], status, sizeof status);
    reply.Struct(data);
    ++startups;
  }
  reply.Value32(result);
  // WSAStartup answers its error as its result and leaves the last error alone.
  return reply.Finish(0);
}

std::vector<uint8_t> Executor::Impl::Socket(const Operation& op, const std::vector<Record>& a) {
  const uint32_t family = PayloadValue32(a[0]);
  const uint32_t type = PayloadValue32(a[1]);
  const uint32_t protocol = PayloadValue32(a[2]);
  wire::ReplyWriter reply(op.function);
  uint32_t error = 0;
  int linuxFamily = family == kWinAfInet ? AF_INET : family == kWinAfInet6 ? AF_INET6 : -1;
  int linuxType = type == 1 ? SOCK_STREAM : type == 2 ? SOCK_DGRAM : -1;
  if (startups == 0) {
    error = kWsaNotInitialised;
  } else if (linuxFamily < 0) {
    error = kWsaEAfNoSupport;
  } else if (linuxType < 0) {
    error = 10044;  // WSAESOCKTNOSUPPORT
  } else if (protocol != 0 && !(type == 1 && protocol == IPPROTO_TCP) &&
             !(type == 2 && protocol == IPPROTO_UDP)) {
    error = 10043;  // WSAEPROTONOSUPPORT
  } else if (objects.size() >= maxHandles) {
    error = kWsaEMFile;
  } else {
    int fd = ::socket(linuxFamily, linuxType | SOCK_CLOEXEC, static_cast<int>(protocol));
    if (fd >= 0 && !LimitReceives(fd)) {
      error = SocketError(errno);
      ::close(fd);
    } else if (fd < 0) {
      error = SocketError(errno);
    } else {
      Object object{Object::Type::kSocket, fd, true, true, static_cast<int>(family), false, {}, 0};
      reply.Value32(Insert(object));
      return reply.Finish(0);
    }
  }
  reply.Value32(kInvalid);
  return reply.Finish(error);
}

// Bounds each recv of the socket by the timeout: a peer that never answers then gives
// EAGAIN, which Recv reports as a timeout. Connect and send keep their own deadlines.
bool Executor::Impl::LimitReceives(int fd) const {
  if (timeout.count() == 0) return true;
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  limit.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0;
}

// Waits until the socket is ready for `events` or the deadline passes: 0, WSAETIMEDOUT or
// the error of poll. No deadline with a zero timeout.
uint32_t Executor::Impl::Await(int fd, short events, Clock::time_point deadline) const {
  for (;;) {
    int wait = -1;
    if (timeout.count() != 0) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return kWsaETimedOut;
      wait = static_cast<int>(left.count());
    }
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return SocketError(errno);
    return ready == 0 ? kWsaETimedOut : 0;
  }
}

// The socket named by a request, or the Windows error for a bad one.
Executor::Impl::Object* Executor::Impl::SocketArg(const Record& record, uint32_t* error) {
  if (startups == 0) {
    *error = kWsaNotInitialised;
    return nullptr;
  }
  Object* s = Find(PayloadValue32(record), Object::Type::kSocket);
  if (s == nullptr) *error = kWsaENotSock;
  return s;
}

std::vector<uint8_t> Executor::Impl::Connect(const Operation& op, const std::vector<Record>& a) {
  uint32_t error = 0;
  Object* s = SocketArg(a[0], &error);
  const Record& address = a[1];
  const uint32_t length = PayloadValue32(a[2]);
  if (s != nullptr) {
    if (address.null || length > address.count) {
      error = kWsaEFault;
    } else {
      error = ConnectTo(*s, address.payload.first(address.count));
      if (error == 0) s->connected = true;
    }
  }
  wire::ReplyWriter reply(op.function);
  reply.Value32(error == 0 ? 0 : kInvalid);
  return reply.Finish(error);
}

// Windows socket addresses: family (16 bits, little-endian), then as on Linux.
uint32_t Executor::Impl::ConnectTo(const Object& s, std::span<const uint8_t> address) {
  if (address.size() < 2) return kWsaEFault;
  const uint32_t family = wire::LoadLe16(address.data());
  if (family != static_cast<uint32_t>(s.family)) return kWsaEAfNoSupport;
  sockaddr_storage target{};
  socklen_t targetLength = 0;
  if (family == kWinAfInet) {
    if (address.size() < 16) return kWsaEFault;
    sockaddr_in in{};
    in.sin_family = AF_INET;
    std::memcpy(&in.sin_port, address.data() + 2, 2);
    std::memcpy(&in.sin_addr, address.data() + 4, 4);
    const uint32_t ip = ntohl(in.sin_addr.s_addr);
    const uint16_t port = ntohs(in.sin_port);
    for (const AddressMapping& m : addressMap) {
      if (m.fromAddress == ip && m.fromPort == port) {
        in.sin_addr.s_addr = htonl(m.toAddress);
        in.sin_port = htons(m.toPort);
        break;
      }
    }
    std::memcpy(&target, &in, sizeof in);
    targetLength = sizeof in;
  } else {
    if (address.size() < 28) return kWsaEFault;
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    std::memcpy(&in6.sin6_port, address.data() + 2, 2);
    std::memcpy(&in6.sin6_flowinfo, address.data() + 4, 4);
    std::memcpy(&in6.sin6_addr, address.data() + 8, 16);
    std::memcpy(&in6.sin6_scope_id, address.data() + 24, 4);
    std::memcpy(&target, &in6, sizeof in6);
    targetLength = sizeof in6;
  }
  return ConnectWithin(s.fd, reinterpret_cast<const sockaddr*>(&target), targetLength);
}

// A blocking connect that waits at most the timeout: started without blocking, then polled.
// The socket is blocking again afterwards, whatever the outcome.
uint32_t Executor::Impl::ConnectWithin(int fd, const sockaddr* target, socklen_t length) const {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return SocketError(errno);
  uint32_t error = 0;
  if (::connect(fd, target, length) != 0) {
    if (errno != EINPROGRESS) {
      error = SocketError(errno);
    } else if ((error = Await(fd, POLLOUT, Deadline())) == 0) {
      int result = 0;
      socklen_t size = sizeof result;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &size) != 0) result = errno;
      error = result == 0 ? 0 : SocketError(result);
    }
  }
  ::fcntl(fd, F_SETFL, flags);
  return error;
}

// Linux reports EPIPE for a socket that never connected as well; Windows tells them apart.
uint32_t Executor::Impl::SendError(const Object& s, int error) {
  if (error == EPIPE && !s.connected) return 10057;  // WSAENOTCONN
  return SocketError(error);
}

int Executor::Impl::SendFlags(uint32_t flags, bool* ok) {
  int native = MSG_NOSIGNAL;
  if (flags & 0x1) native |= MSG_OOB;
  if (flags & 0x4) native |= MSG_DONTROUTE;
  *ok = (flags & ~0x5u) == 0;
  return native;
}

int Executor::Impl::RecvFlags(uint32_t flags, bool* ok) {
  int native = 0;
  if (flags & 0x1) native |= MSG_OOB;
  if (flags & 0x2) native |= MSG_PEEK;
  if (flags & 0x8) native |= MSG_WAITALL;
  *ok = (flags & ~0xBu) == 0;
  return native;
}

std::vector<uint8_t> Executor::Impl::Send(const Operation& op, const std::vector<Record>& a) {
  uint32_t error = 0;
  size_t sent = 0;
  Object* s = SocketArg(a[0], &error);
  const Record& buffer = a[1];
  const uint32_t length = PayloadValue32(a[2]);
  bool flagsOk = true;
  const int flags = SendFlags(PayloadValue32(a[3]), &flagsOk);
  if (s != nullptr) {
    if ((buffer.null && length != 0) || (!buffer.null && length > buffer.count) ||
        length > 0x7FFFFFFFu) {
      error = kWsaEFault;
    } else if (!flagsOk) {
      error = 10045;  // WSAEOPNOTSUPP
    } else {
      // A blocking Windows send returns when every byte is queued; here it gives up when
      // the bytes are not all queued by the deadline (a peer that stopped reading).
      const auto deadline = Deadline();
      while (sent < length) {
        ssize_t n =
            ::send(s->fd, buffer.payload.data() + sent, length - sent, flags | MSG_DONTWAIT);
        if (n >= 0) {
          sent += static_cast<size_t>(n);
          continue;
        }
        if (errno == EINTR) continue;
        if (!WouldBlock(errno)) {
          error = SendError(*s, errno);
          break;
        }
        if ((error = Await(s->fd, POLLOUT, deadline)) != 0) break;
      }
    }
  }
  wire::ReplyWriter reply(op.function);
  reply.Value32(error == 0 ? static_cast<uint32_t>(sent) : kInvalid);
  return reply.Finish(error);
}

std::vector<uint8_t> Executor::Impl::Recv(const Operation& op, const std::vector<Record>& a) {
  uint32_t error = 0;
  Object* s = SocketArg(a[0], &error);
  const Record& buffer = a[1];
  const uint32_t length = PayloadValue32(a[2]);
  bool flagsOk = true;
  const int flags = RecvFlags(PayloadValue32(a[3]), &flagsOk);
  std::vector<uint8_t> data;
  ssize_t got = -1;
  if (s != nullptr) {
    if (buffer.null || length > 0x7FFFFFFFu) {
      error = kWsaEFault;
    } else if (!flagsOk) {
      error = 10045;  // WSAEOPNOTSUPP
    } else {
      data.resize(std::min({length, buffer.capacity, kMaxReceive}));
      do {
        got = ::recv(s->fd, data.data(), data.size(), flags);
      } while (got < 0 && errno == EINTR);
      if (got < 0) error = WouldBlock(errno) ? kWsaETimedOut : SocketError(errno);
    }
  }
  data.resize(got > 0 ? static_cast<size_t>(got) : 0);
  wire::ReplyWriter reply(op.function);
  if (buffer.null) {
    reply.Null();
  } else {
    reply.Buffer(data, buffer.capacity);
  }
  reply.Value32(error == 0 ? static_cast<uint32_t>(got) : kInvalid);
  return reply.Finish(error);
}

std::vector<uint8_t> Executor::Impl::CloseSocket(const Operation& op,
                                                 const std::vector<Record>& a) {
  uint32_t error = 0;
  wire::ReplyWriter reply(op.function);
  if (SocketArg(a[0], &error) == nullptr) {
    reply.Value32(kInvalid);
    return reply.Finish(error);
  }
  auto it = objects.find(PayloadValue32(a[0]));
  Release(it->second);
  objects.erase(it);
  reply.Value32(0);
  return reply.Finish(0);
}

}  // namespace host
