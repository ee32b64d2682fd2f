// The host's call executor: the table of operations, the checks of each request against it,
// the dispatch to the file and socket calls, and the handles an executor holds.
#include "platform/host/executor.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/host/executor_impl.h"

namespace host {

namespace {

constexpr uint32_t kOverlappedSize = 20;
constexpr uint32_t kSecuritySize = 12;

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

}  // namespace

Executor::Impl::~Impl() {
  for (auto& [handle, object] : objects) Release(object);
  if (dataDirectory >= 0) ::close(dataDirectory);
}

void Executor::Impl::Release(Object& object) {
  if (object.type == Object::Type::kFile && object.shareToken != 0) {
    shares->Remove(object.file, object.shareToken);
  }
  if (object.fd >= 0) ::close(object.fd);
  object.fd = -1;
}

uint32_t Executor::Impl::Insert(Object object) {
  // Values step by 4 like Windows handles, skip 0 and 0xFFFFFFFF and are not reused.
  uint32_t handle;
  do {
    handle = nextHandle;
    nextHandle += 4;
  } while (handle == 0 || handle == kInvalid || objects.count(handle) != 0);
  objects.emplace(handle, object);
  return handle;
}

Executor::Impl::Object* Executor::Impl::Find(uint32_t handle, Object::Type type) {
  auto it = objects.find(handle);
  if (it == objects.end() || it->second.type != type) return nullptr;
  return &it->second;
}

std::vector<uint8_t> Executor::Impl::Refuse(const Operation* op, uint32_t function,
                                            uint32_t error) {
  wire::ReplyWriter reply(function);
  if (op != nullptr) {
    for (const ArgSpec& arg : op->args) {
      if (arg.kind == Kind::kOut || arg.kind == Kind::kOutBuffer) reply.Null();
    }
  }
  reply.Value32(op != nullptr ? op->failure : kInvalid);
  return reply.Finish(error);
}

std::vector<uint8_t> Executor::Impl::Execute(std::span<const uint8_t> message) {
  auto request = wire::ParseRequest(message, nullptr);
  if (!request) {
    const uint32_t function = message.size() >= 4 ? wire::LoadBe32(message.data()) : 0;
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

const Operation* Executor::Impl::Lookup(uint32_t function) {
  for (const Operation& op : Operations()) {
    if (op.function == function) return &op;
  }
  return nullptr;
}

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
