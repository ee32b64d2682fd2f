// The executor's file calls: CreateFileW with its dispositions, rights and share modes inside
// the data directory, ReadFile, WriteFile, GetFileSize and CloseHandle.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "platform/common/utf.h"
#include "platform/host/executor_impl.h"

namespace host {

namespace {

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

// Text of a CreateFileW name as UTF-8, or nullopt when it is not a plain file name. A lone
// surrogate refuses the name instead of becoming U+FFFD: two different names must never open
// one file.
std::optional<std::string> PlainFileName(std::span<const uint8_t> payload) {
  std::u16string units;
  const size_t count = payload.size() / 2;
  size_t i = 0;
  for (; i < count; ++i) {
    const char16_t c = wire::LoadLe16(payload.data() + 2 * i);
    if (c == 0) break;
    // Separators, drive and stream colons, wildcards and control characters make a path or a
    // device name, not a file in the data directory.
    if (c < 0x20 || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' ||
        c == '<' || c == '>' || c == '|') {
      return std::nullopt;
    }
    units.push_back(c);
  }
  if (i == count) return std::nullopt;  // no NUL in the record
  size_t replaced = 0;
  std::string name = dv::Utf16ToUtf8(units, &replaced);
  if (replaced != 0) return std::nullopt;
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

}  // namespace

std::vector<uint8_t> Executor::Impl::CreateFile(const Operation& op, const std::vector<Record>& a) {
  wire::ReplyWriter reply(op.function);
  uint32_t error = 0;
  uint32_t handle = Open(a, &error);
  reply.Value32(handle);
  return reply.Finish(error);
}

uint32_t Executor::Impl::Open(const std::vector<Record>& a, uint32_t* error) {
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
uint64_t Executor::Impl::OverlappedOffset(const Record& overlapped) {
  const uint8_t* p = overlapped.payload.data();
  return static_cast<uint64_t>(wire::LoadLe32(p + 12)) << 32 | wire::LoadLe32(p + 8);
}

std::vector<uint8_t> Executor::Impl::ReadFile(const Operation& op, const std::vector<Record>& a) {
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

std::vector<uint8_t> Executor::Impl::WriteFile(const Operation& op, const std::vector<Record>& a) {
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

std::vector<uint8_t> Executor::Impl::GetFileSize(const Operation& op,
                                                 const std::vector<Record>& a) {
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

std::vector<uint8_t> Executor::Impl::CloseHandle(const Operation& op,
                                                 const std::vector<Record>& a) {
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

void Executor::Impl::PutOut32(wire::ReplyWriter& reply, const Record& request, uint32_t value) {
  if (request.null) {
    reply.Null();
  } else {
    reply.Value32(value);
  }
}

}  // namespace host
