// How the stores name the connection that holds or owns something: the
// serving side's count of connections, never reused; 0 is none.
#ifndef ZEL_HOST_CONNECTION_ID_H
#define ZEL_HOST_CONNECTION_ID_H

#include <cstdint>

namespace zel::host {

using ConnectionId = uint64_t;

}  // namespace zel::host

#endif
