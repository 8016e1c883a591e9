// The host calls the module makes: a thin shell over the host link.
#include "host_calls.h"
#include "host_link.h"
#include "export.h"

extern "C" ZEL_EXPORT uint64_t ctlCreateBuffer(int32_t width, int32_t height, uint32_t glFormat,
                                               uint32_t glType) {
  return zel::host_create_buffer(width, height, glFormat, glType);
}
extern "C" ZEL_EXPORT int32_t ctlDestroyBuffer(uint64_t id) { return zel::host_destroy_buffer(id); }
extern "C" ZEL_EXPORT int32_t ctlRegisterBuffer(uint64_t id) {
  return zel::host_register_buffer(id);
}
extern "C" ZEL_EXPORT int32_t ctlUnregisterBuffer(uint64_t id) {
  return zel::host_unregister_buffer(id);
}
extern "C" ZEL_EXPORT int32_t ctlUpdateBuffer(uint64_t id, int32_t left, int32_t top, int32_t width,
                                              int32_t height, uint32_t glFormat, uint32_t glType,
                                              const void* pixels) {
  return zel::host_update_buffer(id, left, top, width, height, glFormat, glType, pixels);
}
extern "C" ZEL_EXPORT int32_t ctlPostFramebuffer(void) { return zel::host_post_frame(); }
