// The buffer registry: one per process, defined by libzel.so and used by the
// module directly. A std::map with unique keys, from the address of a buffer
// handle (a 32-bit unsigned number) to a 32-bit value that the module never
// reads.
//
// The map carries no lock of its own: the module serialises its insertions,
// erasures and lookups with its own lock (module/buffer/registry.h), and nothing
// else in the process changes the map.
#ifndef ZEL_TRANSPORT_BUFFER_MAP_H
#define ZEL_TRANSPORT_BUFFER_MAP_H

#include <cstdint>
#include <map>

using ZelBufferMap = std::map<std::uint32_t, std::uint32_t>;

// Defined by libzel.so; under -fvisibility=hidden a declaration keeps default
// visibility, so users need nothing more than this header.
extern ZelBufferMap gZelBufferMap;

#endif
