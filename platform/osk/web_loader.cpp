// Finds and loads the web frontend's module (web_module.h). The module is taken by absolute path
// from places fixed when the program was built or installed, never by a bare name: dlopen would
// then search LD_LIBRARY_PATH, which whoever starts the program controls.
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "dv_version.h"
#include "platform/osk/web_module.h"

#ifndef DV_OSK_WEB_DIR
#define DV_OSK_WEB_DIR "../lib/dravik"
#endif

// A service of the simulated Keld, present only when the engine runs inside an agent.
namespace keld {
__attribute__((weak)) void AtProcessEnd(std::function<void()> hook);
}  // namespace keld

namespace osk {
namespace {

constexpr char kBuild[] = DV_VERSION " " DV_BUILD_FINGERPRINT;

// The directory of the running program, symbolic links resolved; empty if unknown.
std::string ProgramDir() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  path[n] = 0;
  return std::filesystem::path(path).parent_path().string();
}

// The main program's DT_RUNPATH (or DT_RPATH when it has none), as the linker wrote it.
int FindRunPath(struct dl_phdr_info* info, size_t, void* out) {
  const ElfW(Dyn)* dynamic = nullptr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type == PT_DYNAMIC)
      dynamic = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
  }
  if (dynamic == nullptr) return 1;
  uintptr_t strtab = 0;
  long runpath = -1, rpath = -1;
  for (const ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; ++d) {
    if (d->d_tag == DT_STRTAB) strtab = d->d_un.d_ptr;
    if (d->d_tag == DT_RUNPATH) runpath = static_cast<long>(d->d_un.d_val);
    if (d->d_tag == DT_RPATH) rpath = static_cast<long>(d->d_un.d_val);
  }
  // The loader relocates the string table's address in place on most targets, not on all.
  if (strtab != 0 && strtab < info->dlpi_addr) strtab += info->dlpi_addr;
  const long offset = runpath >= 0 ? runpath : rpath;
  if (strtab != 0 && offset >= 0)
    *static_cast<std::string*>(out) =
        reinterpret_cast<const char*>(strtab + static_cast<uintptr_t>(offset));
  return 1;  // the first object is the main program: stop there
}

// `entry` with $ORIGIN (or ${ORIGIN}) replaced by `origin`.
std::string ExpandOrigin(std::string entry, const std::string& origin) {
  for (const char* name : {"${ORIGIN}", "$ORIGIN"}) {
    for (size_t at = entry.find(name); at != std::string::npos; at = entry.find(name, at)) {
      entry.replace(at, std::strlen(name), origin);
      at += origin.size();
    }
  }
  return entry;
}

struct Loaded {
  std::mutex mutex;
  bool tried = false;
  const DvOskWebModule* module = nullptr;
  std::string error;
};

Loaded& TheModule() {
  static Loaded* loaded = new Loaded;  // used until _exit
  return *loaded;
}

// The module at `path`, checked; null with the reason in `why`.
const DvOskWebModule* Open(const std::string& path, std::string& why) {
  // Kept for the life of the process: its frontends and server threads run its code.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    why = reason ? reason : "dlopen failed";
    return nullptr;
  }
  using Entry = const DvOskWebModule* (*)();
  auto entry = reinterpret_cast<Entry>(dlsym(handle, "dv_osk_web_module"));
  const DvOskWebModule* module = entry ? entry() : nullptr;
  if (module == nullptr) {
    why = "no entry dv_osk_web_module";
  } else if (module->interface != kWebModuleInterface || module->build == nullptr ||
             std::strcmp(module->build, kBuild) != 0) {
    why = std::string("built for ") + (module->build ? module->build : "?") + ", not for " + kBuild;
    module = nullptr;
  }
  if (module == nullptr) {
    dlclose(handle);
    return nullptr;
  }
  if (keld::AtProcessEnd) module->use_process_end(keld::AtProcessEnd);
  return module;
}

}  // namespace

std::vector<std::string> WebModuleCandidates() {
  std::vector<std::string> candidates;
  const std::string origin = ProgramDir();
  std::string runpath;
  dl_iterate_phdr(FindRunPath, &runpath);
  for (size_t start = 0; start <= runpath.size() && !runpath.empty();) {
    size_t end = runpath.find(':', start);
    if (end == std::string::npos) end = runpath.size();
    const std::string dir = ExpandOrigin(runpath.substr(start, end - start), origin);
    // A relative entry would be taken from the current directory.
    if (!dir.empty() && dir[0] == '/')
      candidates.push_back((std::filesystem::path(dir) / kWebModuleName).lexically_normal());
    start = end + 1;
  }
  if (!origin.empty()) {
    candidates.push_back(
        (std::filesystem::path(origin) / DV_OSK_WEB_DIR / kWebModuleName).lexically_normal());
  }
  return candidates;
}

const DvOskWebModule* WebModule(std::string& error) {
  Loaded& loaded = TheModule();
  std::lock_guard lock(loaded.mutex);
  if (!loaded.tried) {
    loaded.tried = true;
    // The first place that holds a file decides (a module there that fails is reported);
    // with none, the first place looked at is named.
    std::string missing;
    for (const std::string& candidate : WebModuleCandidates()) {
      if (access(candidate.c_str(), F_OK) != 0) {
        if (missing.empty()) missing = candidate;
        continue;
      }
      std::string why;
      loaded.module = Open(candidate, why);
      if (!loaded.module) loaded.error = "cannot load " + candidate + ": " + why;
      break;
    }
    if (!loaded.module && loaded.error.empty()) {
      loaded.error = missing.empty() ? "the program's own directory is unknown"
                                     : "cannot load " + missing + ": " + std::strerror(ENOENT);
    }
    if (!loaded.module) loaded.error = "web frontend not available: " + loaded.error;
  }
  if (!loaded.module) error = loaded.error;
  return loaded.module;
}

std::unique_ptr<Frontend> MakeLoadedWebFrontend(const WebSettings& settings, std::string& error) {
  const DvOskWebModule* module = WebModule(error);
  if (!module) return nullptr;
  return std::unique_ptr<Frontend>(module->make_frontend(&settings, &error));
}

void StopLoadedWebServer() {
  Loaded& loaded = TheModule();
  const DvOskWebModule* module;
  {
    std::lock_guard lock(loaded.mutex);
    module = loaded.module;  // never load the module just to stop it
  }
  if (module) module->stop_server();
}

}  // namespace osk
