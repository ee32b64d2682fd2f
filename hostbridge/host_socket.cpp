// HostSocket: socket on the host; the reply holds the socket.
#include "hostbridge/proxy.h"

HOST_SOCKET HostSocket(int family, int type, int protocol) {
  HostExchange x;
  if (!HostExchangeBegin(&x)) return HOST_INVALID_SOCKET;
  uint32_t result = HOST_INVALID_SOCKET;
  MarshalPutValue32(&x.request, static_cast<uint32_t>(family), MC_NONE);
  MarshalPutValue32(&x.request, static_cast<uint32_t>(type), MC_NONE);
  MarshalPutValue32(&x.request, static_cast<uint32_t>(protocol), MC_NONE);
  bool ok = HostExchangeRun(&x, HOST_FN_SOCKET) && HostExchangeResult(&x, &result);
  HostExchangeEnd(&x);
  return ok ? result : HOST_INVALID_SOCKET;
}
