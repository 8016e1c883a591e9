// Hardware-module records and loader, in the 32-bit layout the guest's
// graphics stack reads directly. This project's own: nothing packages the
// platform's loader or its records for this machine.
#ifndef ANDROID_INCLUDE_HARDWARE_HARDWARE_H
#define ANDROID_INCLUDE_HARDWARE_HARDWARE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Four characters, most significant byte first.
#define MAKE_TAG_CONSTANT(a, b, c, d) \
  (((uint32_t)(a) << 24) | ((uint32_t)(b) << 16) | ((uint32_t)(c) << 8) | (uint32_t)(d))
#define HARDWARE_MODULE_TAG MAKE_TAG_CONSTANT('H', 'W', 'M', 'T')
#define HARDWARE_DEVICE_TAG MAKE_TAG_CONSTANT('H', 'W', 'D', 'T')

// Versions of module records and devices: major and minor numbers, and for
// a device the header version that its interface was built against.
#define HARDWARE_MAKE_API_VERSION(maj, min) ((((maj) & 0xff) << 8) | ((min) & 0xff))
#define HARDWARE_MAKE_API_VERSION_2(maj, min, hdr) \
  ((((maj) & 0xff) << 24) | (((min) & 0xff) << 16) | ((hdr) & 0xffff))
#define HARDWARE_MODULE_API_VERSION(maj, min) HARDWARE_MAKE_API_VERSION(maj, min)
#define HARDWARE_DEVICE_API_VERSION(maj, min) HARDWARE_MAKE_API_VERSION(maj, min)
#define HARDWARE_DEVICE_API_VERSION_2(maj, min, hdr) HARDWARE_MAKE_API_VERSION_2(maj, min, hdr)
#define HARDWARE_HAL_API_VERSION HARDWARE_MAKE_API_VERSION(1, 0)

// The symbol every module file exports its record under.
#define HAL_MODULE_INFO_SYM HMI
#define HAL_MODULE_INFO_SYM_AS_STR "HMI"

struct hw_module_t;
struct hw_device_t;

typedef struct hw_module_methods_t {
  int (*open)(const struct hw_module_t* module, const char* id, struct hw_device_t** device);
} hw_module_methods_t;

typedef struct hw_module_t {
  uint32_t tag;
  uint16_t module_api_version;
  uint16_t hal_api_version;
  const char* id;
  const char* name;
  const char* author;
  hw_module_methods_t* methods;
  void* dso;  // the loader's: the handle of the opened module file
  uint32_t reserved[32 - 7];
} hw_module_t;

typedef struct hw_device_t {
  uint32_t tag;
  uint32_t version;
  struct hw_module_t* module;
  uint32_t reserved[12];
  int (*close)(struct hw_device_t* device);
} hw_device_t;

// Finds the module file for `id` on the module search path, opens it, checks
// its record and stores the record in *module. Returns 0, or a negative errno
// value (-ENOENT when no file is found, -EINVAL for a bad record).
//
// Search path: the setting ZEL_HW_MODULE_PATH (directories separated by ':'),
// default "/system/lib/hw:/vendor/lib/hw". In each directory the files
// "<id>.<variant>.so" are tried for each variant of ZEL_HW_MODULE_VARIANTS
// (separated by ':'), default "cvn:default".
int hw_get_module(const char* id, const struct hw_module_t** module);

// This loader's own addition, for tools that name a file: as hw_get_module,
// for one module file; `id` must match its record.
int hw_get_module_by_path(const char* path, const char* id, const struct hw_module_t** module);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(void*) == 4, "hardware-module records have their 32-bit layout only on i686");
static_assert(sizeof(hw_module_t) == 128, "hw_module_t layout");
static_assert(offsetof(hw_module_t, methods) == 20 && offsetof(hw_module_t, dso) == 24 &&
                  offsetof(hw_module_t, reserved) == 28,
              "hw_module_t layout");
static_assert(sizeof(hw_device_t) == 64 && offsetof(hw_device_t, close) == 60, "hw_device_t layout");
#endif

#endif
