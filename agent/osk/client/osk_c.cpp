// The OSK client's transport and channel: the named channel of the Keld, the one channel of the
// process, and lTransact, which carries one request frame and its reply frame under the channel
// lock. A frame is a 32-bit little-endian byte count followed by that many bytes. Also the
// engine calls that both agents use, and the steps that every engine call shares.
#include "agent/osk/client/osk_c.h"

#include "agent/osk/client/osk_c_calls.h"
#include "runtime/runtime.h"

namespace {

// The process-wide channel. All zero until the first UiConnect.
struct UiChannel {
  uint32_t handle;
  uint32_t connected;
  KD_LOCK lock;
};

UiChannel g_channel;

// ---- Argument probe of TrConnect ---------------------------------------------------------

struct ConnectProbe {
  const WCHAR* name;
  uint32_t* handle;
  size_t length;  // characters of the name before its NUL
};

// Touches what the caller handed in: an inaccessible address faults here, inside the guarded
// region, instead of inside the Keld.
void ProbeConnectArguments(void* argument) {
  ConnectProbe* probe = static_cast<ConnectProbe*>(argument);
  *probe->handle = 0;
  size_t length = 0;
  while (probe->name[length] != 0) ++length;
  probe->length = length;
}

long AccessViolationFilter(const KD_EXCEPTION_RECORD* record, void*) {
  return record->code == STATUS_ACCESS_VIOLATION ? EXCEPTION_EXECUTE_HANDLER
                                                 : EXCEPTION_CONTINUE_SEARCH;
}

// A write fails only when both top bits of its status are set: warnings count as written.
bool WriteFailed(NTSTATUS status) {
  return (static_cast<uint32_t>(status) & 0xC0000000u) == 0xC0000000u;
}

}  // namespace

NTSTATUS TrConnect(const WCHAR* engine_name, uint32_t* handle) {
  if (engine_name == nullptr || handle == nullptr) return STATUS_INVALID_PARAMETER;
  ConnectProbe probe = {engine_name, handle, 0};
  if (KdGuarded(ProbeConnectArguments, &probe, AccessViolationFilter, nullptr) != 0) {
    return STATUS_INVALID_PARAMETER;
  }
  // "\Device\CvTrMgr\" (16), the name, 'C' and the NUL fit in 2 * length + 42 bytes. The
  // counted name keeps 16-bit byte counts, so a longer name cannot be named at all.
  if (probe.length > 0x7FF0u) return STATUS_INVALID_PARAMETER;
  size_t bytes = 2 * probe.length + 42;
  NTSTATUS status = STATUS_SUCCESS;
  WCHAR* name = static_cast<WCHAR*>(HeapAlloc(GetProcessHeap(), 0, bytes, &status));
  if (name == nullptr) return STATUS_NO_MEMORY;
  status =
      StrPrintfBytes(name, bytes, u"\\Device\\CvTrMgr\\%s%c", engine_name, static_cast<int>(u'C'));
  if (NT_SUCCESS(status)) {
    KD_COUNTED_NAME counted;
    counted.length = static_cast<uint16_t>(2 * WideLength(name));
    counted.capacity = static_cast<uint16_t>(counted.length + 2);
    counted.text = name;
    KD_OBJECT_ATTRIBUTES attributes = {24, 0, &counted, 0, 0, 0};
    KD_STATUS_BLOCK block = {0, 0};
    // The Keld stores the handle in a whole argument word; the transport handle is its low
    // 32 bits.
    uintptr_t opened = 0;
    uintptr_t args[3] = {reinterpret_cast<uintptr_t>(&opened),
                         reinterpret_cast<uintptr_t>(&attributes),
                         reinterpret_cast<uintptr_t>(&block)};
    status = static_cast<NTSTATUS>(static_cast<uint32_t>(KdService(KD_SVC_CHANNEL_OPEN, args)));
    *handle = static_cast<uint32_t>(opened);
  }
  HeapFree(GetProcessHeap(), 0, name);
  return status;
}

NTSTATUS TrRead(uint32_t handle, void* buffer, uint32_t length, uint32_t* count) {
  KD_STATUS_BLOCK block = {0, 0};
  uintptr_t args[4] = {handle, reinterpret_cast<uintptr_t>(&block),
                       reinterpret_cast<uintptr_t>(buffer), length};
  NTSTATUS status =
      static_cast<NTSTATUS>(static_cast<uint32_t>(KdService(KD_SVC_CHANNEL_READ, args)));
  if (status == STATUS_SUCCESS && count != nullptr) *count = block.information;
  return status;
}

NTSTATUS TrWrite(uint32_t handle, const void* buffer, uint32_t length) {
  KD_STATUS_BLOCK block = {0, 0};
  uintptr_t args[4] = {handle, reinterpret_cast<uintptr_t>(&block),
                       reinterpret_cast<uintptr_t>(buffer), length};
  return static_cast<NTSTATUS>(static_cast<uint32_t>(KdService(KD_SVC_CHANNEL_WRITE, args)));
}

