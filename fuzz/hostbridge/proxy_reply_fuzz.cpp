// Every host proxy's reply reading against arbitrary answers. Input: [proxy][flags][answer].
// The proxy byte picks the proxy and its lengths; flag bit 0 wraps the answer in an honest
// envelope prefix (so the reply checks are reached), bit 1 passes null out-pointers. Every
// buffer the reply may fill is an exact-size heap block, so any write past it is caught.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "hostbridge/hostbridge.h"
#include "runtime/runtime.h"
#include "tests/support/test_keld.h"

namespace {

std::vector<uint8_t> g_answer;

void InstallHost() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  dvtest::TestKeld::Get().SetHost([](const std::vector<uint8_t>&, std::vector<uint8_t>& answer) {
    answer = g_answer;
    return true;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < 2 || size > 1 << 16) return 0;
  InstallHost();
  const uint8_t proxy = input[0];
  const uint8_t flags = input[1];
  input += 2;
  size -= 2;
  g_answer.clear();
  if ((flags & 1) != 0) {
    const uint8_t prefix[8] = {
        0x06, 0x03, 0, 0, static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8), 0, 0};
    g_answer.assign(prefix, prefix + 8);
  }
  g_answer.insert(g_answer.end(), input, input + size);

  const bool nulls = (flags & 2) != 0;
  const uint32_t length = static_cast<uint32_t>(proxy >> 4) * 3;  // 0 .. 45 bytes
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[length + 1]);
  uint8_t* storage = nulls ? nullptr : buffer.get();
  std::unique_ptr<DWORD> value(new DWORD(0));
  DWORD* out = nulls ? nullptr : value.get();
  std::unique_ptr<uint8_t[]> wsadata(new uint8_t[HOST_WSADATA_SIZE]);
  const uint8_t address[16] = {2, 0, 0x1F, 0x90, 127, 0, 0, 1};
  switch (proxy & 0x0F) {
    case 0:
      HostReadFile(1, storage, length, out, nullptr);
      break;
    case 1:
      HostCreateFile(u"dvreader.dat", 0x40000000, 0, nullptr, 2, 0x80, 0);
      break;
    case 2:
      HostWriteFile(1, buffer.get(), length, out, nullptr);
      break;
    case 3:
      HostCloseHandle(1);
      break;
    case 4:
      HostGetFileSize(1, out);
      break;
    case 5:
      HostWSAStartup(0x202, nulls ? nullptr : wsadata.get());
      break;
    case 6:
      HostSocket(2, 1, 0);
      break;
    case 7:
      HostCloseSocket(1);
      break;
    case 8:
      HostConnect(1, address, 16);
      break;
    case 9:
      HostSend(1, buffer.get(), static_cast<int>(length), 0);
      break;
    case 10:
      HostRecv(1, storage, static_cast<int>(length), 0);
      break;
    default: {
      uint32_t replyLength = 0;
      uint8_t* reply = nullptr;
      HostCall(4, address, &replyLength, &reply);
      if (reply != nullptr) MemFree(reply);
      break;
    }
  }
  return 0;
}
