// The module's use of the process's buffer registry (gZelBufferMap), under
// one lock of the module's own, so that alloc, free and lock on any number
// of threads see it consistent. A plain mutex: every hold is a few dozen
// instructions, and lock looks entries up on each call.
#ifndef ZEL_BUFFER_REGISTRY_H
#define ZEL_BUFFER_REGISTRY_H

#include "client_buffer.h"

// Enters the handle with the value 0; an existing entry stays as it is.
void registry_add(const ZelClientBuffer* buffer);
// Removes the handle's entry; false when there was none.
bool registry_remove(const ZelClientBuffer* buffer);
// Whether the handle is this process's own allocation.
bool registry_holds(const ZelClientBuffer* buffer);

#endif
