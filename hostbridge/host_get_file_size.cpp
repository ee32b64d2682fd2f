// HostGetFileSize: GetFileSize on the host; the reply holds the high word and the low word.
#include "hostbridge/proxy.h"

DWORD HostGetFileSize(HOST_HANDLE file, DWORD* sizeHigh) {
  HostExchange x;
  if (!HostExchangeBegin(&x)) return HOST_INVALID_FILE_SIZE;
  uint32_t result = HOST_INVALID_FILE_SIZE;
  MarshalPutValue32(&x.request, file, MC_NONE);
  MarshalPutOut(&x.request, sizeHigh, 4);
  bool ok = HostExchangeRun(&x, HOST_FN_GET_FILE_SIZE) &&
            MarshalGetOut(&x.in, sizeHigh, 4, 4, MC_NONE, MARSHAL_CHECK_END, nullptr) &&
            HostExchangeResult(&x, &result);
  HostExchangeEnd(&x);
  return ok ? result : HOST_INVALID_FILE_SIZE;
}
