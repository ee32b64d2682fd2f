// The settings of the host's call executor: the data directory, the address map that sends an
// agent's connections elsewhere, the timeout of connect, send and recv, and the cap on the files
// and sockets one executor holds; each from text, and all from the environment.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// One entry of the address map: connections for `from` go to `to` (IPv4, host byte order).
struct AddressMapping {
  uint32_t fromAddress = 0;
  uint16_t fromPort = 0;
  uint32_t toAddress = 0;
  uint16_t toPort = 0;
};

// Parses "A.B.C.D:P=E.F.G.H:Q", several entries separated by commas. Empty text: no entries.
std::optional<std::vector<AddressMapping>> ParseAddressMap(std::string_view text,
                                                           std::string* error);

inline constexpr std::chrono::seconds kDefaultTimeout{15};
inline constexpr std::chrono::seconds kMaxTimeout{86400};
inline constexpr size_t kDefaultMaxHandles = 256;
inline constexpr size_t kMaxMaxHandles = 1u << 20;

// A timeout in whole seconds, 0 to kMaxTimeout (0: no limit).
std::optional<std::chrono::milliseconds> ParseTimeout(std::string_view text, std::string* error);
// A handle cap, 1 to kMaxMaxHandles.
std::optional<size_t> ParseMaxHandles(std::string_view text, std::string* error);

struct Settings {
  std::string dataDirectory;  // empty: the current directory
  std::vector<AddressMapping> addressMap;
  // How long one connect, send or recv waits on its peer; zero waits without limit.
  std::chrono::milliseconds timeout = kDefaultTimeout;
  // Files and sockets one executor holds open at once.
  size_t maxHandles = kDefaultMaxHandles;
};

// Settings from KELD_HOST_DATA_DIR, KELD_HOST_MAP, KELD_HOST_TIMEOUT and
// KELD_HOST_MAX_HANDLES; nullopt with a message naming the variable when one does not parse.
std::optional<Settings> SettingsFromEnvironment(std::string* error);

}  // namespace host