int lReadTransport(uint32_t handle, void* buffer, int32_t size) {
  BYTE* bytes = static_cast<BYTE*>(buffer);
  int32_t position = 0;
  while (position < size) {
    uint32_t count = 0;
    NTSTATUS status =
        TrRead(handle, bytes + position, static_cast<uint32_t>(size - position), &count);
    if (status < 0) {
      DebugPrint(u"lReadTransport : TrRead : status = 0x%08X\n", status);
      return 0;
    }
    // A read that delivers nothing means the engine has gone: waiting for more would never end.
    // A count beyond what was asked cannot be trusted either.
    if (count == 0 || count > static_cast<uint32_t>(size - position)) {
      DebugPrint(u"lReadTransport : TrRead delivered %u of %d bytes\n", count, size - position);
      return 0;
    }
    position += static_cast<int32_t>(count);
  }
  return 1;
}

NTSTATUS UiConnect(void) {
  if (g_channel.connected == 1) return STATUS_UI_ALREADY_CONNECTED;
  NTSTATUS status = LockInit(&g_channel.lock);
  if (!NT_SUCCESS(status)) return status;
  status = TrConnect(u"Osk", &g_channel.handle);
  if (status == STATUS_SUCCESS) {
    DebugPrint(u"TrConnect 0x%08X\n", g_channel.handle);
    g_channel.connected = 1;
  } else {
    DebugPrint(u"osklib: TrConnect failed. status = 0x%08x. \n", status);
  }
  return status;
}

NTSTATUS UiDisconnect(void) {
  if (g_channel.connected == 0) return STATUS_UI_NOT_CONNECTED;
  LockAcquire(&g_channel.lock);
  uintptr_t args[1] = {g_channel.handle};
  NTSTATUS status =
      static_cast<NTSTATUS>(static_cast<uint32_t>(KdService(KD_SVC_CHANNEL_CLOSE, args)));
  g_channel.handle = 0;
  g_channel.connected = 0;
  LockRelease(&g_channel.lock);
  return status;
}

NTSTATUS lTransact(uint32_t request_size, const BYTE* request, uint32_t* reply_size, BYTE** reply) {
  NTSTATUS result = E_FAIL_STATUS;
  LockAcquire(&g_channel.lock);
  do {
    if (g_channel.connected == 0) {
      DebugPrint(u"OSK Client Transport is not connected\n");
      break;
    }
    uint32_t size = request_size;
    NTSTATUS status = TrWrite(g_channel.handle, &size, 4);
    if (WriteFailed(status)) {
      DebugPrint(
          u"Unable to write buffer size to the transport - TrWrite failed, status = 0x%08X\n",
          status);
      break;
    }
    status = TrWrite(g_channel.handle, request, request_size);
    if (WriteFailed(status)) {
      DebugPrint(u"Unable to write buffer to the transport - TrWrite failed, status = 0x%08X\n",
                 status);
      break;
    }
    uint32_t answer_size = 0;
    if (!lReadTransport(g_channel.handle, &answer_size, 4)) {
      DebugPrint(u"Unable to read buffer size from the transport\n");
      break;
    }
    *reply_size = answer_size;
    // The heap refuses a zero-byte block; a size past 2 GiB could not be read anyway.
    BYTE* block = nullptr;
    if (answer_size != 0 && answer_size <= 0x7FFFFFFFu) {
      NTSTATUS heap_status = STATUS_SUCCESS;
      block = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), 0, answer_size, &heap_status));
    }
    *reply = block;
    if (block == nullptr) {
      DebugPrint(u"Unable to allocate memory for OutBuf (%d bytes)\n", answer_size);
      break;
    }
    if (!lReadTransport(g_channel.handle, block, static_cast<int32_t>(answer_size))) {
      DebugPrint(u"Unable to read memory for OutBuf (%d bytes)\n", answer_size);
      break;
    }
    result = STATUS_SUCCESS;
  } while (false);
  LockRelease(&g_channel.lock);
  return result;
}

// ---- Steps shared by the engine calls ----------------------------------------------------

namespace {

// The fixed assertion message, then the values of the failed check on a line of their own.
void ReportCheck(void*, MarshalCheck, int line, const WCHAR* text, const WCHAR* values) {
  if (values != nullptr && values[0] != 0) {
    DebugPrint(u"Assertion Failed\n    %s(%d)\n    %s\n    %s\n", u"osk_c", line, text, values);
  } else {
    DebugPrint(u"Assertion Failed\n    %s(%d)\n    %s\n", u"osk_c", line, text);
  }
}

}  // namespace

const MarshalReporter kOskReporter = {ReportCheck, nullptr};

void OskAssert(MarshalCheck check, int line) {
  ReportCheck(nullptr, check, line, MarshalCheckText(check), u"");
}

int OskExchange(MarshalRequest* request, uint32_t id, BYTE** reply, uint32_t* size) {
  *reply = nullptr;
  *size = 0;
  if (!MarshalRequestFinish(request, id)) {
    MarshalRequestFree(request);
    return 0;
  }
  // A failed exchange may leave a partly read block behind: its bytes are not a reply.
  if (lTransact(request->total, request->buffer, size, reply) != STATUS_SUCCESS) {
    OskFreeReply(*reply);
    *reply = nullptr;
    *size = 0;
  }
  MarshalRequestFree(request);
  return 1;
}

