// Host calls (0x3006, 0x3007) and the channel to the OSK engine (0x300c to 0x300f).
//
// A host call sends the agent's envelope over the host link and keeps the answer: the first
// bytes go into the caller's reply head, the whole size into its reply-length word, and the rest
// waits for 0x3007. A channel is a byte stream to the engine, passed through unchanged.
//
// The agent's memory is touched only in frames that hold no lock and no object with a
// destructor: a bad pointer faults into the agent's handlers, which leave by a non-local jump,
// and anything such a frame held would stay locked or leak. The bytes go through a per-thread
// scratch buffer of the Keld, and the links see only the Keld's own buffers.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "platform/keld/core.h"

namespace keld {
namespace {

constexpr size_t kReplyHead = 8;
// Most bytes one channel read hands out.
constexpr size_t kChannelPiece = 1 << 20;

struct HostState {
  std::mutex mutex;
  HostCaller caller;
  std::vector<uint8_t> pending;  // the answer's bytes after the reply head
  size_t taken = 0;              // of pending, already copied out
};

HostState& TheHost() {
  static HostState* host = new HostState;  // used until _exit
  return *host;
}

struct Channels {
  std::mutex mutex;
  ChannelOpener opener;
  std::map<uintptr_t, std::shared_ptr<OskLink>> open;
  uintptr_t next = 0x5000;
};

Channels& TheChannels() {
  static Channels* channels = new Channels;  // used until _exit
  return *channels;
}

// Per-thread buffer between agent memory and the links; it outlives every service call.
std::vector<uint8_t>& Scratch(size_t size) {
  thread_local std::vector<uint8_t>* scratch = new std::vector<uint8_t>;
  if (scratch->size() < size) scratch->resize(size);
  return *scratch;
}

std::shared_ptr<OskLink> FindChannel(uintptr_t handle) {
  Channels& channels = TheChannels();
  std::lock_guard<std::mutex> hold(channels.mutex);
  auto found = channels.open.find(handle);
  return found == channels.open.end() ? nullptr : found->second;
}

uintptr_t Answer(KD_STATUS_BLOCK* block, NTSTATUS status, uint32_t information) {
  if (block != nullptr) {
    block->status = static_cast<uint32_t>(status);
    block->information = information;
  }
  return static_cast<uint32_t>(status);
}

bool IsOskChannelName(const KD_COUNTED_NAME* name) {
  constexpr size_t kChars = sizeof kOskChannelName / sizeof kOskChannelName[0] - 1;
  if (name == nullptr || name->text == nullptr || name->length != kChars * 2 ||
      name->capacity < name->length) {
    return false;
  }
  for (size_t i = 0; i < kChars; ++i) {
    if (name->text[i] != kOskChannelName[i]) return false;
  }
  return true;
}

// Sends `length` bytes of the scratch buffer to the host; the head of the answer goes to
// `head` (kReplyHead bytes), the rest stays pending. False when the host cannot be reached.
bool ExchangeWithHost(size_t length, uint8_t head[kReplyHead], size_t& head_length,
                      size_t& answer_length) {
  HostState& host = TheHost();
  HostCaller caller;
  {
    std::lock_guard<std::mutex> hold(host.mutex);
    host.pending.clear();
    host.taken = 0;
    caller = host.caller;
  }
  std::vector<uint8_t>& scratch = Scratch(length);
  std::vector<uint8_t> envelope(scratch.begin(),
                                scratch.begin() + static_cast<std::ptrdiff_t>(length));
  std::vector<uint8_t> answer;
  if (!caller || !caller(envelope, answer)) {
    WriteDebug("Keld: the host cannot be reached\n");
    return false;
  }
  head_length = std::min(kReplyHead, answer.size());
  if (head_length != 0) std::memcpy(head, answer.data(), head_length);
  answer_length = answer.size();
  std::lock_guard<std::mutex> hold(host.mutex);
  host.pending.assign(answer.begin() + static_cast<std::ptrdiff_t>(head_length), answer.end());
  return true;
}

// Takes up to `length` pending reply bytes into the scratch buffer; returns the count.
size_t TakePending(size_t length) {
  HostState& host = TheHost();
  std::lock_guard<std::mutex> hold(host.mutex);
  size_t count = std::min(length, host.pending.size() - host.taken);
  std::vector<uint8_t>& scratch = Scratch(count);
  std::copy_n(host.pending.begin() + static_cast<std::ptrdiff_t>(host.taken), count,
              scratch.begin());
  host.taken += count;
  return count;
}

NTSTATUS OpenChannel(uintptr_t& handle) {
  Channels& channels = TheChannels();
  ChannelOpener opener;
  {
    std::lock_guard<std::mutex> hold(channels.mutex);
    opener = channels.opener;
  }
  std::string error = "no engine is configured";
  std::unique_ptr<OskLink> link = opener ? opener(error) : nullptr;
  if (!link) {
    WriteDebug("Keld: the OSK engine cannot be reached: " + error + "\n");
    return STATUS_UNSUCCESSFUL;
  }
  std::lock_guard<std::mutex> hold(channels.mutex);
  handle = channels.next;
  channels.next += 4;
  channels.open[handle] = std::shared_ptr<OskLink>(std::move(link));
  return STATUS_SUCCESS;
}

// Reads from the link into the scratch buffer; `count` bytes arrived.
NTSTATUS ReadChannel(uintptr_t handle, size_t length, size_t& count) {
  std::shared_ptr<OskLink> link = FindChannel(handle);
  if (!link) return STATUS_INVALID_HANDLE;
  std::vector<uint8_t>& scratch = Scratch(length);
  long n = link->Read(scratch.data(), length);
  if (n <= 0) return kStatusPipeBroken;
  count = std::min(static_cast<size_t>(n), length);
  return STATUS_SUCCESS;
}

// Writes `length` bytes of the scratch buffer to the link.
NTSTATUS WriteChannel(uintptr_t handle, size_t length) {
  std::shared_ptr<OskLink> link = FindChannel(handle);
  if (!link) return STATUS_INVALID_HANDLE;
  if (length != 0 && !link->Write(Scratch(length).data(), length)) return kStatusPipeBroken;
  return STATUS_SUCCESS;
}

}  // namespace

void SetHostCaller(HostCaller caller) {
  HostState& host = TheHost();
  std::lock_guard<std::mutex> hold(host.mutex);
  host.caller = std::move(caller);
  host.pending.clear();
  host.taken = 0;
}

uintptr_t HostCall(uintptr_t* args) {
  auto* request = reinterpret_cast<const uint8_t*>(args[0]);
  size_t length = static_cast<uint32_t>(args[1]);
  auto* head = reinterpret_cast<uint8_t*>(args[2]);
  size_t head_size = static_cast<uint32_t>(args[3]);
  uintptr_t received_word = args[4];
  if ((request == nullptr && length != 0) || received_word == 0 ||
      (head == nullptr && head_size != 0)) {
    return static_cast<uint32_t>(STATUS_INVALID_PARAMETER);
  }
  if (length != 0) std::memcpy(Scratch(length).data(), request, length);
  uint8_t head_bytes[kReplyHead];
  size_t head_length = 0, answer_length = 0;
  if (!ExchangeWithHost(length, head_bytes, head_length, answer_length)) {
    Store32(received_word, 0);
    return static_cast<uint32_t>(STATUS_UNSUCCESSFUL);
  }
  // The reply head is 8 bytes whatever the caller says it has room for; the rest is pending.
  size_t first = std::min(head_size, head_length);
  if (first != 0) std::memcpy(head, head_bytes, first);
  Store32(received_word, static_cast<uint32_t>(answer_length));
  return STATUS_SUCCESS;
}

uintptr_t HostReply(uintptr_t* args) {
  auto* buffer = reinterpret_cast<uint8_t*>(args[0]);
  size_t length = static_cast<uint32_t>(args[1]);
  if (buffer == nullptr && length != 0) return static_cast<uint32_t>(STATUS_INVALID_PARAMETER);
  size_t count = TakePending(length);
  if (count != 0) std::memcpy(buffer, Scratch(count).data(), count);
  return STATUS_SUCCESS;
}

void SetChannelOpener(ChannelOpener opener) {
  Channels& channels = TheChannels();
  std::lock_guard<std::mutex> hold(channels.mutex);
  channels.opener = std::move(opener);
}

uintptr_t ChannelOpen(uintptr_t* args) {
  auto* handle_word = reinterpret_cast<uintptr_t*>(args[0]);
  auto* attributes = reinterpret_cast<const KD_OBJECT_ATTRIBUTES*>(args[1]);
  auto* block = reinterpret_cast<KD_STATUS_BLOCK*>(args[2]);
  if (handle_word == nullptr || attributes == nullptr) {
    return Answer(block, STATUS_INVALID_PARAMETER, 0);
  }
  *handle_word = 0;  // faults, if it must, before anything is opened
  if (!IsOskChannelName(attributes->name)) return Answer(block, kStatusObjectNameNotFound, 0);
  uintptr_t handle = 0;
  NTSTATUS status = OpenChannel(handle);
  if (status == STATUS_SUCCESS) *handle_word = handle;
  return Answer(block, status, 0);
}

uintptr_t ChannelRead(uintptr_t* args) {
  auto* block = reinterpret_cast<KD_STATUS_BLOCK*>(args[1]);
  auto* buffer = reinterpret_cast<uint8_t*>(args[2]);
  size_t length = std::min<size_t>(static_cast<uint32_t>(args[3]), kChannelPiece);
  if (buffer == nullptr && length != 0) return Answer(block, STATUS_INVALID_PARAMETER, 0);
  size_t count = 0;
  NTSTATUS status = length == 0 ? (FindChannel(args[0]) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE)
                                : ReadChannel(args[0], length, count);
  if (count != 0) std::memcpy(buffer, Scratch(count).data(), count);
  return Answer(block, status, static_cast<uint32_t>(count));
}

uintptr_t ChannelWrite(uintptr_t* args) {
  auto* block = reinterpret_cast<KD_STATUS_BLOCK*>(args[1]);
  auto* buffer = reinterpret_cast<const uint8_t*>(args[2]);
  size_t length = static_cast<uint32_t>(args[3]);
  if (buffer == nullptr && length != 0) return Answer(block, STATUS_INVALID_PARAMETER, 0);
  if (length != 0) std::memcpy(Scratch(length).data(), buffer, length);
  NTSTATUS status = WriteChannel(args[0], length);
  return Answer(block, status, status == STATUS_SUCCESS ? static_cast<uint32_t>(length) : 0);
}

uintptr_t ChannelClose(uintptr_t* args) {
  std::shared_ptr<OskLink> link;
  {
    Channels& channels = TheChannels();
    std::lock_guard<std::mutex> hold(channels.mutex);
    auto found = channels.open.find(args[0]);
    if (found == channels.open.end()) return static_cast<uint32_t>(STATUS_INVALID_HANDLE);
    link = std::move(found->second);
    channels.open.erase(found);
  }
  return STATUS_SUCCESS;  // the link closes as `link` goes
}

void CloseAllChannels() {
  std::map<uintptr_t, std::shared_ptr<OskLink>> closing;
  Channels& channels = TheChannels();
  {
    std::lock_guard<std::mutex> hold(channels.mutex);
    closing.swap(channels.open);
  }
}

}  // namespace keld
