// A process of the host's own user that is not a guest at all goes for the
// pixels through /proc: the host's memory files under /proc/<pid>/fd, its
// memory under /proc/<pid>/mem. Run as root, the host and the prying process
// both run as a user id of the test's own.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "host_process.h"
#include "raw_client.h"
#include "run_as_user.h"

namespace zel::test {
namespace {

class PrivateHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the host as a user of its own";
    uid_ = 300000 + static_cast<uid_t>(getpid() % 100000);
    char pattern[] = "/tmp/zel-private-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
    ASSERT_EQ(chown(directory_.c_str(), uid_, uid_), 0);
    socket_ = directory_ + "/host.sock";
  }
  void TearDown() override {
    if (host_ > 0) {
      kill(host_, SIGTERM);
      waitpid(host_, nullptr, 0);
    }
    if (!directory_.empty()) {
      unlink(socket_.c_str());
      rmdir(directory_.c_str());
    }
  }

  // Runs `body` in a child that has become the test's user.
  template <typename Body>
  pid_t as_test_user(Body body) {
    return run_as_user(uid_, body);
  }

  static int exit_status(pid_t child) {
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  uid_t uid_ = 0;
  std::string directory_;
  std::string socket_;
  pid_t host_ = -1;
};

TEST_F(PrivateHost, ItsMemoryFilesAndMemoryAreClosedToItsOwnUsersOtherProcesses) {
  host_ = as_test_user([&] {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    execl(ZEL_HOST_PATH, ZEL_HOST_PATH, "--socket", socket_.c_str(), static_cast<char*>(nullptr));
    return 121;
  });
  ASSERT_TRUE(eventually([&] { return accepts_connections(socket_); }));
  const pid_t host = host_;
  // 0: nothing opened; 2: no buffer; 3: a memory file opened; 4: memory read.
  const pid_t prying = as_test_user([&] {
    RawClient guest;
    if (!guest.open(socket_) || guest.create(64, 64, wire::kGlRgba, wire::kGlUnsignedByte) == 0)
      return 2;
    const std::string fds = "/proc/" + std::to_string(host) + "/fd";
    for (int fd = 0; fd < 64; ++fd) {
      const int opened = open((fds + "/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
      if (opened >= 0) {
        char target[256] = {};
        const bool memory_file =
            readlink((fds + "/" + std::to_string(fd)).c_str(), target, sizeof target - 1) > 0 &&
            std::string(target).find("memfd:") != std::string::npos;
        close(opened);
        if (memory_file) return 3;
      }
    }
    const int memory = open(("/proc/" + std::to_string(host) + "/mem").c_str(), O_RDONLY);
    if (memory >= 0) {
      close(memory);
      return 4;
    }
    return 0;
  });
  EXPECT_EQ(exit_status(prying), 0)
      << "3: a memory file of the host opened through /proc; 4: its memory; 2: no buffer made";
}

}  // namespace
}  // namespace zel::test
