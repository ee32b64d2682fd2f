// The line every program of the platform prints for --version, e.g.
// "dravik-server 0.2.0 (build settings 1a2b3c4d)": the project's version and the fingerprint of
// the build's identity settings, so two builds with different keys are told apart.
#pragma once

#include <string>
#include <string_view>

#include "dv_version.h"

namespace dv {

// `program` is the name to print, normally the program's own name without its directory.
inline std::string VersionLine(std::string_view program) {
  std::string line(program);
  line += " " DV_VERSION " (build settings " DV_BUILD_FINGERPRINT ")";
  return line;
}

}  // namespace dv
