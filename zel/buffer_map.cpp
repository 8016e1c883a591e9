#include "buffer_map.h"

#include <new>

#include "export.h"

// The registry outlives every caller: it is built in place before anything in
// the process can use it and never destroyed, so that a free or unregister
// from an atexit handler or a static destructor, which may run after this
// library's destructors, still finds it. The storage carries the registry's
// symbol; buffer_map.h declares it as the map itself.
alignas(ZelBufferMap) unsigned char zel_buffer_map_storage[sizeof(ZelBufferMap)] __asm__(
    "gZelBufferMap") ZEL_EXPORT;

namespace {
__attribute__((constructor(101))) void build_buffer_map() { new (zel_buffer_map_storage) ZelBufferMap(); }
}  // namespace
