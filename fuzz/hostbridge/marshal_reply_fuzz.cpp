// The reply reader of the marshalling engine on arbitrary replies: a sequence of reads chosen
// by the input (values into exact-size storage, strings allocated or reused, results), so that
// positions that pass the end of one record are fed into the next read.
// Input: [plan byte][reply]. Each two bits of the plan pick the next read.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "hostbridge/marshal.h"
#include "runtime/runtime.h"
#include "tests/support/test_keld.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  dvtest::TestKeld::Get();
  uint8_t plan = input[0];
  // An exact-size copy, so a read past the reply is caught.
  std::unique_ptr<uint8_t[]> reply(new uint8_t[size - 1]);
  for (size_t i = 1; i < size; ++i) reply[i - 1] = input[i];
  MarshalReply in;
  if (!MarshalReplyBegin(&in, reply.get(), static_cast<uint32_t>(size - 1), nullptr)) return 0;
  WCHAR* text = nullptr;
  for (int step = 0; step < 4; ++step, plan >>= 2) {
    int ok = 0;
    switch (plan & 3) {
      case 0: {
        std::unique_ptr<uint8_t[]> storage(new uint8_t[4]);
        ok = MarshalGetOut(&in, storage.get(), 4, 4, MC_NONE, MARSHAL_CHECK_END, nullptr);
        break;
      }
      case 1: {
        std::unique_ptr<uint8_t[]> storage(new uint8_t[7]);
        uint32_t copied = 0;
        ok = MarshalGetOut(&in, storage.get(), 7, 1, MC_NONE, MARSHAL_CHECK_END, &copied);
        if (ok && copied > 7) abort();
        break;
      }
      case 2:
        ok = MarshalGetString(&in, &text, 0, MARSHAL_CHECK_END);
        break;
      default: {
        uint32_t result = 0;
        ok = MarshalGetOut(&in, &result, 4, 4, MC_NONE, MARSHAL_RESULT, nullptr);
        break;
      }
    }
    if (!ok) break;
  }
  if (text != nullptr) MemFree(text);
  return 0;
}
