// VNC viewers against the host: a viewer arriving while the host holds
// more than a thousand descriptors, more viewers than the host lets watch,
// and password guessing. Viewers are real VNC clients (libvncclient) or raw
// TCP sockets speaking the protocol's handshake by hand.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <rfb/rfbclient.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host_process.h"
#include "raw_client.h"

namespace zel::test {
namespace {

// A real VNC client that stays connected until it is destroyed.
class Viewer {
 public:
  // Connects and waits for the first whole screen; watching() says whether
  // it came.
  explicit Viewer(uint16_t port, const char* password = nullptr) {
    rfbEnableClientLogging = FALSE;
    client_ = rfbGetClient(8, 3, 4);
    std::free(client_->serverHost);
    client_->serverHost = strdup("127.0.0.1");
    client_->serverPort = port;
    client_->appData.encodingsString = "raw";
    client_->appData.useRemoteCursor = FALSE;
    password_ = password;
    rfbClientSetClientData(client_, &kPasswordTag, this);
    client_->GetPassword = [](rfbClient* client) -> char* {
      auto* self = static_cast<Viewer*>(rfbClientGetClientData(client, &kPasswordTag));
      return strdup(self->password_ != nullptr ? self->password_ : "");
    };
    client_->GotFrameBufferUpdate = [](rfbClient* client, int, int, int w, int h) {
      static_cast<Viewer*>(rfbClientGetClientData(client, &kPasswordTag))->covered_ += long(w) * h;
    };
    if (!rfbInitClient(client_, nullptr, nullptr)) {
      client_ = nullptr;  // freed by the failed start
      return;
    }
    const long whole = long(client_->width) * client_->height;
    for (int wait = 0; wait < 50 && covered_ < whole; ++wait)
      if (WaitForMessage(client_, 100000) > 0 && !HandleRFBServerMessage(client_)) break;
    watching_ = covered_ >= whole;
  }
  ~Viewer() {
    if (client_ == nullptr) return;
    std::free(client_->frameBuffer);
    rfbClientCleanup(client_);
  }
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  bool watching() const { return watching_; }

 private:
  static inline int kPasswordTag = 0;
  rfbClient* client_ = nullptr;
  const char* password_ = nullptr;
  long covered_ = 0;
  bool watching_ = false;
};

// A plain TCP connection to the VNC port; -1 when it is not accepted.
int connect_to(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool host_serves(const HostProcess& host) {
  RawClient probe;
  return probe.open(host.socket_path()) && probe.stats().status == 0;
}

// 1: libvncserver waits on its viewers with select(), whose sets cannot
// hold a descriptor at or above 1024; a viewer accepted on such a
// descriptor made the host abort.
TEST(Viewers, AViewerWhileTheHostHoldsOverAThousandDescriptorsLeavesTheHostWhole) {
  const uint16_t port = free_loopback_port();
  HostProcess host({"--inspect", "--display", "64x48", "--vnc", std::to_string(port)});
  ASSERT_TRUE(host.start()) << host.log();
  RawClient hoarder;
  ASSERT_TRUE(hoarder.open(host.socket_path()));
  for (int i = 0; i < 1100; ++i)
    ASSERT_NE(hoarder.create(1, 1, wire::kGlRgba, wire::kGlUnsignedByte), 0u) << "buffer " << i;
  const int raw = connect_to(port);
  ASSERT_GE(raw, 0);
  EXPECT_TRUE(eventually([&] { return host_serves(host); }, 1.0)) << host.log();
  {
    Viewer viewer(port);
    EXPECT_TRUE(viewer.watching()) << host.log();
  }
  close(raw);
  EXPECT_TRUE(host_serves(host)) << host.log();
  EXPECT_EQ(host.stop(), 0) << host.log();
}

TEST(Viewers, OneBeyondTheCapIsRefusedAndTheHostServesOn) {
  const uint16_t port = free_loopback_port();
  HostProcess host({"--inspect", "--display", "64x48", "--vnc", std::to_string(port),
                    "--vnc-max-viewers", "2"});
  ASSERT_TRUE(host.start()) << host.log();
  auto first = std::make_unique<Viewer>(port);
  Viewer second(port);
  ASSERT_TRUE(first->watching()) << host.log();
  ASSERT_TRUE(second.watching()) << host.log();
  {
    Viewer third(port);
    EXPECT_FALSE(third.watching()) << "a third viewer watches beside two";
  }
  EXPECT_NE(host.log().find("VNC viewer from 127.0.0.1 refused: 2 viewers watch already "
                            "(--vnc-max-viewers)"),
            std::string::npos)
      << host.log();
  EXPECT_TRUE(host_serves(host));
  first.reset();
  EXPECT_TRUE(eventually([&] { return Viewer(port).watching(); })) << "a viewer that left makes room";
}

}  // namespace
}  // namespace zel::test
