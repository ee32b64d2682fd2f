#include "server/trust.h"

#include <sys/stat.h>

namespace dravik {

std::optional<TrustedIdentity> ParseTrust(const std::string& setting, std::string& error) {
  struct stat st;
  if (::stat(setting.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      error = setting + " is not a regular file";
      return std::nullopt;
    }
    auto bytes = ReadFileBytes(setting);
    if (!bytes) {
      error = "cannot read " + setting;
      return std::nullopt;
    }
    return TrustedIdentity{Sha1(*bytes), setting};
  }
  if (setting.size() == 40) {
    if (auto hex = ParseHex(setting)) return TrustedIdentity{DigestAt(hex->data()), ""};
  }
  error = "'" + setting + "' is neither 40 hex digits nor an agent program that can be read";
  return std::nullopt;
}

}  // namespace dravik
