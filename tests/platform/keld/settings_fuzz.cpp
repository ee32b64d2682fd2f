// Fuzz target: arbitrary environment values and command lines into the Keld's settings reader.
// Input: NUL-separated fields; the first eight are the values of the eight variables (an empty
// field means unset), the rest are the arguments.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/keld/settings.h"

namespace {

constexpr size_t kVariables = 9;
const char* const kNames[kVariables] = {"KELD_DEBUG_LOG",  "KELD_DEBUGGER", "KELD_PAGE_CAP",
                                        "KELD_PAGE_GUARD", "KELD_HOST",     "KELD_OSK",
                                        "KELD_FAIL_KCAID", "KELD_TRACE",    "KELD_DEBUG"};
std::vector<std::string> g_env;

const char* Env(const char* name) {
  for (size_t i = 0; i < kVariables && i < g_env.size(); ++i) {
    if (std::string(name) == kNames[i]) return g_env[i].empty() ? nullptr : g_env[i].c_str();
  }
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      fields.emplace_back();
    } else {
      fields.back() += static_cast<char>(data[i]);
    }
  }
  g_env.assign(fields.begin(), fields.begin() + std::min(kVariables, fields.size()));
  std::vector<std::string> arguments;
  if (fields.size() > kVariables) arguments.assign(fields.begin() + kVariables, fields.end());
  keld::Settings settings;
  std::string error;
  bool ok = keld::ReadSettings(arguments, &Env, settings, error);
  // A refusal always says why; an accepted link setting is always unix:PATH or empty.
  if (!ok && error.empty()) __builtin_trap();
  if (ok && !settings.host.empty() && settings.host.rfind("unix:", 0) != 0) __builtin_trap();
  if (ok && !settings.osk.empty() && settings.osk.rfind("unix:", 0) != 0) __builtin_trap();
  return 0;
}
