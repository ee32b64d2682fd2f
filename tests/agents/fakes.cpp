#include "tests/agents/fakes.h"

#include <cstring>

#include "agent/osk/client/osk_c.h"
#include "crypto/crypto.h"
#include "hostbridge/hostbridge.h"

namespace fakes {

namespace {

State g_state;

struct Connection {
  size_t exchange;
  std::string reply;
  size_t delivered = 0;
  bool answered = false;
};
std::map<uint32_t, Connection> g_connections;
std::map<uint32_t, std::pair<std::u16string, size_t>> g_files;  // handle -> (name, position)
uint32_t g_next_handle = 0x40;

}  // namespace

State& Fakes() {
  return g_state;
}

void Reset() {
  g_state = State();
  g_connections.clear();
  g_files.clear();
}

std::string HeadOf(const std::string& request) {
  size_t end = request.find("\r\n\r\n");
  return end == std::string::npos ? request : request.substr(0, end + 4);
}

std::string BodyOf(const std::string& request) {
  size_t end = request.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : request.substr(end + 4);
}

std::string Utf16Bytes(const std::u16string& text) {
  std::string bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}

std::string Reply(int code, const std::string& body) {
  return "HTTP/1.0 " + std::to_string(code) +
         " X\r\nContent-Type: application/octet-stream\r\n\r\n" + body;
}

}  // namespace fakes

using fakes::g_connections;
using fakes::g_files;
using fakes::g_next_handle;
using fakes::g_state;

int HostWSAStartup(WORD version, void* data) {
  g_state.wsa_version = version;
  std::memset(data, 0, HOST_WSADATA_SIZE);
  return 0;
}

HOST_SOCKET HostSocket(int family, int type, int protocol) {
  if (g_state.fail_socket || family != 2 || type != 1 || protocol != 0) return HOST_INVALID_SOCKET;
  uint32_t socket = g_next_handle++;
  g_state.exchanges.push_back({});
  g_connections[socket] = {g_state.exchanges.size() - 1, {}, 0, false};
  ++g_state.open_sockets;
  return socket;
}

int HostConnect(HOST_SOCKET socket, const void* address, int addressLength) {
  static const uint8_t kExpected[16] = {2, 0, 0x1F, 0x90, 127, 0, 0, 1};
  if (g_state.fail_connect || addressLength != 16 || std::memcmp(address, kExpected, 16) != 0) {
    return HOST_SOCKET_ERROR;
  }
  return g_connections.count(socket) ? 0 : HOST_SOCKET_ERROR;
}

int HostSend(HOST_SOCKET socket, const void* buffer, int length, int flags) {
  if (g_state.sends++ == g_state.fail_send_at) return 0;
  auto it = g_connections.find(socket);
  if (it == g_connections.end() || length <= 0) return HOST_SOCKET_ERROR;
  uint32_t taken = static_cast<uint32_t>(length);
  if (g_state.send_chunk != 0 && taken > g_state.send_chunk) taken = g_state.send_chunk;
  g_state.exchanges[it->second.exchange].sent.append(static_cast<const char*>(buffer), taken);
  if (g_state.send_claims_more) return length + 1;
  return static_cast<int>(taken);
}

int HostRecv(HOST_SOCKET socket, void* buffer, int length, int flags) {
  auto it = g_connections.find(socket);
  if (it == g_connections.end() || length <= 0) return HOST_SOCKET_ERROR;
  auto& c = it->second;
  if (!c.answered) {
    c.answered = true;
    if (g_state.server) c.reply = g_state.server(g_state.exchanges[c.exchange].sent);
  }
  size_t n = std::min<size_t>(static_cast<size_t>(length), c.reply.size() - c.delivered);
  if (g_state.recv_chunk != 0 && n > g_state.recv_chunk) n = g_state.recv_chunk;
  std::memcpy(buffer, c.reply.data() + c.delivered, n);
  c.delivered += n;
  if (g_state.recv_claims_more && n > 0) return length + 1;
  return static_cast<int>(n);
}

int HostCloseSocket(HOST_SOCKET socket) {
  auto it = g_connections.find(socket);
  if (it == g_connections.end()) return HOST_SOCKET_ERROR;
  g_state.exchanges[it->second.exchange].closed = true;
  g_connections.erase(it);
  --g_state.open_sockets;
  return 0;
}

HOST_HANDLE HostCreateFile(const WCHAR* name, DWORD access, DWORD shareMode, const void* security,
                           DWORD disposition, DWORD attributes, HOST_HANDLE templateFile) {
  g_state.creates.push_back(
      {access, shareMode, disposition, attributes, templateFile, security != nullptr});
  if (g_state.fail_create) return HOST_INVALID_HANDLE;
  std::u16string file(name);
  if (disposition == HOST_OPEN_EXISTING && !g_state.files.count(file)) return HOST_INVALID_HANDLE;
  if (disposition == HOST_CREATE_ALWAYS) g_state.files[file].clear();
  uint32_t handle = g_next_handle++;
  g_files[handle] = {file, 0};
  ++g_state.open_files;
  return handle;
}

BOOL HostReadFile(HOST_HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead,
                  const void* overlapped) {
  auto it = g_files.find(file);
  if (it == g_files.end()) return 0;
  const std::string& bytes = g_state.files[it->second.first];
  size_t n = std::min<size_t>(bytesToRead, bytes.size() - it->second.second);
  std::memcpy(buffer, bytes.data() + it->second.second, n);
  it->second.second += n;
  *bytesRead = static_cast<DWORD>(n);
  return 1;
}

BOOL HostWriteFile(HOST_HANDLE file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten,
                   const void* overlapped) {
  auto it = g_files.find(file);
  if (it == g_files.end()) return 0;
  g_state.files[it->second.first].append(static_cast<const char*>(buffer), bytesToWrite);
  if (bytesWritten != nullptr) *bytesWritten = bytesToWrite;
  return 1;
}

DWORD HostGetFileSize(HOST_HANDLE file, DWORD* sizeHigh) {
  auto it = g_files.find(file);
  if (it == g_files.end()) return HOST_INVALID_FILE_SIZE;
  if (sizeHigh != nullptr) *sizeHigh = 0;
  return static_cast<DWORD>(g_state.files[it->second.first].size());
}

BOOL HostCloseHandle(HOST_HANDLE handle) {
  if (g_files.erase(handle) == 0) return 0;
  --g_state.open_files;
  return 1;
}

NTSTATUS Quote(uint32_t data_length, const BYTE* data, uint32_t* quote_size, BYTE* quote) {
  g_state.quoted.emplace_back(reinterpret_cast<const char*>(data), data_length);
  if (g_state.quote_status != 0) return g_state.quote_status;
  for (uint32_t i = 0; i < 432; ++i) quote[i] = static_cast<BYTE>(i * 7);
  *quote_size = g_state.quote_size;
  return 0;
}

int32_t KdRendMessageBox(KD_UI_HANDLE parent, const WCHAR* owner_name, const WCHAR* message,
                         const WCHAR* caption, uint32_t type) {
  g_state.boxes.push_back({parent, owner_name ? owner_name : u"", message ? message : u"",
                           caption ? caption : u"", type});
  return g_state.box_result;
}
