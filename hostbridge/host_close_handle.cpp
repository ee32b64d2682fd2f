// HostCloseHandle: CloseHandle on the host.
#include "hostbridge/proxy.h"

BOOL HostCloseHandle(HOST_HANDLE handle) {
  HostExchange x;
  if (!HostExchangeBegin(&x)) return 0;
  uint32_t result = 0;
  MarshalPutValue32(&x.request, handle, MC_NONE);
  bool ok = HostExchangeRun(&x, HOST_FN_CLOSE_HANDLE) && HostExchangeResult(&x, &result);
  HostExchangeEnd(&x);
  return ok ? static_cast<BOOL>(result) : 0;
}
