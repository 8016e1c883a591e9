// Answers that come late: while another process of the host's user holds
// the kernel's count of descriptors in flight for that user, the host
// cannot send a map answer (it carries a memory file) and keeps it in the
// connection's outbox; the guest's call runs past its deadline. That call
// fails; the guest must keep its connection and with it its buffers.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "guest_fixture.h"
#include "run_as_user.h"

namespace zel::test {
namespace {

// Small enough that one process can put more descriptors in flight than
// the host may: the kernel counts a user's descriptors in flight against
// the sender's descriptor limit.
constexpr rlim_t kDescriptorLimit = 512;

struct Phases {
  std::atomic<int> guest_ready{0};     // 1: drawn once; 2: drawn under the load; 3: done
  std::atomic<int> load{0};            // 1: descriptors in flight exhausted; -1: could not
  std::atomic<bool> load_gone{false};
  std::atomic<int> result{-1};         // the guest's verdict, see the test
};

class LateAnswers : public GuestFixture {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the host and its guests as a user of their own";
    GuestFixture::SetUp();
    uid_ = 300000 + static_cast<uid_t>(getpid() % 100000) + 7;
    char pattern[] = "/tmp/zel-late-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
    ASSERT_EQ(chown(directory_.c_str(), uid_, uid_), 0);
    socket_ = directory_ + "/host.sock";
    log_ = directory_ + "/host.log";
  }
  void TearDown() override {
    if (host_pid_ > 0) {
      kill(host_pid_, SIGTERM);
      wait_for(host_pid_);
    }
    if (!directory_.empty()) {
      unlink(socket_.c_str());
      unlink(log_.c_str());
      rmdir(directory_.c_str());
    }
    GuestFixture::TearDown();
  }

  static void limit_descriptors() {
    const rlimit limit{kDescriptorLimit, kDescriptorLimit};
    setrlimit(RLIMIT_NOFILE, &limit);
  }

  void start_host() {
    host_pid_ = run_as_user(uid_, [&] {
      limit_descriptors();
      const int log = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      dup2(log, STDERR_FILENO);
      execl(ZEL_HOST_PATH, ZEL_HOST_PATH, "--socket", socket_.c_str(), "--inspect",
            static_cast<char*>(nullptr));
      return 121;
    });
  }

  std::string host_log() const {
    std::ifstream file(log_);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  uid_t uid_ = 0;
  std::string directory_, socket_, log_;
  pid_t host_pid_ = -1;
};

TEST_F(LateAnswers, AMapAnswerHeldUpByDescriptorsInFlightCostsTheGuestNoBuffer) {
  start_host();
  ASSERT_TRUE(eventually([&] { return host_log().find("listening on") != std::string::npos; }))
      << host_log();
  SharedBlock<Phases> phases;
  const auto wait_until = [](auto done) {
    for (int i = 0; i < 4000 && !done(); ++i) usleep(5000);
    return done();
  };
  // 0: every buffer kept its pixels; 2: no buffers; 3: the first draw was
  // not seen; 4: the load never came; 5: a buffer lost its pixels.
  const pid_t guest = run_as_user(uid_, [&] {
    setenv("ZEL_HOST_SOCKET", socket_.c_str(), 1);
    setenv("ZEL_HOST_TIMEOUT_MS", "300", 1);
    ZelClientBuffer* drawn = allocate(32, 32, HAL_PIXEL_FORMAT_RGBA_8888);
    ZelClientBuffer* fresh = allocate(32, 32, HAL_PIXEL_FORMAT_RGBA_8888);
    if (drawn == nullptr || fresh == nullptr) return 2;
    draw(module_, drawn, {0, 0, 32, 32}, 1);
    phases->guest_ready = 1;
    if (!wait_until([&] { return phases->load.load() != 0; }) || phases->load < 0) return 4;
    // Its first upload asks for the memory file: the answer cannot come.
    draw(module_, fresh, {0, 0, 32, 32}, 2);
    phases->guest_ready = 2;
    if (!wait_until([&] { return phases->load_gone.load(); })) return 4;
    draw(module_, fresh, {0, 0, 32, 32}, 3);
    draw(module_, drawn, {0, 0, 32, 32}, 4);
    RawClient reader;
    if (!reader.open(socket_)) return 3;
    const bool kept = reader.read_back(drawn->hostId) == with_rect_uploaded(drawn, {0, 0, 32, 32}) &&
                      reader.read_back(fresh->hostId) == with_rect_uploaded(fresh, {0, 0, 32, 32});
    phases->guest_ready = 3;
    release_all();
    return kept ? 0 : 5;
  });
  ASSERT_TRUE(wait_until([&] { return phases->guest_ready.load() == 1; }));
  // Another process of the user puts descriptors in flight, more than the
  // host's limit, and never reads them.
  const pid_t load = run_as_user(uid_, [&] {
    limit_descriptors();
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) return 2;
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    std::vector<int> copies(250, null);
    size_t in_flight = 0;
    for (int message = 0; message < 16 && in_flight <= kDescriptorLimit; ++message) {
      const char byte = 0;
      iovec part{const_cast<char*>(&byte), 1};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 250)];
      msghdr sent{};
      sent.msg_iov = &part;
      sent.msg_iovlen = 1;
      sent.msg_control = control;
      sent.msg_controllen = sizeof control;
      cmsghdr* rights = CMSG_FIRSTHDR(&sent);
      rights->cmsg_level = SOL_SOCKET;
      rights->cmsg_type = SCM_RIGHTS;
      rights->cmsg_len = CMSG_LEN(sizeof(int) * copies.size());
      std::memcpy(CMSG_DATA(rights), copies.data(), sizeof(int) * copies.size());
      if (sendmsg(pair[0], &sent, MSG_DONTWAIT) != 1) break;
      in_flight += copies.size();
    }
    phases->load = in_flight > kDescriptorLimit ? 1 : -1;
    for (int i = 0; i < 4000 && phases->guest_ready < 2; ++i) usleep(5000);
    return 0;
  });
  EXPECT_EQ(wait_for(load), 0);
  ASSERT_EQ(phases->load.load(), 1) << "could not put more descriptors in flight than the host may";
  phases->load_gone = true;
  EXPECT_EQ(wait_for(guest), 0) << "2: no buffers; 3: no reader; 4: no load; 5: a buffer lost its "
                                   "pixels (its connection was dropped)\n"
                                << host_log();
  EXPECT_EQ(host_log().find("of its buffers released"), std::string::npos) << host_log();
}

}  // namespace
}  // namespace zel::test
