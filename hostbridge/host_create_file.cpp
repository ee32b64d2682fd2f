// HostCreateFile: CreateFileW on the host; the reply holds only the handle.
#include "hostbridge/proxy.h"

HOST_HANDLE HostCreateFile(const WCHAR* name, DWORD access, DWORD shareMode, const void* security,
                           DWORD disposition, DWORD flagsAndAttributes, HOST_HANDLE templateFile) {
  HostExchange x;
  if (!HostExchangeBegin(&x)) return HOST_INVALID_HANDLE;
  uint32_t result = HOST_INVALID_HANDLE;
  MarshalRequest* r = &x.request;
  MarshalPutString(r, name);
  MarshalPutValue32(r, access, MC_NONE);
  MarshalPutValue32(r, shareMode, MC_NONE);
  MarshalPutStruct(r, security, HOST_SECURITY_ATTRIBUTES_SIZE, MC_NONE);
  MarshalPutValue32(r, disposition, MC_NONE);
  MarshalPutValue32(r, flagsAndAttributes, MC_NONE);
  MarshalPutValue32(r, templateFile, MC_NONE);
  bool ok = HostExchangeRun(&x, HOST_FN_CREATE_FILE) && HostExchangeResult(&x, &result);
  HostExchangeEnd(&x);
  return ok ? result : HOST_INVALID_HANDLE;
}
