// HostRecv: recv on the host. The buffer travels as a 19-byte output record; the reply brings
// the bytes received, never more than the length asked.
#include "hostbridge/proxy.h"

int HostRecv(HOST_SOCKET socket, void* buffer, int length, int flags) {
  HostExchange x;
  if (!HostExchangeBegin(&x)) return HOST_SOCKET_ERROR;
  uint32_t result = 0xFFFFFFFFu;
  MarshalPutValue32(&x.request, socket, MC_NONE);
  MarshalPutOutBuffer(&x.request, buffer, length);
  MarshalPutValue32(&x.request, static_cast<uint32_t>(length), MC_NONE);
  MarshalPutValue32(&x.request, static_cast<uint32_t>(flags), MC_NONE);
  uint32_t room = length < 0 ? 0 : static_cast<uint32_t>(length);
  bool ok = HostExchangeRun(&x, HOST_FN_RECV) &&
            MarshalGetOut(&x.in, buffer, room, 1, MC_NONE, MARSHAL_CHECK_END, nullptr) &&
            HostExchangeResult(&x, &result);
  HostExchangeEnd(&x);
  return ok ? static_cast<int>(result) : HOST_SOCKET_ERROR;
}
