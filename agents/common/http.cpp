// One HTTP/1.0 request on a fresh TCP connection to the Dravik server, through the host's
// socket layer. The whole reply is read into the caller's buffer until the server closes the
// connection; only the status code and the start of the body are taken from it.
#include "agents/common/agents.h"

namespace {

// Family 2 (IPv4), port 8080 in network byte order, 127.0.0.1; the rest zero.
const BYTE kServerAddress[16] = {0x02, 0x00, 0x1F, 0x90, 0x7F, 0x00, 0x00, 0x01,
                                 0,    0,    0,    0,    0,    0,    0,    0};

const uint32_t kSocketError = 0xFFFFFFFFu;

uint32_t AppendText(char* out, uint32_t at, uint32_t room, const char* text) {
  while (*text != 0 && at < room) out[at++] = *text++;
  return at;
}

uint32_t AppendDecimal(char* out, uint32_t at, uint32_t room, uint32_t value) {
  char digits[10];
  uint32_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0 && at < room) out[at++] = digits[--count];
  return at;
}

// Sends every byte or fails: a result of 0 or all bits set ends the loop.
bool SendAll(HOST_SOCKET socket, const BYTE* data, uint32_t length) {
  while (length > 0) {
    uint32_t sent = static_cast<uint32_t>(HostSend(socket, data, static_cast<int>(length), 0));
    if (sent == kSocketError || sent == 0 || sent > length) return false;
    data += sent;
    length -= sent;
  }
  return true;
}

}  // namespace

NTSTATUS HttpExchange(const char* method, const char* path, const void* body, uint32_t bodyLength,
                      BYTE* reply, uint32_t capacity, uint32_t* statusCode, BYTE** replyBody,
                      uint32_t* replyBodyLength) {
  *statusCode = 0;
  *replyBody = reply;
  *replyBodyLength = 0;

  HOST_SOCKET socket = HostSocket(2, 1, 0);
  if (socket == kSocketError) return STATUS_REQUEST_FAILED;
  NTSTATUS status = STATUS_REQUEST_FAILED;

  if (HostConnect(socket, kServerAddress, sizeof(kServerAddress)) != HOST_SOCKET_ERROR) {
    char header[256];
    const uint32_t room = sizeof(header);
    uint32_t n = AppendText(header, 0, room, method);
    n = AppendText(header, n, room, " ");
    n = AppendText(header, n, room, path);
    n = AppendText(header, n, room,
                   " HTTP/1.0\r\nContent-Type: application/octet-stream\r\nContent-Length: ");
    n = AppendDecimal(header, n, room, bodyLength);
    n = AppendText(header, n, room, "\r\n\r\n");

    bool sent = SendAll(socket, reinterpret_cast<const BYTE*>(header), n);
    if (sent && bodyLength != 0) sent = SendAll(socket, static_cast<const BYTE*>(body), bodyLength);

    if (sent) {
      uint32_t received = 0;
      while (received < capacity) {
        uint32_t got = static_cast<uint32_t>(
            HostRecv(socket, reply + received, static_cast<int>(capacity - received), 0));
        // A host that claims more than it was asked for is not believed.
        if (got == kSocketError || got == 0 || got > capacity - received) break;
        received += got;
      }
      if (received >= 12) {
        *statusCode = static_cast<uint32_t>(reply[9] - '0') * 100 +
                      static_cast<uint32_t>(reply[10] - '0') * 10 +
                      static_cast<uint32_t>(reply[11] - '0');
        for (uint32_t i = 0; i + 4 <= received; ++i) {
          if (reply[i] == '\r' && reply[i + 1] == '\n' && reply[i + 2] == '\r' &&
              reply[i + 3] == '\n') {
            *replyBody = reply + i + 4;
            *replyBodyLength = received - i - 4;
            status = STATUS_SUCCESS;
            break;
          }
        }
      }
    }
  }
  HostCloseSocket(socket);
  return status;
}
