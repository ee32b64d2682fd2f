// HostSend: send on the host. The whole buffer is copied into the request.
#include "hostbridge/proxy.h"

int HostSend(HOST_SOCKET socket, const void* buffer, int length, int flags) {
  HostExchange x;
  if (!HostExchangeBegin(&x)) return HOST_SOCKET_ERROR;
  uint32_t result = 0xFFFFFFFFu;
  MarshalPutValue32(&x.request, socket, MC_NONE);
  MarshalPutInBuffer(&x.request, buffer, length, MC_NONE);
  MarshalPutValue32(&x.request, static_cast<uint32_t>(length), MC_NONE);
  MarshalPutValue32(&x.request, static_cast<uint32_t>(flags), MC_NONE);
  bool ok = HostExchangeRun(&x, HOST_FN_SEND) && HostExchangeResult(&x, &result);
  HostExchangeEnd(&x);
  return ok ? static_cast<int>(result) : HOST_SOCKET_ERROR;
}
