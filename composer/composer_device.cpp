// The module record (id "hwcomposer") and its one device ("composer"): a
// version 1.3 hardware composer for the primary display, whose layers the
// host composes from the buffers this process holds there.
#include <hardware/hwcomposer.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "composer_calls.h"
#include "display_config.h"
#include "export.h"
#include "layer_list.h"
#include "module_log.h"
#include "vsync_source.h"

namespace zel::composer {
namespace {

struct ComposerDevice {
  hwc_composer_device_1_t device;  // first: the caller's pointer is this record's
  DisplayConfig display;
  VsyncSource vsync;
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;  // guards what follows
  const hwc_procs_t* procs = nullptr;
  bool vsync_enabled = false;
  bool blanked = false;
  int last_set_status = 0;  // a failing set is logged when its status changes
  uint64_t sets = 0;
};
static_assert(offsetof(ComposerDevice, device) == 0);

ComposerDevice* from(hwc_composer_device_1_t* device) {
  return reinterpret_cast<ComposerDevice*>(device);
}

class Locked {
 public:
  explicit Locked(ComposerDevice* composer) : mutex_(&composer->mutex) { pthread_mutex_lock(mutex_); }
  ~Locked() { pthread_mutex_unlock(mutex_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  pthread_mutex_t* mutex_;
};

void deliver_vsync(void* context, int64_t timestamp_ns) {
  auto* composer = static_cast<ComposerDevice*>(context);
  const hwc_procs_t* procs;
  {
    Locked locked(composer);
    procs = composer->procs;
  }
  if (procs != nullptr && procs->vsync != nullptr) procs->vsync(procs, HWC_DISPLAY_PRIMARY, timestamp_ns);
}

void update_vsync(ComposerDevice* composer) {
  composer->vsync.enable(composer->vsync_enabled && !composer->blanked);
}

int prepare(hwc_composer_device_1_t* device, size_t count, hwc_display_contents_1_t** displays) {
  if (device == nullptr || (count != 0 && displays == nullptr)) return -EINVAL;
  if (count == 0 || displays[HWC_DISPLAY_PRIMARY] == nullptr) return 0;
  hwc_display_contents_1_t& primary = *displays[HWC_DISPLAY_PRIMARY];
  ZEL_CALL_TRACE("ZelComposerPrepare", "(%zu layers, flags 0x%x)\n", primary.numHwLayers,
                 primary.flags);
  choose_compositions(primary, ZelHostComposeLimit());
  // Other displays are never announced; should a caller pass one anyway, it draws it.
  for (size_t d = 1; d < count; ++d)
    if (displays[d] != nullptr) choose_compositions(*displays[d], 0);
  return 0;
}

int set(hwc_composer_device_1_t* device, size_t count, hwc_display_contents_1_t** displays) {
  if (device == nullptr || (count != 0 && displays == nullptr)) return -EINVAL;
  for (size_t d = 1; d < count; ++d)
    if (displays[d] != nullptr) drop_fences(*displays[d]);
  if (count == 0 || displays[HWC_DISPLAY_PRIMARY] == nullptr) return 0;
  ComposerDevice* composer = from(device);
  hwc_display_contents_1_t& primary = *displays[HWC_DISPLAY_PRIMARY];
  bool blanked;
  {
    Locked locked(composer);
    blanked = composer->blanked;
  }
  if (blanked) {
    drop_fences(primary);
    return 0;
  }
  ZelComposeLayer layers[ZEL_MAX_COMPOSE_LAYERS];
  const uint32_t capacity = std::min<uint32_t>(ZelHostComposeLimit(), ZEL_MAX_COMPOSE_LAYERS);
  const int listed =
      capacity == 0 ? 0 : build_host_list(primary, layers, capacity, "ZelComposerSet");
  const int status = capacity == 0 ? post_target(primary, "ZelComposerSet")
                     : listed < 0  ? listed
                                   : ZelHostCompose(layers, uint32_t(listed));
  ZEL_CALL_TRACE("ZelComposerSet", "(%zu layers): %d sent, status %d\n", primary.numHwLayers,
                 listed, status);
  Locked locked(composer);
  ++composer->sets;
  if (status != 0 && status != composer->last_set_status) {
    if (listed < 0)
      ZEL_FAILURE_LINE("ZelComposerSet",
                       "the layers chosen for the host in prepare no longer make a list it takes: "
                       "%s\n",
                       std::strerror(-status));
    else
      ZEL_FAILURE_LINE("ZelComposerSet", "the host showed nothing of a list of %d layers: %s\n",
                       listed, std::strerror(-status));
  }
  composer->last_set_status = status;
  return status;
}

int event_control(hwc_composer_device_1_t* device, int display, int event, int enabled) {
  if (device == nullptr || display != HWC_DISPLAY_PRIMARY || event != HWC_EVENT_VSYNC ||
      (enabled != 0 && enabled != 1))
    return -EINVAL;
  ComposerDevice* composer = from(device);
  Locked locked(composer);
  composer->vsync_enabled = enabled != 0;
  update_vsync(composer);
  return 0;
}

int blank(hwc_composer_device_1_t* device, int display, int blank) {
  if (device == nullptr || display != HWC_DISPLAY_PRIMARY) return -EINVAL;
  ComposerDevice* composer = from(device);
  {
    Locked locked(composer);
    if (composer->blanked == (blank != 0)) return 0;
    composer->blanked = blank != 0;
    update_vsync(composer);
  }
  // A blanked screen shows nothing; the next set after unblanking fills it again.
  if (blank != 0) {
    const int status = ZelHostCompose(nullptr, 0);
    if (status != 0)
      ZEL_FAILURE_LINE("ZelComposerBlank", "the host did not clear the display: %s\n",
                       std::strerror(-status));
  }
  return 0;
}

int query(hwc_composer_device_1_t* device, int what, int* value) {
  if (device == nullptr || value == nullptr) return -EINVAL;
  switch (what) {
    case HWC_BACKGROUND_LAYER_SUPPORTED: *value = 0; return 0;
    case HWC_VSYNC_PERIOD: *value = static_cast<int>(from(device)->display.vsync_period_ns); return 0;
    case HWC_DISPLAY_TYPES_SUPPORTED: *value = HWC_DISPLAY_PRIMARY_BIT; return 0;
    default: return -EINVAL;
  }
}

void register_procs(hwc_composer_device_1_t* device, const hwc_procs_t* procs) {
  if (device == nullptr) return;
  ComposerDevice* composer = from(device);
  Locked locked(composer);
  composer->procs = procs;
}

void dump(hwc_composer_device_1_t* device, char* buffer, int length) {
  if (device == nullptr || buffer == nullptr || length <= 0) return;
  ComposerDevice* composer = from(device);
  Locked locked(composer);
  std::snprintf(buffer, size_t(length),
                "host composer: display %dx%d, vsync every %lld ns (%s)%s, %llu sets, host takes "
                "%u layers, last set status %d\n",
                composer->display.width, composer->display.height,
                static_cast<long long>(composer->display.vsync_period_ns),
                composer->vsync_enabled ? "on" : "off", composer->blanked ? ", blanked" : "",
                static_cast<unsigned long long>(composer->sets), ZelHostComposeLimit(),
                composer->last_set_status);
}

int get_display_configs(hwc_composer_device_1_t* device, int display, uint32_t* configs,
                        size_t* count) {
  if (device == nullptr || count == nullptr) return -EINVAL;
  if (display != HWC_DISPLAY_PRIMARY) return -EINVAL;  // not connected
  if (*count > 0 && configs != nullptr) configs[0] = 0;
  *count = 1;
  return 0;
}

int get_display_attributes(hwc_composer_device_1_t* device, int display, uint32_t config,
                           const uint32_t* attributes, int32_t* values) {
  if (device == nullptr || attributes == nullptr || values == nullptr ||
      display != HWC_DISPLAY_PRIMARY || config != 0)
    return -EINVAL;
  const DisplayConfig& shown = from(device)->display;
  for (size_t i = 0; attributes[i] != HWC_DISPLAY_NO_ATTRIBUTE; ++i) {
    switch (attributes[i]) {
      case HWC_DISPLAY_VSYNC_PERIOD: values[i] = static_cast<int32_t>(shown.vsync_period_ns); break;
      case HWC_DISPLAY_WIDTH: values[i] = shown.width; break;
      case HWC_DISPLAY_HEIGHT: values[i] = shown.height; break;
      case HWC_DISPLAY_DPI_X: values[i] = shown.dpi_x1000; break;
      case HWC_DISPLAY_DPI_Y: values[i] = shown.dpi_y1000; break;
      default: return -EINVAL;
    }
  }
  return 0;
}

int close_device(hw_device_t* device) {
  if (device == nullptr) return -EINVAL;
  ZEL_CALL_TRACE("ZelComposerClose", "(device %p)\n", static_cast<void*>(device));
  auto* composer = reinterpret_cast<ComposerDevice*>(device);
  // The vsync thread ends before anything it reads goes.
  composer->vsync.stop();
  delete composer;
  return 0;
}

int open_device(const hw_module_t* module, const char* id, hw_device_t** device) {
  if (module == nullptr || device == nullptr || id == nullptr ||
      std::strcmp(id, HWC_HARDWARE_COMPOSER) != 0)
    return -EINVAL;
  DisplayConfig display;
  int status = 0;
  if (!read_display_config("ZelComposerOpen", display, status)) return status;
  auto* composer = new (std::nothrow) ComposerDevice{};
  if (composer == nullptr) return -ENOMEM;
  composer->display = display;
  hwc_composer_device_1_t& record = composer->device;
  record.common.tag = HARDWARE_DEVICE_TAG;
  record.common.version = HWC_DEVICE_API_VERSION_1_3;
  record.common.module = const_cast<hw_module_t*>(module);
  record.common.close = close_device;
  record.prepare = prepare;
  record.set = set;
  record.eventControl = event_control;
  record.blank = blank;
  record.query = query;
  record.registerProcs = register_procs;
  record.dump = dump;
  record.getDisplayConfigs = get_display_configs;
  record.getDisplayAttributes = get_display_attributes;
  status = composer->vsync.start(display.vsync_period_ns, deliver_vsync, composer);
  if (status != 0) {
    ZEL_FAILURE_LINE("ZelComposerOpen", "cannot start the vsync thread: %s\n", std::strerror(-status));
    delete composer;
    return status;
  }
  *device = &record.common;
  ZEL_CALL_TRACE("ZelComposerOpen", "(module %p): device %p, display %dx%d\n",
                 static_cast<const void*>(module), static_cast<void*>(composer), display.width,
                 display.height);
  return 0;
}

hw_module_methods_t methods = {open_device};

}  // namespace
}  // namespace zel::composer

// Writable, not const: the loader stores the module file's handle in `dso`.
extern "C" {
ZEL_EXPORT extern hwc_module_t HMI;
hwc_module_t HMI = {
    /*common=*/{
        /*tag=*/HARDWARE_MODULE_TAG,
        /*module_api_version=*/HWC_MODULE_API_VERSION_0_1,
        /*hal_api_version=*/HARDWARE_HAL_API_VERSION,
        /*id=*/HWC_HARDWARE_MODULE_ID,
        /*name=*/"Host Hardware Composer Module",
        /*author=*/"Corvane Inc.",
        /*methods=*/&zel::composer::methods,
        /*dso=*/nullptr,
        /*reserved=*/{},
    },
};
}
