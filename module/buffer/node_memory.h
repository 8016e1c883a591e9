// The module's own operator new and delete, which the export list keeps
// inside the module. Only the buffer registry's nodes come from them
// (registry.cpp), one insertion at a time under the registry's lock.
//
// A device builds the module without exceptions, where running out of memory
// in the standard operator new could only end the caller's process. This one
// cannot fail: when the heap has nothing it lends a spare block of its own and
// notes the shortage, and the registry takes its entry out again at once, so
// that the spare comes back, and reports a status.
#ifndef ZEL_BUFFER_NODE_MEMORY_H
#define ZEL_BUFFER_NODE_MEMORY_H

// Whether operator new lent its spare since the last call; clears the note.
// Under the registry's lock.
bool node_memory_ran_out() noexcept;

#endif
