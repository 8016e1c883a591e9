// Sending and receiving one message on a sequenced-packet socket, with
// descriptors attached: how the host hands a buffer's memory file to a guest
// (and how tests speak as guests). What a side does with descriptors it did
// not ask for is its own rule; these only carry them.
#ifndef ZEL_PROTOCOL_MESSAGE_IO_H
#define ZEL_PROTOCOL_MESSAGE_IO_H

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "result.h"
#include "unique_fd.h"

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

// The most descriptors one message can bring (the kernel's SCM_MAX_FD): all
// of them are taken, since the ones a receive leaves out the kernel closes
// in the receiving thread, which a descriptor set to linger makes wait.
inline constexpr size_t kMaxReceivedDescriptors = 253;

// What one receive brought: the message's length, the descriptors that came
// with it (closed with the Delivery unless taken), and whether the message
// or its descriptors did not fit.
struct Delivery {
  size_t length = 0;
  std::vector<UniqueFd> descriptors;
  bool truncated = false;
};

// What a received message's control data and flags say: its descriptors and
// whether anything was cut off (for recvmsg's and recvmmsg's messages alike).
inline void take_descriptors(msghdr& message, Delivery& delivery) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      delivery.descriptors.emplace_back(fd);
    }
  }
  delivery.truncated = (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
}

// recvmsg of one message into `bytes` (close-on-exec descriptors); the
// negated errno when it fails.
inline Result<Delivery> receive_message(int socket, void* bytes, size_t capacity, int flags) {
  iovec part{bytes, capacity};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxReceivedDescriptors)];
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t got = recvmsg(socket, &message, flags | MSG_CMSG_CLOEXEC);
  if (got < 0) return Failure{-errno};
  Delivery delivery;
  delivery.length = static_cast<size_t>(got);
  take_descriptors(message, delivery);
  return delivery;
}

}  // namespace zel::wire

#endif
