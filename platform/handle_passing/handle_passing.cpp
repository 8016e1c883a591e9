#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/handle_passing.h"

namespace {

constexpr size_t kHeaderBytes = sizeof(native_handle_t);

void close_all(const std::vector<int>& fds) {
  for (int fd : fds) close(fd);
}

// Reads exactly `length` bytes; descriptors that arrive with them are appended
// to `fds`. This stands in for the platform's own handle passing over a
// stream socket, so it keeps its own receive rather than the wire protocol's
// (one whole message per call) and depends on nothing outside the platform.
int receive_exactly(int socket, void* buffer, size_t length, std::vector<int>& fds) {
  auto* bytes = static_cast<char*>(buffer);
  while (length > 0) {
    iovec part{bytes, length};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * NATIVE_HANDLE_MAX_FDS)];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -errno;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      const auto* received = reinterpret_cast<const int*>(CMSG_DATA(c));
      for (size_t i = 0; i < count; ++i) fds.push_back(received[i]);
    }
    if ((message.msg_flags & MSG_CTRUNC) != 0) return -EBADMSG;
    if (got == 0) return -EPIPE;
    bytes += got;
    length -= static_cast<size_t>(got);
  }
  return 0;
}

}  // namespace

extern "C" int native_handle_send(int socket, const native_handle_t* handle) {
  if (handle == nullptr || handle->version != static_cast<int>(kHeaderBytes) ||
      handle->numFds < 0 || handle->numInts < 0 || handle->numFds > NATIVE_HANDLE_MAX_FDS ||
      handle->numInts > NATIVE_HANDLE_MAX_INTS)
    return -EINVAL;
  const size_t fd_bytes = sizeof(int) * handle->numFds;
  std::vector<char> control(handle->numFds > 0 ? CMSG_SPACE(fd_bytes) : 0);
  iovec parts[2] = {
      {const_cast<native_handle_t*>(handle), kHeaderBytes},
      {const_cast<int32_t*>(handle->data + handle->numFds), sizeof(int32_t) * handle->numInts}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  if (!control.empty()) {
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(fd_bytes);
    std::memcpy(CMSG_DATA(c), handle->data, fd_bytes);
  }
  const size_t total = kHeaderBytes + parts[1].iov_len;
  ssize_t sent;
  do {
    sent = sendmsg(socket, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return -errno;
  // A stream socket may take fewer bytes: the rest follows without descriptors.
  size_t done = static_cast<size_t>(sent);
  const auto* all = reinterpret_cast<const char*>(handle);
  std::vector<char> flat;
  if (done < total) {
    flat.assign(all, all + kHeaderBytes);
    const auto* ints = reinterpret_cast<const char*>(handle->data + handle->numFds);
    flat.insert(flat.end(), ints, ints + parts[1].iov_len);
  }
  while (done < total) {
    ssize_t more = send(socket, flat.data() + done, total - done, MSG_NOSIGNAL);
    if (more < 0 && errno == EINTR) continue;
    if (more < 0) return -errno;
    done += static_cast<size_t>(more);
  }
  return 0;
}

extern "C" int native_handle_receive(int socket, native_handle_t** handle) {
  if (handle == nullptr) return -EINVAL;
  native_handle_t header{};
  std::vector<int> fds;
  int status = receive_exactly(socket, &header, kHeaderBytes, fds);
  if (status == 0 && (header.version != static_cast<int>(kHeaderBytes) || header.numFds < 0 ||
                      header.numInts < 0 || header.numFds > NATIVE_HANDLE_MAX_FDS ||
                      header.numInts > NATIVE_HANDLE_MAX_INTS))
    status = -EBADMSG;
  native_handle_t* received = nullptr;
  if (status == 0) {
    received = native_handle_create(header.numFds, header.numInts);
    if (received == nullptr) status = -ENOMEM;
  }
  if (status == 0)
    status = receive_exactly(socket, received->data + header.numFds,
                             sizeof(int32_t) * header.numInts, fds);
  if (status == 0 && fds.size() != static_cast<size_t>(header.numFds)) status = -EBADMSG;
  if (status != 0) {
    close_all(fds);
    native_handle_delete(received);
    return status;
  }
  for (int i = 0; i < header.numFds; ++i) received->data[i] = fds[i];
  *handle = received;
  return 0;
}
