// zel-host started the way services are: an activator holds the socket and
// hands it to the host (systemd-socket-activate, with no service manager
// running), so the socket outlives any host. A guest that connects before
// a host runs is served once one is up, and a host killed and started again
// under the same activator serves on the same socket.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host_process.h"
#include "raw_client.h"

extern char** environ;

namespace zel::test {
namespace {

constexpr char kActivator[] = "/usr/bin/systemd-socket-activate";

class SocketActivation : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kActivator, X_OK) != 0) GTEST_SKIP() << kActivator << " is missing (systemd package)";
    char pattern[] = "/tmp/zel-activation-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    socket_ = dir_ + "/host.sock";
  }
  void TearDown() override {
    if (activator_ > 0) {
      kill(-activator_, SIGKILL);
      waitpid(activator_, nullptr, 0);
    }
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // The activator on the socket, running `command` (through sh) for the
  // first guest that connects; its processes in a group of their own.
  void activate(const std::string& command) {
    std::vector<std::string> arguments = {kActivator, "-l", socket_, "--seqpacket", "sh", "-c", command};
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir_ + "/host.log").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    ASSERT_EQ(posix_spawn(&activator_, kActivator, &actions, &attributes, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // Its own word that it listens: a connection before that would be refused.
    ASSERT_TRUE(eventually([&] { return log().find("Listening on") != std::string::npos; })) << log();
  }
  // The host, as sh runs it: the socket's new owner by its pid.
  std::string host_command() const {
    return "export LISTEN_PID=$$; exec " + std::string(ZEL_HOST_PATH) + " --inspect --socket " + socket_;
  }
  std::string log() const {
    std::ifstream file(dir_ + "/host.log");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  size_t hosts_started() const {
    const std::string text = log();
    size_t count = 0;
    for (size_t at = text.find("handed over"); at != std::string::npos; at = text.find("handed over", at + 1))
      ++count;
    return count;
  }

  std::string dir_, socket_;
  pid_t activator_ = -1;
};

TEST_F(SocketActivation, AGuestThatConnectsBeforeAnyHostRunsIsServedOnceOneIsUp) {
  activate(host_command());
  EXPECT_EQ(hosts_started(), 0u) << "no host before the first guest";
  RawClient guest;
  ASSERT_TRUE(guest.open(socket_)) << log();
  EXPECT_NE(guest.create(8, 8, wire::kGlRgba, wire::kGlUnsignedByte), 0u);
  EXPECT_TRUE(eventually([&] { return hosts_started() == 1; })) << log();
}

TEST_F(SocketActivation, AHostKilledAndStartedAgainServesOnTheSameSocket) {
  activate("while :; do sh -c '" + host_command() + "'; done");
  struct stat before {};
  ASSERT_EQ(lstat(socket_.c_str(), &before), 0);
  RawClient first;
  ASSERT_TRUE(first.open(socket_)) << log();
  const wire::StatsAnswer served = first.stats();
  ASSERT_EQ(served.connections, 1u);
  ASSERT_TRUE(eventually([&] { return hosts_started() == 1; }));
  // The host's pid: the process of the group that runs its binary.
  pid_t host = -1;
  DIR* proc = opendir("/proc");
  while (dirent* entry = proc != nullptr ? readdir(proc) : nullptr) {
    const pid_t pid = std::atoi(entry->d_name);
    char exe[256] = {};
    if (pid > 0 && getpgid(pid) == activator_ &&
        readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1) > 0 &&
        std::string(exe) == ZEL_HOST_PATH)
      host = pid;
  }
  if (proc != nullptr) closedir(proc);
  ASSERT_GT(host, 0);
  kill(host, SIGKILL);
  // Connected at once, while perhaps no host runs: it waits in the backlog.
  RawClient second;
  ASSERT_TRUE(second.open(socket_)) << log();
  EXPECT_EQ(second.stats().connections, 1u) << "a new host";
  EXPECT_TRUE(eventually([&] { return hosts_started() == 2; })) << log();
  struct stat after {};
  ASSERT_EQ(lstat(socket_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the same socket";
}

}  // namespace
}  // namespace zel::test
