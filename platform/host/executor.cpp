// The host's call executor: Windows file and socket calls on Linux.
#include "platform/host/executor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/host/wire.h"

namespace host {

// ---- Address map and settings --------------------------------------------------------------

namespace {

std::optional<std::pair<uint32_t, uint16_t>> ParseEndpoint(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string address(text.substr(0, colon));
  in_addr parsed{};
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return std::nullopt;
  std::string_view port = text.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || port.empty() || value == 0 ||
      value > 65535) {
    return std::nullopt;
  }
  return std::make_pair(ntohl(parsed.s_addr), static_cast<uint16_t>(value));
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::vector<AddressMapping>> ParseAddressMap(std::string_view text,
                                                           std::string* error) {
  std::vector<AddressMapping> map;
  while (!Trim(text).empty()) {
    const size_t comma = text.find(',');
    std::string_view entry = Trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const size_t equals = entry.find('=');
    auto from = equals == std::string_view::npos ? std::nullopt
                                                 : ParseEndpoint(Trim(entry.substr(0, equals)));
    auto to = equals == std::string_view::npos ? std::nullopt
                                               : ParseEndpoint(Trim(entry.substr(equals + 1)));
    if (!from || !to) {
      if (error != nullptr) {
        *error = "bad address map entry '" + std::string(entry) +
                 "' (expected A.B.C.D:PORT=E.F.G.H:PORT)";
      }
      return std::nullopt;
    }
    map.push_back({from->first, from->second, to->first, to->second});
  }
  return map;
}

namespace {

// A decimal count with nothing around it, at most `max`.
std::optional<uint64_t> ParseCount(std::string_view text, uint64_t max) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > max) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<std::chrono::milliseconds> ParseTimeout(std::string_view text, std::string* error) {
  auto seconds = ParseCount(text, static_cast<uint64_t>(kMaxTimeout.count()));
  if (!seconds) {
    if (error != nullptr) {
      *error = "bad timeout '" + std::string(text) + "' (expected whole seconds, 0 to " +
               std::to_string(kMaxTimeout.count()) + "; 0: no limit)";
    }
    return std::nullopt;
  }
  return std::chrono::seconds(*seconds);
}

std::optional<size_t> ParseMaxHandles(std::string_view text, std::string* error) {
  auto count = ParseCount(text, kMaxMaxHandles);
  if (!count || *count == 0) {
    if (error != nullptr) {
      *error = "bad handle cap '" + std::string(text) + "' (expected 1 to " +
               std::to_string(kMaxMaxHandles) + ")";
    }
    return std::nullopt;
  }
  return static_cast<size_t>(*count);
}

std::optional<Settings> SettingsFromEnvironment(std::string* error) {
  Settings settings;
  std::string why;
  auto fail = [&](const char* name) {
    if (error != nullptr) *error = std::string(name) + ": " + why;
    return std::nullopt;
  };
  if (const char* dir = std::getenv("KELD_HOST_DATA_DIR")) settings.dataDirectory = dir;
  if (const char* map = std::getenv("KELD_HOST_MAP")) {
    auto parsed = ParseAddressMap(map, &why);
    if (!parsed) return fail("KELD_HOST_MAP");
    settings.addressMap = std::move(*parsed);
  }
  if (const char* timeout = std::getenv("KELD_HOST_TIMEOUT")) {
    auto parsed = ParseTimeout(timeout, &why);
    if (!parsed) return fail("KELD_HOST_TIMEOUT");
    settings.timeout = *parsed;
  }
  if (const char* cap = std::getenv("KELD_HOST_MAX_HANDLES")) {
    auto parsed = ParseMaxHandles(cap, &why);
    if (!parsed) return fail("KELD_HOST_MAX_HANDLES");
    settings.maxHandles = *parsed;
  }
  return settings;
}

// ---- Share registry ------------------------------------------------------------------------

class ShareRegistry {
 public:
  struct Open {
    bool read;
    bool write;
    uint32_t share;
  };
  using FileId = std::pair<dev_t, ino_t>;

