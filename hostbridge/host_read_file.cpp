// HostReadFile: ReadFile on the host. The buffer travels as a 19-byte output record whatever
// its length; the reply carries the bytes read, their count and the result.
#include "hostbridge/proxy.h"

BOOL HostReadFile(HOST_HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead,
                  const void* overlapped) {
  HostExchange x;
  if (!HostExchangeBegin(&x)) return 0;
  uint32_t result = 0;
  MarshalRequest* r = &x.request;
  MarshalPutValue32(r, file, MC_NONE);
  MarshalPutOutBuffer(r, buffer, static_cast<int32_t>(bytesToRead));
  MarshalPutValue32(r, bytesToRead, MC_NONE);
  MarshalPutOut(r, bytesRead, 4);
  MarshalPutStruct(r, overlapped, HOST_OVERLAPPED_SIZE, MC_NONE);
  bool ok = HostExchangeRun(&x, HOST_FN_READ_FILE) &&
            MarshalGetOut(&x.in, buffer, bytesToRead, 1, MC_NONE, MARSHAL_CHECK_END, nullptr) &&
            MarshalGetOut(&x.in, bytesRead, 4, 4, MC_NONE, MARSHAL_CHECK_END, nullptr) &&
            HostExchangeResult(&x, &result);
  HostExchangeEnd(&x);
  return ok ? static_cast<BOOL>(result) : 0;
}
