// The executor's settings read from text: the address map, the timeout, the handle cap, and all
// of them from the environment.
#include "platform/host/settings.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstdlib>

namespace host {

namespace {

std::optional<std::pair<uint32_t, uint16_t>> ParseEndpoint(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string address(text.substr(0, colon));
  in_addr parsed{};
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return std::nullopt;
  std::string_view port = text.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || port.empty() || value == 0 ||
      value > 65535) {
    return std::nullopt;
  }
  return std::make_pair(ntohl(parsed.s_addr), static_cast<uint16_t>(value));
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::vector<AddressMapping>> ParseAddressMap(std::string_view text,
                                                           std::string* error) {
  std::vector<AddressMapping> map;
  while (!Trim(text).empty()) {
    const size_t comma = text.find(',');
    std::string_view entry = Trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const size_t equals = entry.find('=');
    auto from = equals == std::string_view::npos ? std::nullopt
                                                 : ParseEndpoint(Trim(entry.substr(0, equals)));
    auto to = equals == std::string_view::npos ? std::nullopt
                                               : ParseEndpoint(Trim(entry.substr(equals + 1)));
    if (!from || !to) {
      if (error != nullptr) {
        *error = "bad address map entry '" + std::string(entry) +
                 "' (expected A.B.C.D:PORT=E.F.G.H:PORT)";
      }
      return std::nullopt;
    }
    map.push_back({from->first, from->second, to->first, to->second});
  }
  return map;
}

namespace {

// A decimal count with nothing around it, at most `max`.
std::optional<uint64_t> ParseCount(std::string_view text, uint64_t max) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > max) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<std::chrono::milliseconds> ParseTimeout(std::string_view text, std::string* error) {
  auto seconds = ParseCount(text, static_cast<uint64_t>(kMaxTimeout.count()));
  if (!seconds) {
    if (error != nullptr) {
      *error = "bad timeout '" + std::string(text) + "' (expected whole seconds, 0 to " +
               std::to_string(kMaxTimeout.count()) + "; 0: no limit)";
    }
    return std::nullopt;
  }
  return std::chrono::seconds(*seconds);
}

std::optional<size_t> ParseMaxHandles(std::string_view text, std::string* error) {
  auto count = ParseCount(text, kMaxMaxHandles);
  if (!count || *count == 0) {
    if (error != nullptr) {
      *error = "bad handle cap '" + std::string(text) + "' (expected 1 to " +
               std::to_string(kMaxMaxHandles) + ")";
    }
    return std::nullopt;
  }
  return static_cast<size_t>(*count);
}

std::optional<Settings> SettingsFromEnvironment(std::string* error) {
  Settings settings;
  std::string why;
  auto fail = [&](const char* name) {
    if (error != nullptr) *error = std::string(name) + ": " + why;
    return std::nullopt;
  };
  if (const char* dir = std::getenv("KELD_HOST_DATA_DIR")) settings.dataDirectory = dir;
  if (const char* map = std::getenv("KELD_HOST_MAP")) {
    auto parsed = ParseAddressMap(map, &why);
    if (!parsed) return fail("KELD_HOST_MAP");
    settings.addressMap = std::move(*parsed);
  }
  if (const char* timeout = std::getenv("KELD_HOST_TIMEOUT")) {
    auto parsed = ParseTimeout(timeout, &why);
    if (!parsed) return fail("KELD_HOST_TIMEOUT");
    settings.timeout = *parsed;
  }
  if (const char* cap = std::getenv("KELD_HOST_MAX_HANDLES")) {
    auto parsed = ParseMaxHandles(cap, &why);
    if (!parsed) return fail("KELD_HOST_MAX_HANDLES");
    settings.maxHandles = *parsed;
  }
  return settings;
}

}  // namespace host