  // Records the open when it is compatible with every other open of the file.
  bool Add(FileId file, Open open, uint64_t* token) {
    std::lock_guard lock(mutex_);
    auto [first, last] = opens_.equal_range(file);
    for (auto it = first; it != last; ++it) {
      const Open& other = it->second.open;
      if ((open.read && !(other.share & kShareRead)) ||
          (open.write && !(other.share & kShareWrite)) ||
          (other.read && !(open.share & kShareRead)) ||
          (other.write && !(open.share & kShareWrite))) {
        return false;
      }
    }
    *token = ++next_;
    opens_.insert({file, Entry{*token, open}});
    return true;
  }

  void Remove(FileId file, uint64_t token) {
    std::lock_guard lock(mutex_);
    auto [first, last] = opens_.equal_range(file);
    for (auto it = first; it != last; ++it) {
      if (it->second.token == token) {
        opens_.erase(it);
        return;
      }
    }
  }

 private:
  static constexpr uint32_t kShareRead = 0x1;
  static constexpr uint32_t kShareWrite = 0x2;
  struct Entry {
    uint64_t token;
    Open open;
  };
  std::mutex mutex_;
  std::multimap<FileId, Entry> opens_;
  uint64_t next_ = 0;
};

std::shared_ptr<ShareRegistry> MakeShareRegistry() {
  return std::make_shared<ShareRegistry>();
}

// ---- The executor --------------------------------------------------------------------------

namespace {

using wire::Record;

constexpr uint32_t kGenericRead = 0x80000000u;
constexpr uint32_t kGenericWrite = 0x40000000u;
constexpr uint32_t kGenericAll = 0x10000000u;
constexpr uint32_t kFileReadData = 0x1;
constexpr uint32_t kFileWriteData = 0x2;
constexpr uint32_t kFileAppendData = 0x4;

constexpr uint32_t kCreateNew = 1;
constexpr uint32_t kCreateAlways = 2;
constexpr uint32_t kOpenExisting = 3;
constexpr uint32_t kOpenAlways = 4;
constexpr uint32_t kTruncateExisting = 5;

constexpr uint32_t kInvalid = 0xFFFFFFFFu;  // INVALID_HANDLE_VALUE, INVALID_SOCKET, SOCKET_ERROR

constexpr uint32_t kWsaDataSize = 400;
constexpr uint32_t kOverlappedSize = 20;
constexpr uint32_t kSecuritySize = 12;

constexpr uint32_t kWinAfInet = 2;
constexpr uint32_t kWinAfInet6 = 23;

uint32_t FileError(int error) {
  switch (error) {
    case ENOENT:
      return kErrorFileNotFound;
    case ENOTDIR:
      return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
    case ELOOP:
      return kErrorAccessDenied;
    case EEXIST:
      return kErrorFileExists;
    case EMFILE:
    case ENFILE:
      return kErrorTooManyOpenFiles;
    case ENOSPC:
    case EDQUOT:
      return kErrorDiskFull;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    case ENAMETOOLONG:
      return 206;  // ERROR_FILENAME_EXCED_RANGE
    case EFBIG:
      return 223;  // ERROR_FILE_TOO_LARGE
    case EINVAL:
      return kErrorInvalidParameter;
    default:
      return kErrorGenFailure;
  }
}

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

uint32_t PayloadValue32(const Record& record) {
  return wire::LoadLE32(record.payload.data());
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

bool Conforms(const Record& r, ArgSpec spec) {
  if (r.null) return spec.kind != Kind::kValue32 && spec.kind != Kind::kValue16;
  const size_t payload = r.payload.size();
  switch (spec.kind) {
    case Kind::kValue32:
      return payload == 4 && r.structSize == 4 && r.count == 1;
    case Kind::kValue16:
      return payload == 2 && r.structSize == 2 && r.count == 1;
    case Kind::kString:
      return payload >= 2 && payload % 2 == 0 && r.structSize == payload;
    case Kind::kStruct:
    case Kind::kOut:
      return payload == spec.size && r.structSize == spec.size && r.count == 1;
    case Kind::kInBuffer:
      return payload == r.count;
    case Kind::kOutBuffer:
      return payload == 1 && r.capacity == r.structSize;
    case Kind::kSockAddr:
      return payload == std::max<size_t>(r.count, 16);
  }
  return false;
}

struct Operation {
  uint32_t function;
  std::vector<ArgSpec> args;
  uint32_t failure;  // the failure result
};

const std::vector<Operation>& Operations() {
  static const std::vector<Operation> table = {
      {kReadFile,
       {{Kind::kValue32},
        {Kind::kOutBuffer},
        {Kind::kValue32},
        {Kind::kOut, 4},
        {Kind::kStruct, kOverlappedSize}},
       0},
      {kCreateFileW,
       {{Kind::kString},
        {Kind::kValue32},
        {Kind::kValue32},
        {Kind::kStruct, kSecuritySize},
        {Kind::kValue32},
        {Kind::kValue32},
        {Kind::kValue32}},
       kInvalid},
      {kWriteFile,
       {{Kind::kValue32},
        {Kind::kInBuffer},
        {Kind::kValue32},
        {Kind::kOut, 4},
        {Kind::kStruct, kOverlappedSize}},
       0},
      {kCloseHandle, {{Kind::kValue32}}, 0},
      {kGetFileSize, {{Kind::kValue32}, {Kind::kOut, 4}}, kInvalid},
      {kWSAStartup, {{Kind::kValue16}, {Kind::kOut, kWsaDataSize}}, kWsaEInval},
      {kSocket, {{Kind::kValue32}, {Kind::kValue32}, {Kind::kValue32}}, kInvalid},
      {kCloseSocket, {{Kind::kValue32}}, kInvalid},
      {kConnect, {{Kind::kValue32}, {Kind::kSockAddr}, {Kind::kValue32}}, kInvalid},
      {kSend, {{Kind::kValue32}, {Kind::kInBuffer}, {Kind::kValue32}, {Kind::kValue32}}, kInvalid},
      {kRecv, {{Kind::kValue32}, {Kind::kOutBuffer}, {Kind::kValue32}, {Kind::kValue32}}, kInvalid},
  };
  return table;
}

// Text of a CreateFileW name as UTF-8, or nullopt when it is not a plain file name.
std::optional<std::string> PlainFileName(std::span<const uint8_t> payload) {
  std::string name;
  const size_t units = payload.size() / 2;
  size_t i = 0;
  for (; i < units; ++i) {
    uint32_t c = wire::LoadLE16(payload.data() + 2 * i);
    if (c == 0) break;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= units) return std::nullopt;
      uint32_t low = wire::LoadLE16(payload.data() + 2 * (i + 1));
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
    // Separators, drive and stream colons, wildcards and control characters make a path or a
    // device name, not a file in the data directory.
    if (c < 0x20 || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' ||
        c == '<' || c == '>' || c == '|') {
      return std::nullopt;
    }
    if (c < 0x80) {
      name += static_cast<char>(c);
    } else if (c < 0x800) {
      name += static_cast<char>(0xC0 | c >> 6);
      name += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      name += static_cast<char>(0xE0 | c >> 12);
      name += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      name += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      name += static_cast<char>(0xF0 | c >> 18);
      name += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      name += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      name += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  if (i == units) return std::nullopt;  // no NUL in the record
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

}  // namespace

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

  ~Impl() {
    for (auto& [handle, object] : objects) Release(object);
    if (dataDirectory >= 0) ::close(dataDirectory);
  }

  void Release(Object& object) {
    if (object.type == Object::Type::kFile && object.shareToken != 0) {
      shares->Remove(object.file, object.shareToken);
    }
    if (object.fd >= 0) ::close(object.fd);
    object.fd = -1;
  }

  uint32_t Insert(Object object) {
    // Values step by 4 like Windows handles, skip 0 and 0xFFFFFFFF and are not reused.
    uint32_t handle;
    do {
      handle = nextHandle;
      nextHandle += 4;
    } while (handle == 0 || handle == kInvalid || objects.count(handle) != 0);
    objects.emplace(handle, object);
    return handle;
  }

  Object* Find(uint32_t handle, Object::Type type) {
    auto it = objects.find(handle);
    if (it == objects.end() || it->second.type != type) return nullptr;
    return &it->second;
  }

  // ---- Files -------------------------------------------------------------------------------

  std::vector<uint8_t> CreateFile(const Operation& op, const std::vector<Record>& a) {
    wire::ReplyWriter reply(op.function);
    uint32_t error = 0;
    uint32_t handle = Open(a, &error);
    reply.Value32(handle);
    return reply.Finish(error);
  }

  uint32_t Open(const std::vector<Record>& a, uint32_t* error) {
    if (a[0].null) {
      *error = kErrorInvalidParameter;
      return kInvalid;
    }
    auto name = PlainFileName(a[0].payload);
    if (!name) {
      *error = kErrorAccessDenied;
      return kInvalid;
    }
    const uint32_t access = PayloadValue32(a[1]);
    const uint32_t share = PayloadValue32(a[2]);
    const uint32_t disposition = PayloadValue32(a[4]);
    const bool read = (access & (kGenericRead | kGenericAll | kFileReadData)) != 0;
    const bool write =
        (access & (kGenericWrite | kGenericAll | kFileWriteData | kFileAppendData)) != 0;
    if (disposition < kCreateNew || disposition > kTruncateExisting ||
        (disposition == kTruncateExisting && !write)) {
      *error = kErrorInvalidParameter;
      return kInvalid;
    }
    if (objects.size() >= maxHandles) {
      *error = kErrorTooManyOpenFiles;
      return kInvalid;
    }
    const bool truncate = disposition == kCreateAlways || disposition == kTruncateExisting;
    // The descriptor may write when the handle does not, so that CREATE_ALWAYS can truncate
    // after the share check; the handle's own rights are checked on every call.
    int mode = (write || truncate) ? (read ? O_RDWR : O_WRONLY) : O_RDONLY;
    if (truncate && !write) mode = O_RDWR;
    // O_NOFOLLOW: a symbolic link as the name fails with ELOOP (access denied), whatever it
    // points at; O_NONBLOCK: a planted FIFO cannot hold the open. Never O_TRUNC: truncation
    // waits until the descriptor is known to be a plain file of this directory.
    mode |= O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;
    auto create = [&] {
      return ::openat(dataDirectory, name->c_str(), mode | O_CREAT | O_EXCL, 0666);
    };
    auto open = [&] { return ::openat(dataDirectory, name->c_str(), mode); };
    bool existed = true;
    int fd = -1;
    switch (disposition) {
      case kCreateNew:
        fd = create();
        existed = false;
        break;
      case kCreateAlways:
      case kOpenAlways:
        // Create, else open what is there; a file removed between the two is created again.
        for (int attempt = 0; attempt < 8; ++attempt) {
          fd = create();
          if (fd >= 0) {
            existed = false;
            break;
          }
          if (errno != EEXIST) break;
          fd = open();
          if (fd >= 0 || errno != ENOENT) break;
        }
        break;
      case kOpenExisting:
      case kTruncateExisting:
        fd = open();
        break;
    }
    if (fd < 0) {
      *error = FileError(errno);
      return kInvalid;
    }
    // A directory or a device is not a file here, and a second hard link may be a name for a
    // file outside the directory.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
      ::close(fd);
      *error = kErrorAccessDenied;
      return kInvalid;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    Object object{Object::Type::kFile, fd, read, write, 0, false, {st.st_dev, st.st_ino}, 0};
    if (!shares->Add(object.file, {read, write, share}, &object.shareToken)) {
      ::close(fd);
      *error = kErrorSharingViolation;
      return kInvalid;
    }
    if (truncate && existed && ::ftruncate(fd, 0) != 0) {
      *error = FileError(errno);
      Release(object);
      return kInvalid;
    }
    *error = (existed && (disposition == kCreateAlways || disposition == kOpenAlways))
                 ? kErrorAlreadyExists
                 : 0;
    return Insert(object);
  }

  // Offset of an OVERLAPPED block: Internal, InternalHigh, Offset, OffsetHigh, hEvent.
  static uint64_t OverlappedOffset(const Record& overlapped) {
    const uint8_t* p = overlapped.payload.data();
    return static_cast<uint64_t>(wire::LoadLE32(p + 12)) << 32 | wire::LoadLE32(p + 8);
  }

  std::vector<uint8_t> ReadFile(const Operation& op, const std::vector<Record>& a) {
    const Record& buffer = a[1];
    const uint32_t asked = PayloadValue32(a[2]);
    uint32_t error = 0;
    uint32_t result = 0;
    std::vector<uint8_t> data;
    Object* file = Find(PayloadValue32(a[0]), Object::Type::kFile);
    if (file == nullptr) {
      error = kErrorInvalidHandle;
    } else if (!file->read) {
      error = kErrorAccessDenied;
    } else if (buffer.null && asked != 0) {
      error = kErrorNoAccess;
    } else {
      uint32_t want = std::min({asked, buffer.null ? 0u : buffer.capacity, kMaxTransfer});
      const bool positioned = !a[4].null;
      uint64_t offset = positioned ? OverlappedOffset(a[4]) : 0;
      // Room for what the file still holds, not for whatever the agent asked.
      struct stat st {};
      const off_t here = positioned ? static_cast<off_t>(offset) : ::lseek(file->fd, 0, SEEK_CUR);
      if (::fstat(file->fd, &st) == 0 && here >= 0) {
        const uint64_t left = st.st_size > here ? static_cast<uint64_t>(st.st_size - here) : 0;
        if (left < want) want = static_cast<uint32_t>(left);
      }
      data.resize(want);
      size_t got = 0;
      while (got < want) {
        ssize_t n = positioned ? ::pread(file->fd, data.data() + got, want - got,
                                         static_cast<off_t>(offset + got))
                               : ::read(file->fd, data.data() + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          error = FileError(errno);
          break;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
      }
      data.resize(got);
      if (positioned && error == 0) {
        ::lseek(file->fd, static_cast<off_t>(offset + got), SEEK_SET);
        // A positioned read that starts at or past the end fails, as on Windows.
        if (got == 0 && asked != 0) error = kErrorHandleEof;
      }
      result = error == 0 ? 1 : 0;
      if (error != 0) data.clear();
    }
    wire::ReplyWriter reply(op.function);
    if (buffer.null) {
      reply.Null();
    } else {
      reply.Buffer(data, buffer.capacity);
    }
    PutOut32(reply, a[3], static_cast<uint32_t>(data.size()));
    reply.Value32(result);
    return reply.Finish(error);
  }

  std::vector<uint8_t> WriteFile(const Operation& op, const std::vector<Record>& a) {
    const Record& buffer = a[1];
    const uint32_t length = PayloadValue32(a[2]);
    uint32_t error = 0;
    uint32_t result = 0;
    size_t put = 0;
    Object* file = Find(PayloadValue32(a[0]), Object::Type::kFile);
    if (file == nullptr) {
      error = kErrorInvalidHandle;
    } else if (!file->write) {
      error = kErrorAccessDenied;
    } else if ((buffer.null && length != 0) || (!buffer.null && length > buffer.count)) {
      error = buffer.null ? kErrorNoAccess : kErrorInvalidParameter;
    } else {
      const uint8_t* data = buffer.null ? nullptr : buffer.payload.data();
      const bool positioned = !a[4].null;
      uint64_t offset = positioned ? OverlappedOffset(a[4]) : 0;
      // Offset 0xFFFFFFFF:0xFFFFFFFF writes at the end of the file.
      const bool append = positioned && offset == ~0ull;
      if (append) {
        off_t end = ::lseek(file->fd, 0, SEEK_END);
        offset = end < 0 ? 0 : static_cast<uint64_t>(end);
      }
      while (put < length) {
        ssize_t n = positioned ? ::pwrite(file->fd, data + put, length - put,
                                          static_cast<off_t>(offset + put))
                               : ::write(file->fd, data + put, length - put);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          error = n < 0 ? FileError(errno) : kErrorDiskFull;
          break;
        }
        put += static_cast<size_t>(n);
      }
      if (positioned && error == 0) {
        ::lseek(file->fd, static_cast<off_t>(offset + put), SEEK_SET);
      }
      result = error == 0 ? 1 : 0;
    }
    wire::ReplyWriter reply(op.function);
    PutOut32(reply, a[3], static_cast<uint32_t>(put));
    reply.Value32(result);
    return reply.Finish(error);
  }

  std::vector<uint8_t> GetFileSize(const Operation& op, const std::vector<Record>& a) {
    uint32_t error = 0;
    uint64_t size = 0;
    Object* file = Find(PayloadValue32(a[0]), Object::Type::kFile);
    struct stat st {};
    if (file == nullptr) {
      error = kErrorInvalidHandle;
    } else if (::fstat(file->fd, &st) != 0) {
      error = FileError(errno);
    } else {
      size = static_cast<uint64_t>(st.st_size);
    }
    wire::ReplyWriter reply(op.function);
    PutOut32(reply, a[1], error == 0 ? static_cast<uint32_t>(size >> 32) : 0);
    reply.Value32(error == 0 ? static_cast<uint32_t>(size) : kInvalid);
    return reply.Finish(error);
  }

  std::vector<uint8_t> CloseHandle(const Operation& op, const std::vector<Record>& a) {
    wire::ReplyWriter reply(op.function);
    auto it = objects.find(PayloadValue32(a[0]));
    if (it == objects.end() || it->second.type != Object::Type::kFile) {
      reply.Value32(0);
      return reply.Finish(kErrorInvalidHandle);
    }
    Release(it->second);
    objects.erase(it);
    reply.Value32(1);
    return reply.Finish(0);
  }

  static void PutOut32(wire::ReplyWriter& reply, const Record& request, uint32_t value) {
    if (request.null) {
      reply.Null();
    } else {
      reply.Value32(value);
    }
  }

  // ---- Sockets -----------------------------------------------------------------------------

  std::vector<uint8_t> WSAStartup(const Operation& op, const std::vector<Record>& a) {
    const uint16_t version = wire::LoadLE16(a[0].payload.data());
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

  std::vector<uint8_t> Socket(const Operation& op, const std::vector<Record>& a) {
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
        Object object{Object::Type::kSocket,    fd,    true, true,
                      static_cast<int>(family), false, {},   0};
        reply.Value32(Insert(object));
        return reply.Finish(0);
      }
    }
    reply.Value32(kInvalid);
    return reply.Finish(error);
  }

  // Bounds each recv of the socket by the timeout: a peer that never answers then gives
  // EAGAIN, which Recv reports as a timeout. Connect and send keep their own deadlines.
  bool LimitReceives(int fd) const {
    if (timeout.count() == 0) return true;
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    limit.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0;
  }

  // A blocking recv past SO_RCVTIMEO, or a send that would block, reports EAGAIN.
  static bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

  using Clock = std::chrono::steady_clock;
  Clock::time_point Deadline() const { return Clock::now() + timeout; }

  // Waits until the socket is ready for `events` or the deadline passes: 0, WSAETIMEDOUT or
  // the error of poll. No deadline with a zero timeout.
  uint32_t Await(int fd, short events, Clock::time_point deadline) const {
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
  Object* SocketArg(const Record& record, uint32_t* error) {
    if (startups == 0) {
      *error = kWsaNotInitialised;
      return nullptr;
    }
    Object* s = Find(PayloadValue32(record), Object::Type::kSocket);
    if (s == nullptr) *error = kWsaENotSock;
    return s;
  }

  std::vector<uint8_t> Connect(const Operation& op, const std::vector<Record>& a) {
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
  uint32_t ConnectTo(const Object& s, std::span<const uint8_t> address) {
    if (address.size() < 2) return kWsaEFault;
    const uint32_t family = wire::LoadLE16(address.data());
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
  uint32_t ConnectWithin(int fd, const sockaddr* target, socklen_t length) const {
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
  static uint32_t SendError(const Object& s, int error) {
    if (error == EPIPE && !s.connected) return 10057;  // WSAENOTCONN
    return SocketError(error);
  }

  static int SendFlags(uint32_t flags, bool* ok) {
    int native = MSG_NOSIGNAL;
    if (flags & 0x1) native |= MSG_OOB;
    if (flags & 0x4) native |= MSG_DONTROUTE;
    *ok = (flags & ~0x5u) == 0;
    return native;
  }

  static int RecvFlags(uint32_t flags, bool* ok) {
    int native = 0;
    if (flags & 0x1) native |= MSG_OOB;
    if (flags & 0x2) native |= MSG_PEEK;
    if (flags & 0x8) native |= MSG_WAITALL;
    *ok = (flags & ~0xBu) == 0;
    return native;
  }

  std::vector<uint8_t> Send(const Operation& op, const std::vector<Record>& a) {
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

  std::vector<uint8_t> Recv(const Operation& op, const std::vector<Record>& a) {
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

  std::vector<uint8_t> CloseSocket(const Operation& op, const std::vector<Record>& a) {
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

  // ---- Dispatch ----------------------------------------------------------------------------

  std::vector<uint8_t> Refuse(const Operation* op, uint32_t function, uint32_t error) {
    wire::ReplyWriter reply(function);
    if (op != nullptr) {
      for (const ArgSpec& arg : op->args) {
        if (arg.kind == Kind::kOut || arg.kind == Kind::kOutBuffer) reply.Null();
      }
    }
    reply.Value32(op != nullptr ? op->failure : kInvalid);
    return reply.Finish(error);
  }

  std::vector<uint8_t> Execute(std::span<const uint8_t> message) {
    auto request = wire::ParseRequest(message, nullptr);
    if (!request) {
      const uint32_t function = message.size() >= 4 ? wire::LoadBE32(message.data()) : 0;
      return Refuse(Lookup(function), function, kErrorInvalidParameter);
    }
    const uint32_t function = request->header.function;
    const Operation* op = Lookup(function);
    if (op == nullptr) return Refuse(nullptr, function, kErrorInvalidFunction);
    const auto& records = request->records;
    if (records.size() != op->args.size()) return Refuse(op, function, kErrorInvalidParameter);
    for (size_t i = 0; i < records.size(); ++i) {
      if (!Conforms(records[i], op->args[i])) return Refuse(op, function, kErrorInvalidParameter);
    }
    switch (function) {
      case kReadFile:
        return ReadFile(*op, records);
      case kCreateFileW:
        return CreateFile(*op, records);
      case kWriteFile:
        return WriteFile(*op, records);
      case kCloseHandle:
        return CloseHandle(*op, records);
      case kGetFileSize:
        return GetFileSize(*op, records);
      case kWSAStartup:
        return WSAStartup(*op, records);
      case kSocket:
        return Socket(*op, records);
      case kCloseSocket:
        return CloseSocket(*op, records);
      case kConnect:
        return Connect(*op, records);
      case kSend:
        return Send(*op, records);
      case kRecv:
        return Recv(*op, records);
    }
    return Refuse(nullptr, function, kErrorInvalidFunction);
  }

  static const Operation* Lookup(uint32_t function) {
    for (const Operation& op : Operations()) {
      if (op.function == function) return &op;
    }
    return nullptr;
  }
};

std::unique_ptr<Executor> Executor::Create(const Settings& settings, std::string* error,
                                           std::shared_ptr<ShareRegistry> shares) {
  const std::string dir = settings.dataDirectory.empty() ? "." : settings.dataDirectory;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (error != nullptr) {
      *error = "cannot open the data directory '" + dir + "': " + std::strerror(errno);
    }
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->dataDirectory = fd;
  impl->addressMap = settings.addressMap;
  impl->timeout = std::max(settings.timeout, std::chrono::milliseconds(0));
  impl->maxHandles = settings.maxHandles;
  impl->shares = shares != nullptr ? std::move(shares) : MakeShareRegistry();
  return std::unique_ptr<Executor>(new Executor(std::move(impl)));
}

Executor::Executor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Executor::~Executor() = default;

std::vector<uint8_t> Executor::Execute(std::span<const uint8_t> message) {
  return impl_->Execute(message);
}

std::vector<uint8_t> Executor::Answer(std::span<const uint8_t> envelope) {
  auto message = wire::ParseEnvelope(envelope, nullptr);
  if (!message) return wire::WrapAnswer({});
  return wire::WrapAnswer(impl_->Execute(*message));
}

size_t Executor::OpenCount() const {
  return impl_->objects.size();
}

}  // namespace host
