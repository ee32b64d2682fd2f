// HostConnect: connect on the host. The address travels as at least 16 bytes, with the
// caller's length as its count and capacity.
#include "hostbridge/proxy.h"

int HostConnect(HOST_SOCKET socket, const void* address, int addressLength) {
  HostExchange x;
  if (!HostExchangeBegin(&x)) return HOST_SOCKET_ERROR;
  uint32_t result = 0xFFFFFFFFu;
  MarshalPutValue32(&x.request, socket, MC_NONE);
  MarshalPutSockAddr(&x.request, address, addressLength, MC_NONE);
  MarshalPutValue32(&x.request, static_cast<uint32_t>(addressLength), MC_NONE);
  bool ok = HostExchangeRun(&x, HOST_FN_CONNECT) && HostExchangeResult(&x, &result);
  HostExchangeEnd(&x);
  return ok ? static_cast<int>(result) : HOST_SOCKET_ERROR;
}