int OskGetValue32(MarshalReply* reply, void* storage, MarshalCheck copy_check, uint32_t flags) {
  uint32_t copied = 0;
  if (!MarshalGetOut(reply, storage, 4, 4, copy_check, flags | MARSHAL_CHECK_END, &copied)) {
    return 0;
  }
  // A value record that carries no value leaves the caller's variable unset.
  if (storage != nullptr && copied != 1) {
    OskAssert(copy_check, __LINE__);
    return 0;
  }
  return 1;
}

int OskGetStatus(MarshalReply* reply, KD_STATUS* status) {
  return OskGetValue32(reply, status, MC_UNSERIALIZE_KD_STATUS, MARSHAL_RESULT);
}

void OskFreeReply(BYTE* reply) {
  if (reply != nullptr) HeapFree(GetProcessHeap(), 0, reply);
}

// ---- Engine calls of both agents ---------------------------------------------------------

KD_STATUS StatusOnlyCall(MarshalRequest* request, uint32_t id) {
  BYTE* reply = nullptr;
  uint32_t size = 0;
  if (!OskExchange(request, id, &reply, &size)) return STATUS_UI_CALL_FAILED;
  KD_STATUS result = STATUS_UI_CALL_FAILED;
  KD_STATUS status = 0;
  MarshalReply in;
  if (MarshalReplyBegin(&in, reply, size, &kOskReporter) && OskGetStatus(&in, &status)) {
    result = status;
  }
  OskFreeReply(reply);
  return result;
}

KD_STATUS KdUiCreateWindow(KD_UI_HANDLE* window, const WCHAR* markup, KD_UI_HANDLE parent) {
  MarshalRequest request;
  if (!MarshalRequestBegin(&request, &kOskReporter)) return STATUS_UI_CALL_FAILED;
  MarshalPutOut(&request, window, 4);
  MarshalPutString(&request, markup);
  MarshalPutValue32(&request, parent, MC_SERIALIZE_KD_UI_HANDLE);
  BYTE* reply = nullptr;
  uint32_t size = 0;
  if (!OskExchange(&request, KD_UI_OP_CREATE_WINDOW, &reply, &size)) return STATUS_UI_CALL_FAILED;

  KD_STATUS result = STATUS_UI_CALL_FAILED;
  KD_STATUS status = 0;
  MarshalReply in;
  if (MarshalReplyBegin(&in, reply, size, &kOskReporter) &&
      OskGetValue32(&in, window, MC_UNSERIALIZE_KD_UI_HANDLE, 0) && OskGetStatus(&in, &status)) {
    result = status;
  }
  OskFreeReply(reply);
  return result;
}

KD_STATUS KdUiDestroyWindow(KD_UI_HANDLE window) {
  MarshalRequest request;
  if (!MarshalRequestBegin(&request, &kOskReporter)) return STATUS_UI_CALL_FAILED;
  MarshalPutValue32(&request, window, MC_SERIALIZE_KD_UI_HANDLE);
  return StatusOnlyCall(&request, KD_UI_OP_DESTROY_WINDOW);
}

KD_STATUS KdUiGetEvent(KD_UI_HANDLE window, WCHAR** document, ULONG* length) {
  // Refused before anything is sent: an event taken from the engine would be lost.
  if (document == nullptr) {
    OskAssert(MC_VALUE_FOR_NULL_POINTER, __LINE__);
    return STATUS_UI_CALL_FAILED;
  }
  MarshalRequest request;
  if (!MarshalRequestBegin(&request, &kOskReporter)) return STATUS_UI_CALL_FAILED;
  MarshalPutValue32(&request, window, MC_SERIALIZE_KD_UI_HANDLE);
  MarshalPutOut(&request, length, 4);
  BYTE* reply = nullptr;
  uint32_t size = 0;
  if (!OskExchange(&request, KD_UI_OP_GET_EVENT, &reply, &size)) return STATUS_UI_CALL_FAILED;

  KD_STATUS result = STATUS_UI_CALL_FAILED;
  KD_STATUS status = 0;
  MarshalReply in;
  if (MarshalReplyBegin(&in, reply, size, &kOskReporter) &&
      MarshalGetString(&in, document, 0, MARSHAL_CHECK_END) &&
      OskGetValue32(&in, length, MC_UNSERIALIZE_ULONG, 0) && OskGetStatus(&in, &status)) {
    result = status;
  }
  OskFreeReply(reply);
  return result;
}

KD_STATUS KdUiSetWindowFlag(KD_UI_HANDLE window, BOOL flag) {
  MarshalRequest request;
  if (!MarshalRequestBegin(&request, &kOskReporter)) return STATUS_UI_CALL_FAILED;
  MarshalPutValue32(&request, window, MC_SERIALIZE_KD_UI_HANDLE);
  MarshalPutValue32(&request, static_cast<uint32_t>(flag), MC_SERIALIZE_BOOL);
  return StatusOnlyCall(&request, KD_UI_OP_SET_WINDOW_FLAG);
}
