// The hardware-module loader: finds "<id>.<variant>.so" on the search path,
// opens it and hands out its "HMI" record after checking it.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <hardware/hardware.h>

namespace {

// Order is priority in both lists. They apply when the matching environment variable is unset or
// empty.
constexpr char kDefaultSearchPath[] = "/system/lib/hw:/vendor/lib/hw";
constexpr char kDefaultVariants[] = "cvn:default";

// Empty parts are dropped, so "a::b:" gives "a" and "b". The last part ends at the list's size,
// which moves start one past it and ends the loop.
std::vector<std::string> split(const char* setting, const char* fallback) {
  std::string list = (setting != nullptr && setting[0] != '\0') ? setting : fallback;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) parts.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// RTLD_NOW makes an unresolved symbol fail here rather than at a later call, and RTLD_LOCAL keeps
// one module's symbols from resolving another's. Each failed check falls through to the dlclose at
// the end, and *module is written only on success.
int open_module(const char* path, const char* id, const hw_module_t** module) {
  void* dso = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (dso == nullptr) {
    std::fprintf(stderr, "hw loader: cannot open %s: %s\n", path, dlerror());
    return -EINVAL;
  }
  auto* record = static_cast<hw_module_t*>(dlsym(dso, HAL_MODULE_INFO_SYM_AS_STR));
  if (record == nullptr) {
    std::fprintf(stderr, "hw loader: %s has no %s record\n", path, HAL_MODULE_INFO_SYM_AS_STR);
  } else if (record->tag != HARDWARE_MODULE_TAG) {
    std::fprintf(stderr, "hw loader: %s: bad module tag 0x%08x\n", path, record->tag);
  } else if (record->id == nullptr || std::strcmp(record->id, id) != 0) {
    std::fprintf(stderr, "hw loader: %s: module id is not \"%s\"\n", path, id);
  } else {
    // The record lies inside the library, so the library stays open on success; the handle is kept
    // in the record for whoever unloads it.
    record->dso = dso;
    *module = record;
    return 0;
  }
  dlclose(dso);
  return -EINVAL;
}

}  // namespace

// Skips the search path and variants, but the record passes the same checks.
extern "C" int hw_get_module_by_path(const char* path, const char* id,
                                     const hw_module_t** module) {
  if (path == nullptr || id == nullptr || module == nullptr) return -EINVAL;
  return open_module(path, id, module);
}

extern "C" int hw_get_module(const char* id, const hw_module_t** module) {
  if (id == nullptr || module == nullptr) return -EINVAL;
  std::string looked_in;
  // Directories are the outer loop, so each variant in the first directory is tried before the
  // second directory. With the defaults, "gralloc" is looked for as /system/lib/hw/gralloc.cvn.so,
  // then gralloc.default.so there, then both names in /vendor/lib/hw.
  for (const std::string& dir : split(std::getenv("ZEL_HW_MODULE_PATH"), kDefaultSearchPath)) {
    for (const std::string& variant :
         split(std::getenv("ZEL_HW_MODULE_VARIANTS"), kDefaultVariants)) {
      std::string path = dir + "/" + id + "." + variant + ".so";
      // The first readable file decides: if it fails to load or fails a check, its -EINVAL is
      // returned and no later candidate is tried.
      if (access(path.c_str(), R_OK) == 0) return open_module(path.c_str(), id, module);
      looked_in += (looked_in.empty() ? "" : ", ") + path;
    }
  }
  std::fprintf(stderr,
               "hw loader: no module file for \"%s\" on the search path (ZEL_HW_MODULE_PATH, "
               "ZEL_HW_MODULE_VARIANTS): none of %s\n",
               id, looked_in.c_str());
  return -ENOENT;
}
