// The exported module record, its methods table, the open dispatch and
// perform.
#include <cstring>

#include "module_log.h"
#include "operations.h"

extern "C" {

hw_module_methods_t zel_module_methods = {ZelOpen};

// Writable, not const: the loader stores the module file's handle in `dso`.
gralloc_module_t HMI = {
    /*common=*/{
        /*tag=*/HARDWARE_MODULE_TAG,
        /*module_api_version=*/1,
        /*hal_api_version=*/0,
        /*id=*/GRALLOC_HARDWARE_MODULE_ID,
        /*name=*/"Graphics Memory Allocator Module",
        /*author=*/"Corvane Inc.",
        /*methods=*/&zel_module_methods,
        /*dso=*/nullptr,
        /*reserved=*/{},
    },
    /*registerBuffer=*/ZelGrallocRegisterBuffer,
    /*unregisterBuffer=*/ZelGrallocUnregisterBuffer,
    /*lock=*/ZelGrallocLock,
    /*unlock=*/ZelGrallocUnlock,
    /*perform=*/ZelGrallocPerform,
    /*lock_ycbcr=*/nullptr,
    /*lockAsync=*/nullptr,
    /*unlockAsync=*/nullptr,
    /*lockAsync_ycbcr=*/nullptr,
    /*reserved_proc=*/{},
};

int ZelOpen(const hw_module_t* module, const char* id, hw_device_t** device) {
  if (id != nullptr && std::strcmp(id, GRALLOC_HARDWARE_GPU0) == 0)
    return ZelGrallocOpen(module, id, device);
  if (id != nullptr && std::strcmp(id, GRALLOC_HARDWARE_FB0) == 0)
    return ZelFramebufferOpen(module, id, device);
  return -EINVAL;
}

int ZelGrallocPerform(const gralloc_module_t* module, int operation, ...) {
  ZEL_CALL_TRACE("ZelGrallocPerform", "(module %p, operation %d)\n", static_cast<const void*>(module),
            operation);
  return 0;
}

}
