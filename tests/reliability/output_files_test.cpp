// The host's output files against another local user: a host run for user
// A writes its timeline, snapshot, recording or frames into a folder that
// user B can write, and B plants links or makes the frames folder first.
// Run as root: the host runs as A, the planting is done as B.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/resource.h>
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

namespace zel::test {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Whether `pid` has exited within `seconds`; killed otherwise.
bool exits_within(pid_t pid, double seconds) {
  const Clock::time_point start = Clock::now();
  while (seconds_since(start) < seconds) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
    usleep(5000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return false;
}

// A FIFO as the timeline: with no reader the host never finished starting
// and ignored SIGTERM; with a reader that never reads, it grew without
// bound and SIGTERM hung until the reader closed. A FIFO planted as the key
// of the guests' tags, beside the socket where any user may write when the
// socket's folder is shared, held the start forever, with no line.
TEST(StalledOutputs, AFifoWhereTheHostReadsOrWritesIsRefusedAtStart) {
  struct Case {
    const char* what;
    std::vector<std::string> options;
    const char* planted;
  };
  const Case cases[] = {{"the timeline", {"--trace", "{dir}/timeline"}, "timeline"},
                        {"the key", {}, "holds.key"}};
  for (const Case& c : cases) {
    for (const bool with_peer : {false, true}) {
      SCOPED_TRACE(std::string(c.what) +
                   (with_peer ? ", with ends that never read nor write" : ", with no other end"));
      HostProcess host(c.options);
      const std::string fifo = host.directory() + "/" + c.planted;
      ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
      const int reader = with_peer ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
      const int writer = with_peer ? open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC) : -1;
      const Clock::time_point start = Clock::now();
      const bool started = host.start();
      const pid_t pid = host.pid();
      EXPECT_FALSE(started) << "the host started with a FIFO as " << c.what;
      if (pid > 0) {
        kill(pid, SIGTERM);
        EXPECT_TRUE(exits_within(pid, 1.0)) << "SIGTERM did not stop the host within a second";
      }
      EXPECT_LT(seconds_since(start), 3.0) << "the refusal took this long";
      EXPECT_EQ(lines_naming(host.log(), fifo), 1u) << host.log();
      if (reader >= 0) close(reader);
      if (writer >= 0) close(writer);
    }
  }
}

// A disk that fills up (here: a file size limit, with SIGXFSZ ignored, as a
// full disk fails a write): the timeline and the frames folder are dropped
// with a line each, and the host serves on and stops cleanly.
TEST(StalledOutputs, AnOutputThatCannotBeWrittenIsDroppedWithOneLine) {
  // The pixels of the display fit the limit exactly (host buffers are
  // memory files, which it bounds too); no PNG of noise does.
  constexpr size_t kLimit = 128 * 128 * 3;
  HostProcess host({"--inspect", "--display", "128x128", "--trace", "{dir}/timeline.json",
                    "--frames-dir", "{dir}/frames"});
  rlimit before{};
  getrlimit(RLIMIT_FSIZE, &before);
  const rlimit small{kLimit, before.rlim_max};
  setrlimit(RLIMIT_FSIZE, &small);
  const sighandler_t was = signal(SIGXFSZ, SIG_IGN);
  const bool started = host.start();
  signal(SIGXFSZ, was);
  setrlimit(RLIMIT_FSIZE, &before);
  ASSERT_TRUE(started) << host.log();
  RawClient guest;
  ASSERT_TRUE(guest.open(host.socket_path()));
  const uint64_t id = guest.create(128, 128, wire::kGlRgb, wire::kGlUnsignedByte);
  ASSERT_NE(id, 0u);
  const SharedMapping pixels = guest.map(id);
  ASSERT_TRUE(pixels);
  // Noise, so that no frame's PNG fits the limit; and messages enough for
  // a timeline beyond it.
  uint32_t state = 1;
  for (size_t i = 0; i < kLimit; ++i) pixels.data()[i] = uint8_t((state = state * 1103515245 + 12345) >> 24);
  for (int frame = 0; frame < 5; ++frame) {
    ASSERT_EQ(guest.update(id, 0, 0, 128, 128, wire::kGlRgb, wire::kGlUnsignedByte, kLimit), 0);
    ASSERT_EQ(guest.post_and_wait(), 0);
  }
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(guest.call_header_only(wire::Type::kGlTransport).status, 0);
  EXPECT_TRUE(eventually([&] {
    const std::string log = host.log();
    return lines_naming(log, "timeline " + host.directory() + "/timeline.json dropped") == 1 &&
           lines_naming(log, "frames folder " + host.directory() + "/frames dropped") == 1;
  })) << host.log();
  EXPECT_EQ(guest.stats().status, 0) << "the host serves on";
  EXPECT_EQ(host.stop(), 0) << host.log();
  EXPECT_EQ(lines_naming(host.log(), " dropped: "), 2u) << host.log();
}

// An output stuck on a viewer that never reads: SIGTERM still stops the
// host within a second (before, the VNC thread's write held it for
// seconds).
TEST(StalledOutputs, SigtermStopsTheHostWithinASecondWhateverAViewerDoes) {
  const uint16_t port = free_loopback_port();
  HostProcess host({"--display", "1920x1080", "--vnc", std::to_string(port)});
  ASSERT_TRUE(host.start()) << host.log();
  // A viewer by hand: the handshake with no security, then a request for
  // the whole screen (8 MB of raw pixels), never read.
  const int viewer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  setsockopt(viewer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(viewer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  auto read_exactly = [&](size_t length) {
    std::vector<unsigned char> bytes(length);
    for (size_t got = 0; got < length;) {
      const ssize_t n = recv(viewer, bytes.data() + got, length - got, 0);
      if (n <= 0) return std::vector<unsigned char>{};
      got += size_t(n);
    }
    return bytes;
  };
  auto send_all = [&](const void* bytes, size_t length) {
    return send(viewer, bytes, length, MSG_NOSIGNAL) == ssize_t(length);
  };
  ASSERT_EQ(read_exactly(12).size(), 12u);
  ASSERT_TRUE(send_all("RFB 003.008\n", 12));
  const std::vector<unsigned char> count = read_exactly(1);
  ASSERT_EQ(count.size(), 1u);
  ASSERT_EQ(read_exactly(count[0]).size(), count[0]);
  const unsigned char none = 1, shared = 1;
  ASSERT_TRUE(send_all(&none, 1));
  ASSERT_EQ(read_exactly(4).size(), 4u);
  ASSERT_TRUE(send_all(&shared, 1));
  const std::vector<unsigned char> init = read_exactly(24);
  ASSERT_EQ(init.size(), 24u);
  const uint32_t name_length = uint32_t(init[20]) << 24 | uint32_t(init[21]) << 16 | init[22] << 8 | init[23];
  ASSERT_EQ(read_exactly(name_length).size(), name_length);
  const unsigned char whole_screen[10] = {3, 0, 0, 0, 0, 0, 1920 >> 8, 1920 & 255, 1080 >> 8, 1080 & 255};
  ASSERT_TRUE(send_all(whole_screen, sizeof whole_screen));
  usleep(100 * 1000);  // the host is writing the update by now
  const Clock::time_point start = Clock::now();
  host.signal(SIGTERM);
#ifdef ZEL_HOST_UNDER_TSAN
  const double limit = 3.0;  // the thread sanitizer's own exit takes a good part of a second
#else
  const double limit = 1.5;
#endif
  const bool stopped = exits_within(host.pid(), limit);
  std::printf("the host stopped %.2f s after SIGTERM\n", seconds_since(start));
  EXPECT_TRUE(stopped) << host.log();
  close(viewer);
}

}  // namespace
}  // namespace zel::test
