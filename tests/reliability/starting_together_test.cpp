// Many guests starting at the same moment, as a device's processes do when
// it boots: each connects and allocates at once, and none may fail because
// the host has not yet accepted the others. A host that never takes a guest
// in costs a guest its deadline and one log line, not a hang.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "guest_fixture.h"

namespace zel::test {
namespace {

constexpr int kGuests = 256;

// The test's own inspector is one connection more than the guests'.
class GuestsStartingTogether : public GuestFixture {
 protected:
  GuestsStartingTogether()
      : GuestFixture({"--max-connections", std::to_string(kGuests + 1),
                      "--max-connections-per-user", std::to_string(kGuests + 1)}) {}
};

struct Outcomes {
  std::atomic<int> going{0};
  std::atomic<int> done{0};
  std::array<int, kGuests> status{};
};

// Blocks until every write end of `pipe_fds` is closed.
void wait_for_release(const int pipe_fds[2]) {
  close(pipe_fds[1]);
  char byte;
  while (read(pipe_fds[0], &byte, 1) < 0 && errno == EINTR) {
  }
}

TEST_F(GuestsStartingTogether, EveryAllocSucceedsWhenAllStartAtOnce) {
  SharedBlock<Outcomes> outcomes;
  int start[2], finish[2];
  ASSERT_EQ(pipe2(start, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(finish, O_CLOEXEC), 0);
  std::vector<pid_t> guests;
  for (int i = 0; i < kGuests; ++i) {
    const pid_t child = fork();
    if (child == 0) {
      wait_for_release(start);
      outcomes->going.fetch_add(1);
      buffer_handle_t handle = nullptr;
      int stride = 0;
      outcomes->status[i] = allocator_->alloc(allocator_, 16, 16, HAL_PIXEL_FORMAT_RGBA_8888,
                                              kCpuUsage, &handle, &stride);
      outcomes->done.fetch_add(1);
      // Every guest holds its connection until all have allocated.
      wait_for_release(finish);
      if (outcomes->status[i] == 0) allocator_->free(allocator_, handle);
      _exit(0);
    }
    ASSERT_GT(child, 0);
    guests.push_back(child);
  }
  // The host's listener is not served for a moment while every guest
  // connects, as on a loaded machine: all of them wait to be accepted at once.
  host_.signal(SIGSTOP);
  close(start[0]);
  close(start[1]);  // every guest goes now
  eventually([&] { return outcomes->going.load() == kGuests; }, 30.0);
  usleep(100 * 1000);
  host_.signal(SIGCONT);
  const bool all_done = eventually([&] { return outcomes->done.load() == kGuests; }, 90.0);
  const wire::StatsAnswer stats = inspector_.stats();
  close(finish[0]);
  close(finish[1]);
  for (pid_t guest : guests) EXPECT_EQ(wait_for(guest), 0);
  ASSERT_TRUE(all_done) << outcomes->done.load() << " of " << kGuests << " guests allocated";
  int failed = 0;
  for (int status : outcomes->status) failed += status != 0;
  EXPECT_EQ(failed, 0) << host_.log();
  EXPECT_EQ(stats.live_buffers, uint64_t{kGuests});
  EXPECT_EQ(stats.connections, uint64_t{kGuests + 1});
}

// A listener that never accepts, its queue of connecting guests full.
class FullListener {
 public:
  explicit FullListener(const std::string& path) : path_(path) {
    listener_.reset(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const auto* named = reinterpret_cast<const sockaddr*>(&address);
    if (bind(listener_.get(), named, sizeof address) != 0 || listen(listener_.get(), 0) != 0)
      return;
    for (;;) {
      UniqueFd waiting(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (connect(waiting.get(), named, sizeof address) != 0) {
        full_ = errno == EAGAIN;
        return;
      }
      queued_.push_back(std::move(waiting));
    }
  }
  ~FullListener() { unlink(path_.c_str()); }
  bool full() const { return full_; }

 private:
  std::string path_;
  UniqueFd listener_;
  std::vector<UniqueFd> queued_;
  bool full_ = false;
};

TEST_F(GuestsStartingTogether, AHostThatNeverAcceptsCostsTheDeadlineAndOneLine) {
  const std::string path = host_.directory() + "/full.sock";
  const std::string log_path = host_.directory() + "/guest.log";
  FullListener listener(path);
  ASSERT_TRUE(listener.full());
  const pid_t child = fork();
  if (child == 0) {
    const int file = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (file < 0 || dup2(file, STDERR_FILENO) < 0) _exit(120);
    setenv("ZEL_HOST_SOCKET", path.c_str(), 1);
    setenv("ZEL_HOST_TIMEOUT_MS", "200", 1);
    buffer_handle_t handle = nullptr;
    int stride = 0;
    const int status = allocator_->alloc(allocator_, 16, 16, HAL_PIXEL_FORMAT_RGBA_8888,
                                         kCpuUsage, &handle, &stride);
    _exit(status != 0 ? 0 : 2);
  }
  EXPECT_EQ(wait_for(child), 0) << "the alloc fails";
  std::ifstream file(log_path);
  std::stringstream text;
  text << file.rdbuf();
  const std::string log = text.str();
  const std::string line =
      ": no host renderer at " + path + ": its queue of connecting guests stayed full for 200 ms";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(": no host renderer")) << "one such line:\n" << log;
}

}  // namespace
}  // namespace zel::test
