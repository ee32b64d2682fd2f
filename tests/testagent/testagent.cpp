// dvtestagent: a tiny agent on the runtime and the simulated Keld. It prints a debug line
// through the debug-print exception path and returns the exit code of DV_TESTAGENT_EXIT
// (default 0). DV_TESTAGENT_ACTION picks something more to do before that:
//   fault      touch an inaccessible address inside a guarded region and report the code
//   unhandled  touch an inaccessible address with no guarded region (the Keld ends the agent)
//   trap       take the Keld's assertion trap
//   pages      allocate 64 KiB blocks until the heap runs out and report the status
//   identity   print the identity value that service 0x301b answers
//   channel    open a wrong channel name and the engine's, write DV_TESTAGENT_BYTES (text) to the
//              engine, read as many bytes back and print them in hex
//   host       send a host call whose message is DV_TESTAGENT_BYTES and print the reply head,
//              the reply length and the rest of the reply in hex
#include <cstdlib>
#include <cstring>

#include "runtime/runtime.h"

namespace {

volatile uintptr_t g_nowhere = 16;  // an address that is never mapped

void Touch(void*) {
  *reinterpret_cast<volatile int*>(g_nowhere) = 1;
}

long AcceptAll(const KD_EXCEPTION_RECORD*, void*) {
  return EXCEPTION_EXECUTE_HANDLER;
}

void PutHex(WCHAR* out, const uint8_t* bytes, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) {
    out[2 * i] = u"0123456789abcdef"[bytes[i] >> 4];
    out[2 * i + 1] = u"0123456789abcdef"[bytes[i] & 15];
  }
  out[2 * length] = 0;
}

NTSTATUS Open(const WCHAR* text, uintptr_t* handle) {
  KD_COUNTED_NAME name;
  name.length = static_cast<uint16_t>(2 * WideLength(text));
  name.capacity = static_cast<uint16_t>(name.length + 2);
  name.text = text;
  KD_OBJECT_ATTRIBUTES attributes = {24, 0, &name, 0, 0, 0};
  KD_STATUS_BLOCK block = {0, 0};
  uintptr_t args[3] = {reinterpret_cast<uintptr_t>(handle),
                       reinterpret_cast<uintptr_t>(&attributes),
                       reinterpret_cast<uintptr_t>(&block)};
  return static_cast<NTSTATUS>(KdService(KD_SVC_CHANNEL_OPEN, args));
}

void Channel(const char* text) {
  uintptr_t handle = 0;
  NTSTATUS status = Open(u"\\Device\\CvTrMgr\\Other", &handle);
  DebugPrint(u"dvtestagent: open of another name 0x%08X\n", status);
  status = Open(u"\\Device\\CvTrMgr\\OskC", &handle);
  DebugPrint(u"dvtestagent: open of the engine 0x%08X\n", status);
  if (status != 0) return;
  uint32_t length = static_cast<uint32_t>(std::strlen(text));
  KD_STATUS_BLOCK block = {0, 0};
  uintptr_t write_args[4] = {handle, reinterpret_cast<uintptr_t>(&block),
                             reinterpret_cast<uintptr_t>(text), length};
  status = static_cast<NTSTATUS>(KdService(KD_SVC_CHANNEL_WRITE, write_args));
  DebugPrint(u"dvtestagent: write 0x%08X\n", status);
  uint8_t in[64];
  uint32_t got = 0;
  while (got < length && got < sizeof in) {
    uintptr_t read_args[4] = {handle, reinterpret_cast<uintptr_t>(&block),
                              reinterpret_cast<uintptr_t>(in + got), sizeof in - got};
    status = static_cast<NTSTATUS>(KdService(KD_SVC_CHANNEL_READ, read_args));
    if (status != 0) break;
    got += block.information;
  }
  WCHAR hex[2 * sizeof in + 1];
  PutHex(hex, in, got);
  DebugPrint(u"dvtestagent: read %u bytes %s, status 0x%08X\n", got, hex, status);
  uintptr_t close_args[1] = {handle};
  status = static_cast<NTSTATUS>(KdService(KD_SVC_CHANNEL_CLOSE, close_args));
  DebugPrint(u"dvtestagent: close 0x%08X\n", status);
}

