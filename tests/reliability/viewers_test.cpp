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
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "host_process.h"
#include "raw_client.h"
#include "run_as_user.h"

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
  // The host's log lines reach its stderr through a writer thread.
  EXPECT_TRUE(eventually([&] {
    return host.log().find("VNC viewer from 127.0.0.1 refused: 2 viewers watch already "
                           "(--vnc-max-viewers)") != std::string::npos;
  })) << host.log();
  EXPECT_TRUE(host_serves(host));
  first.reset();
  EXPECT_TRUE(eventually([&] { return Viewer(port).watching(); })) << "a viewer that left makes room";
}

// Whether a connection to the VNC port is let in: the server speaks first,
// with its protocol version.
bool let_in(uint16_t port) {
  const int fd = connect_to(port);
  if (fd < 0) return false;
  pollfd readable{fd, POLLIN, 0};
  char version[12] = {};
  const bool spoke = poll(&readable, 1, 1000) == 1 && recv(fd, version, sizeof version, MSG_WAITALL) == 12;
  close(fd);
  return spoke && std::memcmp(version, "RFB ", 4) == 0;
}

// 3: wrong passwords could be tried about nine times a second, forever.
TEST(Viewers, WrongPasswordsSlowTheirAddressDownMoreWithEachOne) {
  const uint16_t port = free_loopback_port();
  HostProcess host({"--display", "64x48", "--vnc", std::to_string(port), "--vnc-password-file",
                    "{dir}/password"});
  {
    std::FILE* file = std::fopen((host.directory() + "/password").c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("right-one\n", file);
    std::fclose(file);
  }
  ASSERT_TRUE(host.start()) << host.log();
  using Clock = std::chrono::steady_clock;
  const auto since = [](Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  const Clock::time_point first = Clock::now();
  EXPECT_FALSE(Viewer(port, "wrong").watching());
  // For a while nothing from that address is let in, not even the right
  // password; raw connections by the dozen get nowhere either.
  EXPECT_FALSE(Viewer(port, "right-one").watching()) << "the right password right after a wrong one";
  int let_in_count = 0;
  for (int i = 0; i < 40 && since(first) < 0.8; ++i) let_in_count += let_in(port);
  EXPECT_EQ(let_in_count, 0) << "connections let in while the address was held back";
  // A second wrong password once the first wait is over holds it back longer.
  while (since(first) < 1.2) usleep(10000);
  EXPECT_FALSE(Viewer(port, "wrong again").watching());
  const Clock::time_point second = Clock::now();
  while (since(second) < 1.3) usleep(10000);
  EXPECT_FALSE(let_in(port)) << "the second wait was no longer than the first";
  EXPECT_TRUE(eventually([&] { return Viewer(port, "right-one").watching(); }, 5.0))
      << "the right password once the wait is over\n" << host.log();
  const std::string log = host.log();
  size_t lines = 0;
  for (size_t at = log.find("wrong VNC password"); at != std::string::npos;
       at = log.find("wrong VNC password", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << "one line for the burst\n" << log;
}

// A host whose VNC display asks for the password "right-one".
std::unique_ptr<HostProcess> host_with_password(uint16_t port) {
  auto host = std::make_unique<HostProcess>(std::vector<std::string>{
      "--display", "64x48", "--vnc", std::to_string(port), "--vnc-password-file", "{dir}/password"});
  std::ofstream(host->directory() + "/password") << "right-one\n";
  return host;
}

// 4: every local viewer comes from 127.0.0.1, so a back-off by address let
// any local user keep the owner's own viewer out with a wrong guess a minute.
TEST(Viewers, AnotherLocalUsersWrongPasswordsLeaveTheOwnersViewerIn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to guess as another user";
  constexpr uid_t kGuesser = 65534;
  const uint16_t port = free_loopback_port();
  const auto host = host_with_password(port);
  ASSERT_TRUE(host->start()) << host->log();
  const pid_t guesser = run_as_user(kGuesser, [&] { return Viewer(port, "wrong").watching() ? 1 : 0; });
  int status = 0;
  ASSERT_EQ(waitpid(guesser, &status, 0), guesser);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the wrong password was let in";
  ASSERT_TRUE(eventually([&] {
    return host->log().find("wrong VNC password from 127.0.0.1") != std::string::npos;
  })) << host->log();
  EXPECT_TRUE(Viewer(port, "right-one").watching()) << "another user's wrong guess kept the owner out";
  EXPECT_NE(host->log().find("wrong VNC password from 127.0.0.1 (uid 65534)"), std::string::npos)
      << host->log();
}

// The VNC handshake by hand up to the password's challenge; the socket, or
// -1 when the host closed it unheard before that.
int connect_to_challenge(uint16_t port) {
  const int fd = connect_to(port);
  char version[12];
  uint8_t count = 0;
  uint8_t types[255];
  uint8_t challenge[16];
  const auto read_all = [&](void* into, size_t length) {
    pollfd readable{fd, POLLIN, 0};
    return poll(&readable, 1, 2000) == 1 && recv(fd, into, length, MSG_WAITALL) == ssize_t(length);
  };
  const uint8_t vnc_authentication = 2;
  if (fd >= 0 && read_all(version, sizeof version) && send(fd, "RFB 003.008\n", 12, MSG_NOSIGNAL) == 12 &&
      read_all(&count, 1) && count != 0 && read_all(types, count) &&
      send(fd, &vnc_authentication, 1, MSG_NOSIGNAL) == 1 && read_all(challenge, sizeof challenge))
    return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// 5: the back-off waited between the guesses of one viewer at a time, so 8
// viewers that came together made 8 guesses after the same wait.
TEST(Viewers, ViewersThatComeTogetherGuessOneAtATime) {
  const uint16_t port = free_loopback_port();
  const auto host = host_with_password(port);
  ASSERT_TRUE(host->start()) << host->log();
  // One holds its challenge unanswered: the others of its user meanwhile
  // are closed unheard, and guess nothing.
  const int first = connect_to_challenge(port);
  ASSERT_GE(first, 0) << host->log();
  int let_in_count = 0;
  for (int i = 0; i < 7; ++i) let_in_count += let_in(port);
  EXPECT_EQ(let_in_count, 0) << "viewers let in to guess beside one that is guessing";
  // Once it has gone without a guess, the next may try.
  close(first);
  EXPECT_TRUE(eventually([&] { return Viewer(port, "right-one").watching(); })) << host->log();
}

}  // namespace
}  // namespace zel::test
