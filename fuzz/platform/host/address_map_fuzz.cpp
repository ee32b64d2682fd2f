// The host's setting readers on arbitrary text: the address map of KELD_HOST_MAP and --map,
// and the counts of KELD_HOST_TIMEOUT and KELD_HOST_MAX_HANDLES. A map that parses must print
// back to text that parses to the same entries; an accepted count must lie in its range.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/host/executor.h"

namespace {

std::string Endpoint(uint32_t address, uint16_t port) {
  in_addr a{htonl(address)};
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &a, text, sizeof text) == nullptr) abort();
  return std::string(text) + ":" + std::to_string(port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so a read past the text is caught.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string_view view(text);
  std::string error;

  auto map = host::ParseAddressMap(view, &error);
  if (map) {
    std::string printed;
    for (const host::AddressMapping& m : *map) {
      if (m.fromPort == 0 || m.toPort == 0) abort();
      if (!printed.empty()) printed += ',';
      printed += Endpoint(m.fromAddress, m.fromPort) + "=" + Endpoint(m.toAddress, m.toPort);
    }
    auto again = host::ParseAddressMap(printed, &error);
    if (!again || again->size() != map->size()) abort();
    for (size_t i = 0; i < map->size(); ++i) {
      const host::AddressMapping& a = (*map)[i];
      const host::AddressMapping& b = (*again)[i];
      if (a.fromAddress != b.fromAddress || a.fromPort != b.fromPort ||
          a.toAddress != b.toAddress || a.toPort != b.toPort) {
        abort();
      }
    }
  } else if (error.empty()) {
    abort();  // a refusal always says why
  }

  error.clear();
  auto timeout = host::ParseTimeout(view, &error);
  if (timeout ? (timeout->count() < 0 || *timeout > host::kMaxTimeout) : error.empty()) abort();
  error.clear();
  auto cap = host::ParseMaxHandles(view, &error);
  if (cap ? (*cap == 0 || *cap > host::kMaxMaxHandles) : error.empty()) abort();
  return 0;
}
