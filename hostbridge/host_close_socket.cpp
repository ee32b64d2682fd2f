// HostCloseSocket: closesocket on the host.
#include "hostbridge/proxy.h"

int HostCloseSocket(HOST_SOCKET socket) {
  HostExchange x;
  if (!HostExchangeBegin(&x)) return HOST_SOCKET_ERROR;
  uint32_t result = 0xFFFFFFFFu;
  MarshalPutValue32(&x.request, socket, MC_NONE);
  bool ok = HostExchangeRun(&x, HOST_FN_CLOSE_SOCKET) && HostExchangeResult(&x, &result);
  HostExchangeEnd(&x);
  return ok ? static_cast<int>(result) : HOST_SOCKET_ERROR;
}
