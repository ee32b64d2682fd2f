// HostWSAStartup: WSAStartup on the host. The 400-byte record comes back whole; its last word
// is a pointer of the host that means nothing here, so it is cleared.
#include "hostbridge/proxy.h"
#include "runtime/runtime.h"

int HostWSAStartup(WORD version, void* data) {
  HostExchange x;
  if (!HostExchangeBegin(&x)) return HOST_SOCKET_ERROR;
  uint32_t result = 0xFFFFFFFFu;
  uint32_t elements = 0;
  MarshalPutValue16(&x.request, version, MC_NONE);
  MarshalPutOut(&x.request, data, HOST_WSADATA_SIZE);
  bool ok = HostExchangeRun(&x, HOST_FN_WSA_STARTUP) &&
            MarshalGetOut(&x.in, data, HOST_WSADATA_SIZE, HOST_WSADATA_SIZE, MC_NONE,
                          MARSHAL_CHECK_END, &elements);
  if (ok && data != nullptr) {
    // Exactly one record must have come; then the host's pointer is wiped.
    ok = elements == 1;
    if (ok) {
      MemSet(static_cast<uint8_t*>(data) + HOST_WSADATA_VENDOR_OFFSET, 0,
             HOST_WSADATA_SIZE - HOST_WSADATA_VENDOR_OFFSET);
    }
  }
  ok = ok && HostExchangeResult(&x, &result);
  HostExchangeEnd(&x);
  return ok ? static_cast<int>(result) : HOST_SOCKET_ERROR;
}
