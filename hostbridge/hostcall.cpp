// HostCall: one envelope out to the host through service 0x3006, the reply message back
// through service 0x3007. Also the steps that every proxy shares.
#include "hostbridge/hostbridge.h"
#include "hostbridge/proxy.h"
#include "runtime/byte_order.h"
#include "runtime/runtime.h"

namespace {

void DebugText(const char* text) {
  uintptr_t args[1] = {reinterpret_cast<uintptr_t>(text)};
  KdService(KD_SVC_DEBUG_PRINT, args);
}

}  // namespace

NTSTATUS HostCall(uint32_t n, const uint8_t* message, uint32_t* replyLength, uint8_t** reply) {
  if (message == nullptr || replyLength == nullptr || reply == nullptr) return E_FAIL_STATUS;
  NTSTATUS status = E_FAIL_STATUS;
  uint8_t* prefix = static_cast<uint8_t*>(MemAlloc(HOST_ENVELOPE_PREFIX));
  uint64_t envelopeSize = static_cast<uint64_t>(n) + HOST_ENVELOPE_PREFIX;
  uint8_t* envelope = envelopeSize > 0xFFFFFFFFull
                          ? nullptr
                          : static_cast<uint8_t*>(MemAlloc(static_cast<size_t>(envelopeSize)));
  // Pointer-sized so that the Keld may store the received size as a 32-bit or a full word.
  uintptr_t received = 0;
  if (prefix != nullptr && envelope != nullptr) {
    StoreLe32(envelope, HOST_CALL_TAG);
    StoreLe32(envelope + 4, n);
    MemCopy(envelope + HOST_ENVELOPE_PREFIX, message, n);
    uintptr_t args[5] = {reinterpret_cast<uintptr_t>(envelope),
                         static_cast<uintptr_t>(envelopeSize), reinterpret_cast<uintptr_t>(prefix),
                         HOST_ENVELOPE_PREFIX, reinterpret_cast<uintptr_t>(&received)};
    KdService(KD_SVC_HOST_CALL, args);  // its result is not consulted: the sizes tell
    MemFree(envelope);
    envelope = nullptr;
    uint32_t answer = static_cast<uint32_t>(received);
    if (answer < HOST_ENVELOPE_PREFIX) {
      DebugText("\nThe received size is smaller than the expected size!!!!");
    } else {
      *replyLength = answer - HOST_ENVELOPE_PREFIX;
      if (*replyLength != LoadLe32(prefix + 4)) {
        DebugText("\nThe received size is different than the expected size!!!!");
      } else {
        status = STATUS_SUCCESS;
      }
    }
  }
  if (envelope != nullptr) MemFree(envelope);
  if (prefix != nullptr) MemFree(prefix);
  if (*reply != nullptr) {
    MemFree(*reply);
    *reply = nullptr;
  }
  if (status != STATUS_SUCCESS) return E_FAIL_STATUS;
  uint8_t* block = static_cast<uint8_t*>(MemAlloc(*replyLength));
  if (block == nullptr) return E_FAIL_STATUS;
  *reply = block;
  uintptr_t args[2] = {reinterpret_cast<uintptr_t>(block), *replyLength};
  KdService(KD_SVC_HOST_REPLY, args);
  return STATUS_SUCCESS;
}

int HostExchangeBegin(HostExchange* exchange) {
  exchange->reply = nullptr;
  exchange->replyLength = 0;
  return MarshalRequestBegin(&exchange->request, nullptr);
}

int HostExchangeRun(HostExchange* exchange, uint32_t functionId) {
  if (!MarshalRequestFinish(&exchange->request, functionId)) return 0;
  // A failed exchange leaves no reply, and reading the header then fails.
  HostCall(exchange->request.total, exchange->request.buffer, &exchange->replyLength,
           &exchange->reply);
  if (!MarshalReplyBegin(&exchange->in, exchange->reply, exchange->replyLength, nullptr)) {
    return 0;
  }
  KdSetLastError(exchange->in.header.errorCode);
  return 1;
}

int HostExchangeResult(HostExchange* exchange, uint32_t* result) {
  return MarshalGetOut(&exchange->in, result, 4, 4, MC_NONE, MARSHAL_RESULT, nullptr);
}

void HostExchangeEnd(HostExchange* exchange) {
  MarshalRequestFree(&exchange->request);
  if (exchange->reply != nullptr) MemFree(exchange->reply);
  exchange->reply = nullptr;
}
