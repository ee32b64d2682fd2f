// The reader's offline copy "dvreader.dat" on the untrusted host:
//   [u32 S][S bytes: the file key sealed to this agent][u32 P][C bytes: AES of the P text bytes]
// The text is useless without the key, and only an agent with the same identity unseals it.
#include "agents/common/agents.h"

namespace {

// Keeps the latest text in a host file, encrypted under a random key made for each save. Saving
// seals that key and stores it ahead of the ciphertext; loading must unseal it before it can
// decrypt. A failed save is silent, while a failed load returns a status and leaves the
// destination untouched.
const WCHAR kFileName[] = u"dvreader.dat";
const uint32_t kKeySize = 16;

}  // namespace

void SaveOfflineCopy(const WCHAR* text, uint32_t byteCount) {
  const uint32_t p = byteCount;
  // The ciphertext is 1 to 16 bytes longer than the text: 20 bytes give 32, and 32 give 48.
  const uint32_t c = 16 * (p / 16 + 1);
  BYTE key[kKeySize];
  BYTE* block = nullptr;

  if (RandomBytes(kKeySize, key) >= 0) {
    uint32_t s = 0;
    // Without an output buffer this call only asks for the sealed size, so the "too small" status
    // is the expected answer.
    if (Seal(kKeySize, key, 0, nullptr, &s, nullptr) == STATUS_BUFFER_TOO_SMALL) {
      block = static_cast<BYTE*>(MemAlloc(s + c + 8));
      uint32_t sealedSize = s;
      uint32_t outLength = c;
      // The offsets of everything after the sealed key are computed from s, so a different size on
      // the second call abandons the save.
      if (block != nullptr && Seal(kKeySize, key, 0, nullptr, &sealedSize, block + 4) == 0 &&
          sealedSize == s) {
        StoreLe32(block, s);
        StoreLe32(block + 4 + s, p);
        if (AesEncrypt(kKeySize, key, p, reinterpret_cast<const BYTE*>(text), &outLength,
                       block + 8 + s) == 0) {
          HOST_HANDLE file = HostCreateFile(kFileName, 0x40000000u, 0, nullptr, 2, 0x80, 0);
          if (file != HOST_INVALID_HANDLE) {
            DWORD written = 0;
            HostWriteFile(file, block, 8 + s + c, &written, nullptr);
            HostCloseHandle(file);
          }
        }
      }
    }
  }
  SecureZero(key, kKeySize);
  if (block != nullptr) MemFree(block);
}

NTSTATUS LoadOfflineCopy(WCHAR* destination, uint32_t capacity) {
  NTSTATUS status = STATUS_REQUEST_FAILED;
  BYTE key[kKeySize];
  BYTE sealer[20];
  BYTE* file = nullptr;
  BYTE* plain = nullptr;

  HOST_HANDLE handle = HostCreateFile(kFileName, 0x80000000u, 1, nullptr, 3, 0x80, 0);
  if (handle == HOST_INVALID_HANDLE) return STATUS_REQUEST_FAILED;

  const DWORD size = HostGetFileSize(handle, nullptr);
  // More than 8 bytes are required so that size - 8 below cannot wrap.
  if (size > 8 && size < 0x8000) file = static_cast<BYTE*>(MemAlloc(size));
  DWORD read = 0;
  if (file != nullptr && HostReadFile(handle, file, size, &read, nullptr) != 0 && read == size) {
    const uint32_t s = LoadLe32(file);
    // Subtracting from size, not adding to s, keeps a huge s from wrapping past the check. A
    // 100-byte file allows s up to 92.
    if (size - 8 >= s) {
      const uint32_t p = LoadLe32(file + 4 + s);
      uint32_t keyLength = kKeySize;
      uint32_t sealerLength = sizeof(sealer);
      status = Unseal(s, file + 4, &keyLength, key, &sealerLength, sealer);
      if (status == STATUS_SUCCESS) {
        // Unsealing is only half the load, so a failed allocation or a p larger than the
        // ciphertext must still return failure.
        status = STATUS_REQUEST_FAILED;
        const uint32_t c = size - s - 8;
        plain = static_cast<BYTE*>(MemAlloc(c));
        if (plain != nullptr && c >= p) {
          uint32_t plainLength = c;
          status = AesDecrypt(keyLength, key, c, file + 8 + s, &plainLength, plain);
          if (status == STATUS_SUCCESS) {
            // An odd last byte is dropped, and the text is cut to leave room for the NUL.
            uint32_t n = p / 2;
            if (n > capacity - 1) n = capacity - 1;
            for (uint32_t i = 0; i < n; ++i) {
              destination[i] = static_cast<WCHAR>(plain[2 * i] | (plain[2 * i + 1] << 8));
            }
            destination[n] = 0;
          }
        }
      }
    }
  }

  SecureZero(key, kKeySize);
  if (plain != nullptr) MemFree(plain);
  if (file != nullptr) MemFree(file);
  HostCloseHandle(handle);
  return status;
}
