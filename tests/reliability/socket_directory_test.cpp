// Where a zel-host started without --socket listens: in /tmp/zel-host-<uid>,
// a directory only its user can enter. The host makes it so when the
// directory is missing and refuses to start in one that another user could
// enter, owns, or has swapped for a symbolic link. Run as root, the host
// runs as a user id of this test's own, so nothing else's default is touched.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "host_process.h"
#include "raw_client.h"
#include "run_as_user.h"
#include "socket_path.h"

namespace zel::test {
namespace {

class DefaultSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the host as a user of its own";
    uid_ = 200000 + static_cast<uid_t>(getpid() % 100000);
    directory_ = "/tmp/zel-host-" + std::to_string(uid_);
    remove_directory();
  }
  void TearDown() override {
    if (host_ > 0) {
      kill(host_, SIGKILL);
      waitpid(host_, nullptr, 0);
    }
    if (!directory_.empty()) remove_directory();
  }

  // With what a host leaves in it: a directory left behind would fail a later
  // run whose uid comes from the same process id.
  void remove_directory() {
    unlink((directory_ + "/host.sock").c_str());
    unlink((directory_ + "/" + wire::kHoldKeyFile).c_str());
    if (unlink(directory_.c_str()) != 0) rmdir(directory_.c_str());
  }

  // Runs `body` in a child that has become the test's user.
  template <typename Body>
  pid_t as_test_user(Body body) {
    return run_as_user(uid_, body);
  }

  // Starts zel-host as the test's user with no socket option or setting;
  // its log goes to `log_`.
  void start_host() {
    int output[2];
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
    host_ = as_test_user([&] {
      unsetenv("ZEL_HOST_SOCKET");
      dup2(output[1], STDERR_FILENO);
      execl(ZEL_HOST_PATH, ZEL_HOST_PATH, static_cast<char*>(nullptr));
      return 121;
    });
    close(output[1]);
    log_fd_ = output[0];
  }
  // Waits for the host to exit; its status, and the log it wrote.
  int host_exit_status() {
    int status = 0;
    waitpid(host_, &status, 0);
    host_ = -1;
    char text[4096];
    ssize_t got;
    while ((got = read(log_fd_, text, sizeof text)) > 0) log_.append(text, size_t(got));
    close(log_fd_);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  uid_t uid_ = 0;
  std::string directory_;
  pid_t host_ = -1;
  int log_fd_ = -1;
  std::string log_;
};

TEST_F(DefaultSocket, DirectoryIsMadeForTheHostsUserAlone) {
  start_host();
  const std::string socket = directory_ + "/host.sock";
  ASSERT_TRUE(eventually([&] { return accepts_connections(socket); }));
  struct stat info {};
  ASSERT_EQ(lstat(directory_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_uid, uid_);
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  // Its own user's guest is served there.
  const pid_t guest = as_test_user([&] {
    RawClient client;
    return client.open(socket) ? 0 : 1;
  });
  int status = 0;
  ASSERT_EQ(waitpid(guest, &status, 0), guest);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  kill(host_, SIGTERM);
  EXPECT_EQ(host_exit_status(), 0) << log_;
  EXPECT_NE(lstat(socket.c_str(), &info), 0) << "the socket file goes with the host";
}

struct UnsafeDirectory {
  const char* name;
  bool owned_by_the_user;
  mode_t mode;
  bool symbolic_link;
};

void PrintTo(const UnsafeDirectory& c, std::ostream* out) { *out << c.name; }

class UnsafeDefaultDirectory : public DefaultSocket,
                               public ::testing::WithParamInterface<UnsafeDirectory> {};

TEST_P(UnsafeDefaultDirectory, StopsTheHost) {
  const UnsafeDirectory& c = GetParam();
  std::string made = directory_;
  if (c.symbolic_link) {
    char pattern[] = "/tmp/zel-link-target-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    made = pattern;
    ASSERT_EQ(symlink(made.c_str(), directory_.c_str()), 0);
  } else {
    ASSERT_EQ(mkdir(made.c_str(), 0700), 0);
  }
  ASSERT_EQ(chmod(made.c_str(), c.mode), 0);
  if (c.owned_by_the_user) {
    ASSERT_EQ(chown(made.c_str(), uid_, uid_), 0);
  }

  start_host();
  EXPECT_EQ(host_exit_status(), 1) << log_;
  EXPECT_NE(log_.find(directory_), std::string::npos) << log_;
  struct stat info {};
  EXPECT_NE(lstat((made + "/host.sock").c_str(), &info), 0) << "no socket was made";
  if (c.symbolic_link) rmdir(made.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnsafeDefaultDirectory,
    ::testing::Values(UnsafeDirectory{"OpenToOthers", true, 0755, false},
                      UnsafeDirectory{"WritableByAll", true, 01777, false},
                      UnsafeDirectory{"OwnedByAnotherUser", false, 0700, false},
                      UnsafeDirectory{"SymbolicLinkToAPrivateDirectory", true, 0700, true}),
    [](const ::testing::TestParamInfo<UnsafeDirectory>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zel::test
