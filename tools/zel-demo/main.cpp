// zel-demo: loads the gralloc module through the platform loader, opens its
// allocator and framebuffer devices on the virtual screen and prints what the
// records report.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "platform/gralloc_records.h"
#include "platform/hardware_module.h"

namespace {

// The build puts module files in lib/hw beside bin/; use them unless the
// search path is set.
void default_module_path() {
  char exe[4096];
  ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (length <= 0) return;
  exe[length] = '\0';
  std::string dir(exe);
  dir = dir.substr(0, dir.rfind('/'));
  setenv("ZEL_HW_MODULE_PATH", (dir + "/../lib/hw").c_str(), 0);
}

int fail(const char* step, int status) {
  std::fprintf(stderr, "zel-demo: %s failed: %d\n", step, status);
  return 1;
}

}  // namespace

int main() {
  // The virtual framebuffer device answers for the screen unless told otherwise.
  setenv("ZEL_VFB_GEOMETRY", "1280x720x32", 0);
  default_module_path();
  const hw_module_t* common = nullptr;
  if (int status = hw_get_module(GRALLOC_HARDWARE_MODULE_ID, &common); status != 0)
    return fail("loading the module", status);
  std::printf("module \"%s\": %s by %s, api %u.%u\n", common->id, common->name, common->author,
              common->module_api_version, common->hal_api_version);

  hw_device_t* device = nullptr;
  if (int status = common->methods->open(common, GRALLOC_HARDWARE_GPU0, &device); status != 0)
    return fail("opening gpu0", status);
  auto* gpu = reinterpret_cast<alloc_device_t*>(device);
  std::printf("gpu0: version %u, alloc %s, free %s\n", gpu->common.version,
              gpu->alloc != nullptr ? "yes" : "no", gpu->free != nullptr ? "yes" : "no");
  gpu->common.close(&gpu->common);

  if (int status = common->methods->open(common, GRALLOC_HARDWARE_FB0, &device); status != 0)
    return fail("opening fb0", status);
  auto* fb = reinterpret_cast<framebuffer_device_t*>(device);
  std::printf("fb0: %ux%u stride %d format %d, %.0fx%.0f dpi, %.0f fps, swap interval %d..%d\n",
              fb->width, fb->height, fb->stride, fb->format, fb->xdpi, fb->ydpi, fb->fps,
              fb->minSwapInterval, fb->maxSwapInterval);
  fb->common.close(&fb->common);
  return 0;
}
