// The allocator device ("gpu0").
#include <cstring>

#include "module_log.h"
#include "operations.h"

extern "C" {

int ZelGrallocOpen(const hw_module_t* module, const char* id, hw_device_t** device) {
  ZEL_CALL_TRACE("ZelGrallocOpen", "(module %p, id \"%s\", grdevp %p)\n",
            static_cast<const void*>(module), id, static_cast<void*>(device));
  auto* grdev = static_cast<alloc_device_t*>(tq_malloc(sizeof(alloc_device_t)));
  if (grdev == nullptr) return -ENOMEM;
  std::memset(grdev, 0, sizeof *grdev);
  grdev->common.tag = HARDWARE_DEVICE_TAG;
  grdev->common.version = 1;
  grdev->common.module = const_cast<hw_module_t*>(module);
  grdev->common.close = ZelGrallocClose;
  grdev->alloc = ZelGrallocAlloc;
  grdev->free = ZelGrallocFree;
  *device = &grdev->common;
  ZEL_CALL_TRACE("ZelGrallocOpen", "(module %p, id \"%s\", grdevp %p): grdev %p\n",
            static_cast<const void*>(module), id, static_cast<void*>(device),
            static_cast<void*>(grdev));
  return 0;
}

int ZelGrallocClose(hw_device_t* device) {
  ZEL_CALL_TRACE("ZelGrallocClose", "(grdev %p)\n", static_cast<void*>(device));
  tq_free(device);
  return 0;
}

}
