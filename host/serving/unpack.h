// Copying a staged rectangle's packed rows into a host buffer.
#ifndef ZEL_HOST_UNPACK_H
#define ZEL_HOST_UNPACK_H

#include <cstddef>
#include <cstdint>

namespace zel::host {

// `rows` rows of `row_bytes` each, packed at `source`, to rows `stride`
// bytes apart at `target`.
void unpack_rows(uint8_t* target, size_t stride, const uint8_t* source, size_t row_bytes,
                 size_t rows);

}  // namespace zel::host

#endif