void Host(const char* text) {
  uint8_t envelope[72] = {0x06, 0x03, 0, 0};
  uint32_t length = static_cast<uint32_t>(std::strlen(text));
  if (length > sizeof envelope - 8) length = sizeof envelope - 8;
  for (int i = 0; i < 4; ++i) envelope[4 + i] = static_cast<uint8_t>(length >> (8 * i));
  std::memcpy(envelope + 8, text, length);
  uint8_t head[8] = {};
  uintptr_t received = 0;
  uintptr_t args[5] = {reinterpret_cast<uintptr_t>(envelope), length + 8u,
                       reinterpret_cast<uintptr_t>(head), sizeof head,
                       reinterpret_cast<uintptr_t>(&received)};
  NTSTATUS status = static_cast<NTSTATUS>(KdService(KD_SVC_HOST_CALL, args));
  uint8_t rest[64] = {};
  uint32_t rest_length = received > 8 ? static_cast<uint32_t>(received) - 8 : 0;
  if (rest_length > sizeof rest) rest_length = sizeof rest;
  uintptr_t reply_args[2] = {reinterpret_cast<uintptr_t>(rest), rest_length};
  KdService(KD_SVC_HOST_REPLY, reply_args);
  WCHAR head_hex[17], rest_hex[2 * sizeof rest + 1];
  PutHex(head_hex, head, received < 8 ? static_cast<uint32_t>(received) : 8);
  PutHex(rest_hex, rest, rest_length);
  DebugPrint(u"dvtestagent: host call 0x%08X, head %s, length %u, rest %s\n", status, head_hex,
             static_cast<uint32_t>(received), rest_hex);
}

int Number(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atoi(value) : fallback;
}

}  // namespace

int AgentMain(void) {
  const char* action = std::getenv("DV_TESTAGENT_ACTION");
  if (action == nullptr) action = "";
  int code = Number("DV_TESTAGENT_EXIT", 0);
  if (std::strcmp(action, "fault") == 0) {
    NTSTATUS caught = KdGuarded(&Touch, nullptr, &AcceptAll, nullptr);
    DebugPrint(u"dvtestagent: guarded access caught 0x%08X\n", caught);
  } else if (std::strcmp(action, "unhandled") == 0) {
    Touch(nullptr);
  } else if (std::strcmp(action, "trap") == 0) {
    KdAssertionTrap();
  } else if (std::strcmp(action, "pages") == 0) {
    NTSTATUS status = 0;
    int blocks = 0;
    while (HeapAlloc(GetProcessHeap(), 0, 65536, &status) != nullptr) ++blocks;
    DebugPrint(u"dvtestagent: %d blocks, then status 0x%08X\n", blocks, status);
  } else if (std::strcmp(action, "channel") == 0 || std::strcmp(action, "host") == 0) {
    const char* bytes = std::getenv("DV_TESTAGENT_BYTES");
    if (bytes == nullptr) bytes = "ping";
    if (action[0] == 'c') {
      Channel(bytes);
    } else {
      Host(bytes);
    }
  } else if (std::strcmp(action, "identity") == 0) {
    uint8_t identity[20] = {};
    uint32_t length = sizeof identity;
    uintptr_t args[2] = {reinterpret_cast<uintptr_t>(identity),
                         reinterpret_cast<uintptr_t>(&length)};
    NTSTATUS status = static_cast<NTSTATUS>(KdService(KD_SVC_IDENTITY, args));
    WCHAR hex[41];
    for (int i = 0; i < 20; ++i) {
      hex[2 * i] = u"0123456789abcdef"[identity[i] >> 4];
      hex[2 * i + 1] = u"0123456789abcdef"[identity[i] & 15];
    }
    hex[40] = 0;
    DebugPrint(u"dvtestagent: identity %s status 0x%08X\n", hex, status);
  }
  DebugPrint(u"dvtestagent: started through the Keld; exit code %d\n", code);
  return code;
}
