// Sending one message on a sequenced-packet socket, with at most one
// descriptor attached: how the host hands a buffer's memory file to a guest
// (and how tests speak as guests).
#ifndef ZEL_PROTOCOL_MESSAGE_IO_H
#define ZEL_PROTOCOL_MESSAGE_IO_H

#include <sys/socket.h>

#include <cstring>

namespace zel::wire {

// sendmsg of `length` bytes with `fd` attached (none when fd < 0); returns
// what sendmsg returns.
inline ssize_t send_message(int socket, const void* bytes, size_t length, int fd, int flags) {
  iovec part{const_cast<void*>(bytes), length};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  if (fd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  return sendmsg(socket, &message, flags);
}

}  // namespace zel::wire

#endif
