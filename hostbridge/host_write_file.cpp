// HostWriteFile: WriteFile on the host. The whole buffer is copied into the request.
#include "hostbridge/proxy.h"

BOOL HostWriteFile(HOST_HANDLE file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten,
                   const void* overlapped) {
  HostExchange x;
  if (!HostExchangeBegin(&x)) return 0;
  uint32_t result = 0;
  MarshalRequest* r = &x.request;
  MarshalPutValue32(r, file, MC_NONE);
  MarshalPutInBuffer(r, buffer, static_cast<int32_t>(bytesToWrite), MC_NONE);
  MarshalPutValue32(r, bytesToWrite, MC_NONE);
  MarshalPutOut(r, bytesWritten, 4);
  MarshalPutStruct(r, overlapped, HOST_OVERLAPPED_SIZE, MC_NONE);
  bool ok = HostExchangeRun(&x, HOST_FN_WRITE_FILE) &&
            MarshalGetOut(&x.in, bytesWritten, 4, 4, MC_NONE, MARSHAL_CHECK_END, nullptr) &&
            HostExchangeResult(&x, &result);
  HostExchangeEnd(&x);
  return ok ? static_cast<BOOL>(result) : 0;
}
