// Proxied file and socket operations: each proxy has the argument list of the Windows or
// Windows Sockets function that the untrusted host runs for it. A proxy marshals its
// arguments into one request (hostbridge/marshal.h), hands it to the host with HostCall
// (Keld services 0x3006 and 0x3007), and reads the host's reply into its out-arguments and
// its result. The reply's error code becomes the thread's last-error value (KdSetLastError).
//
// Handles and sockets are opaque 32-bit values of the host, passed back unchanged. Every
// pointer argument may be null (it is sent as the null marker); a reply that fails any check
// makes the proxy return its failure result, silently, with out-arguments left as far as the
// records before the failing one wrote them. One host call at a time per agent: the two
// services of an exchange must not interleave with another.
//
// Each proxy lives in its own object file, so an agent links only the proxies it calls
// (the comment agent carries no file proxies).
#pragma once

#include "runtime/kd.h"

typedef uint32_t HOST_HANDLE;  // a file handle of the host
typedef uint32_t HOST_SOCKET;  // a socket of the host

inline constexpr uint32_t HOST_CALL_TAG = 0x306;  // first word of a host-call envelope
inline constexpr uint32_t HOST_ENVELOPE_PREFIX = 8;

// Function identifiers of the host operations.
enum HostFunction : uint32_t {
  HOST_FN_READ_FILE = 0x1001,
  HOST_FN_CREATE_FILE = 0x1002,
  HOST_FN_WRITE_FILE = 0x1003,
  HOST_FN_CLOSE_HANDLE = 0x1004,
  HOST_FN_GET_FILE_SIZE = 0x1007,
  HOST_FN_WSA_STARTUP = 0x100f,
  HOST_FN_SOCKET = 0x1012,
  HOST_FN_CLOSE_SOCKET = 0x1013,
  HOST_FN_CONNECT = 0x1015,
  HOST_FN_SEND = 0x1017,
  HOST_FN_RECV = 0x1018,
};

// Failure results and the values callers pass.
inline constexpr HOST_HANDLE HOST_INVALID_HANDLE = 0xFFFFFFFFu;  // HostCreateFile failed
inline constexpr HOST_SOCKET HOST_INVALID_SOCKET = 0xFFFFFFFFu;  // HostSocket failed
inline constexpr int HOST_SOCKET_ERROR = -1;                     // 0xFFFFFFFF
inline constexpr DWORD HOST_INVALID_FILE_SIZE = 0xFFFFFFFFu;

inline constexpr DWORD HOST_GENERIC_READ = 0x80000000u;
inline constexpr DWORD HOST_GENERIC_WRITE = 0x40000000u;
inline constexpr DWORD HOST_FILE_SHARE_READ = 0x1;
inline constexpr DWORD HOST_FILE_SHARE_WRITE = 0x2;
inline constexpr DWORD HOST_CREATE_NEW = 1;
inline constexpr DWORD HOST_CREATE_ALWAYS = 2;
inline constexpr DWORD HOST_OPEN_EXISTING = 3;
inline constexpr DWORD HOST_OPEN_ALWAYS = 4;
inline constexpr DWORD HOST_TRUNCATE_EXISTING = 5;
inline constexpr DWORD HOST_FILE_ATTRIBUTE_NORMAL = 0x80;

inline constexpr int HOST_AF_INET = 2;
inline constexpr int HOST_SOCK_STREAM = 1;
inline constexpr uint32_t HOST_SECURITY_ATTRIBUTES_SIZE = 12;
inline constexpr uint32_t HOST_OVERLAPPED_SIZE = 20;
inline constexpr uint32_t HOST_WSADATA_SIZE = 400;
inline constexpr uint32_t HOST_WSADATA_VENDOR_OFFSET = 396;  // cleared after every start-up

// Sends an n-byte message to the host and hands back its reply message.
// *replyLength receives the reply's length; *reply receives a heap block of that many bytes
// (a block it already held is freed first). Returns 0, or 0x80004005 on any failure, in which
// case *reply is left null. Writes a debug line when the answer is short or its length lies.
NTSTATUS HostCall(uint32_t n, const uint8_t* message, uint32_t* replyLength, uint8_t** reply);

// Files. `overlapped` is a 20-byte block, `security` a 12-byte block; both usually null.
HOST_HANDLE HostCreateFile(const WCHAR* name, DWORD access, DWORD shareMode, const void* security,
                           DWORD disposition, DWORD flagsAndAttributes, HOST_HANDLE templateFile);
BOOL HostReadFile(HOST_HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead,
                  const void* overlapped);
BOOL HostWriteFile(HOST_HANDLE file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten,
                   const void* overlapped);
DWORD HostGetFileSize(HOST_HANDLE file, DWORD* sizeHigh);  // low 32 bits, or 0xFFFFFFFF
BOOL HostCloseHandle(HOST_HANDLE handle);

// Sockets. `data` is a 400-byte start-up record; its last 4 bytes are cleared when filled.
int HostWSAStartup(WORD version, void* data);  // 0 on success
HOST_SOCKET HostSocket(int family, int type, int protocol);
int HostConnect(HOST_SOCKET socket, const void* address, int addressLength);
int HostSend(HOST_SOCKET socket, const void* buffer, int length, int flags);
int HostRecv(HOST_SOCKET socket, void* buffer, int length, int flags);
int HostCloseSocket(HOST_SOCKET socket);
