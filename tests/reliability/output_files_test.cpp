// The host's output files against another local user: a host run for user
// A writes its timeline, snapshot, recording or frames into a folder that
// user B can write, and B plants links or makes the frames folder first.
// Run as root: the host runs as A, the planting is done as B.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "host_process.h"
#include "raw_client.h"
#include "run_as_user.h"

namespace zel::test {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

size_t lines_naming(const std::string& log, const std::string& text) {
  size_t count = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) count += line.find(text) != std::string::npos;
  return count;
}

class OutputFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the host and another user";
    host_user_ = 300000 + static_cast<uid_t>(getpid() % 100000) + 20;
    other_user_ = host_user_ + 1;
    // The host user's own folder (socket, log, the file links aim at) and
    // one the other user owns and lets everyone write.
    own_ = make_folder("own", host_user_, 0700);
    shared_ = make_folder("shared", other_user_, 0777);
    victim_ = own_ + "/precious";
    write_victim();
  }
  void TearDown() override {
    stop_host();
    for (const std::string& folder : folders_) std::system(("rm -rf '" + folder + "'").c_str());
  }

  static constexpr const char* kPrecious = "the host user's own file\n";
  void write_victim() {
    std::ofstream(victim_) << kPrecious;
    chown(victim_.c_str(), host_user_, host_user_);
  }
  bool victim_untouched() const { return read_file(victim_) == kPrecious; }

  std::string make_folder(const char* name, uid_t owner, mode_t mode) {
    std::string pattern = "/tmp/zel-outputs-" + std::string(name) + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return "";
    chown(pattern.c_str(), owner, owner);
    chmod(pattern.c_str(), mode);
    folders_.push_back(pattern);
    return pattern;
  }

  // Runs `body` as the other user and waits for it.
  bool as_other_user(const std::function<bool()>& body) {
    const pid_t child = run_as_user(other_user_, [&] { return body() ? 0 : 1; });
    int status = 0;
    return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // Starts the host as its user with `options`; true once it listens,
  // false once it has exited (its status in host_status_).
  bool start_host(const std::vector<std::string>& options) {
    log_ = own_ + "/host.log";
    socket_ = own_ + "/host.sock";
    host_ = run_as_user(host_user_, [&] {
      const int log = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      dup2(log, STDERR_FILENO);
      std::vector<const char*> argv = {ZEL_HOST_PATH, "--socket", socket_.c_str(), "--display", "16x16"};
      for (const std::string& option : options) argv.push_back(option.c_str());
      argv.push_back(nullptr);
      execv(ZEL_HOST_PATH, const_cast<char* const*>(argv.data()));
      return 121;
    });
    for (int i = 0; i < 1000; ++i) {
      if (read_file(log_).find("listening on") != std::string::npos) return true;
      int status = 0;
      if (waitpid(host_, &status, WNOHANG) == host_) {
        host_ = -1;
        host_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
      }
      usleep(10000);
    }
    return false;
  }
  void stop_host() {
    if (host_ <= 0) return;
    kill(host_, SIGTERM);
    int status = 0;
    waitpid(host_, &status, 0);
    host_ = -1;
    host_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // A frame on the host's display, presented by a guest of the host's user.
  bool present_a_frame() {
    const pid_t child = run_as_user(host_user_, [&] {
      RawClient guest;
      if (!guest.open(socket_)) return 1;
      const uint64_t id = guest.create(16, 16, wire::kGlRgba, wire::kGlUnsignedByte);
      if (id == 0 || guest.update(id, 0, 0, 16, 16, wire::kGlRgba, wire::kGlUnsignedByte, 16 * 16 * 4) != 0)
        return 2;
      return guest.post_and_wait() == 0 ? 0 : 3;
    });
    int status = 0;
    return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  uid_t host_user_ = 0, other_user_ = 0;
  std::string own_, shared_, victim_, log_, socket_;
  std::vector<std::string> folders_;
  pid_t host_ = -1;
  int host_status_ = -1;
};

// A link planted where an output file goes makes the host refuse to start,
// in one line naming the path; the file the link points at is untouched.
TEST_F(OutputFiles, APlantedLinkStopsTheStartAndTheLinkedFileIsUntouched) {
  struct Case {
    const char* option;
    const char* name;  // in the shared folder
  };
  for (const Case& c : {Case{"--trace", "trace.json"}, Case{"--record", "run.mp4"},
                        Case{"--snapshot", "latest.png"}, Case{"--frames-dir", "frames"}}) {
    SCOPED_TRACE(c.option);
    write_victim();
    const std::string path = shared_ + "/" + c.name;
    const std::string aimed_at = std::string(c.option) == "--frames-dir" ? own_ : victim_;
    ASSERT_TRUE(as_other_user([&] { return symlink(aimed_at.c_str(), path.c_str()) == 0; }));
    if (start_host({c.option, path})) {
      present_a_frame();
      stop_host();
      ADD_FAILURE() << "the host started";
    } else {
      EXPECT_EQ(host_status_, 1);
    }
    const std::string log = read_file(log_);
    EXPECT_EQ(lines_naming(log, path), 1u) << log;
    EXPECT_NE(log.find("link"), std::string::npos) << log;
    EXPECT_TRUE(victim_untouched()) << "written through the link";
    unlink(path.c_str());
  }
}

// The snapshot goes through a temporary file beside it: a link planted at a
// name the host would use must not be written through.
TEST_F(OutputFiles, ASnapshotNeverWritesThroughALinkAtItsTemporaryName) {
  const std::string path = shared_ + "/latest.png";
  ASSERT_TRUE(as_other_user([&] { return symlink(victim_.c_str(), (path + ".tmp").c_str()) == 0; }));
  ASSERT_TRUE(start_host({"--snapshot", path})) << read_file(log_);
  ASSERT_TRUE(present_a_frame()) << read_file(log_);
  stop_host();
  EXPECT_EQ(host_status_, 0) << read_file(log_);
  EXPECT_TRUE(victim_untouched()) << "written through the link";
  struct stat written {};
  ASSERT_EQ(lstat(path.c_str(), &written), 0) << read_file(log_);
  EXPECT_TRUE(S_ISREG(written.st_mode));
  EXPECT_EQ(written.st_uid, host_user_);
  EXPECT_EQ(written.st_mode & 077, 0u) << "others can read the host's frames";
}

// A frames folder the other user made first (and can read) is refused.
TEST_F(OutputFiles, AFramesFolderOfAnotherUserIsRefused) {
  const std::string folder = shared_ + "/frames";
  ASSERT_TRUE(as_other_user([&] { return mkdir(folder.c_str(), 0777) == 0 && chmod(folder.c_str(), 0777) == 0; }));
  if (start_host({"--frames-dir", folder})) {
    present_a_frame();
    stop_host();
    ADD_FAILURE() << "the host started";
  }
  const std::string log = read_file(log_);
  EXPECT_EQ(lines_naming(log, folder), 1u) << log;
  EXPECT_EQ(rmdir(folder.c_str()), 0) << "frames were written into the other user's folder";
}

}  // namespace
}  // namespace zel::test
