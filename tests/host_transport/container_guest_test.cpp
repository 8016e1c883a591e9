// A guest in a container of its own: new user and mount namespaces, its uid
// mapped onto a uid outside, a /tmp of its own, and the host's socket
// bind-mounted where libzel dials when nothing names the socket
// (/tmp/zel-host-<uid>/host.sock, by the uid the guest sees). It allocates,
// draws and posts through the module. Each side judges the other by the uid
// the kernel shows it: the host sees the uid the guest is mapped onto, and
// the guest sees the host's uid through its own map (an unmapped one as the
// overflow uid), and accepts only itself or root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hosted_guest.h"
#include "same_pixels.h"
#include <hardware/gralloc.h>

namespace {

using zel::test::eventually;
using zel::test::kCpuUsage;
using zel::test::same_pixels;

constexpr unsigned kOtherUser = 100000;  // no one on the host
constexpr unsigned kSeed = 7;

enum class Outcome { kServed, kHostRefuses, kGuestRefuses };

struct ContainerCase {
  const char* name;
  std::vector<std::string> host_options;
  unsigned inside;   // the uid the guest runs as, in its namespace
  bool host_user;    // mapped onto the host's uid, else onto kOtherUser
  bool host_mapped;  // for another user: the host's uid is the container's root
  Outcome outcome;
};

void PrintTo(const ContainerCase& c, std::ostream* out) { *out << c.name; }

// What the guest sends back: how far it came and what the module said.
struct GuestReport {
  int failed_step;  // 0 when the container was built
  int error;        // errno of that step
  int alloc, draw, post;
  uint64_t host_id;
  size_t bytes;  // of the buffer's pixels
};

enum Step { kBuilt, kUnshare, kSocketFile, kOwnUid, kPrivateMounts, kOwnTmp, kDialPath, kBindSocket };

bool write_all(int fd, const void* data, size_t size) {
  return write(fd, data, size) == static_cast<ssize_t>(size);
}

bool write_file(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = write_all(fd, text.data(), text.size());
  close(fd);
  return written;
}

// The container, built inside the child once the parent has written its uid
// and gid maps; 0, or the step that failed with errno set.
int build_container(const char* host_socket, unsigned inside, int ready_fd, int go_fd) {
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return kUnshare;
  char byte = 0;
  if (!write_all(ready_fd, "u", 1) || read(go_fd, &byte, 1) != 1) return kUnshare;
  // Reached from this mount namespace, while still the owner of the host's
  // private folder: the bind mount's source.
  const int socket_file = open(host_socket, O_PATH | O_CLOEXEC);
  if (socket_file < 0) return kSocketFile;
  // Files made from here on are the guest's; the mounts need the namespace
  // creator's capabilities, which becoming the guest's uid may drop.
  setfsgid(inside);
  setfsuid(inside);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kPrivateMounts;
  if (mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) return kOwnTmp;
  const std::string folder = "/tmp/zel-host-" + std::to_string(inside);
  const std::string dialled = folder + "/host.sock";
  if (mkdir(folder.c_str(), 0700) != 0) return kDialPath;
  const int placeholder = open(dialled.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  if (placeholder < 0) return kDialPath;
  close(placeholder);
  const std::string source = "/proc/self/fd/" + std::to_string(socket_file);
  if (mount(source.c_str(), dialled.c_str(), nullptr, MS_BIND, nullptr) != 0) return kBindSocket;
  close(socket_file);
  if (setresgid(inside, inside, inside) != 0 || setresuid(inside, inside, inside) != 0) return kOwnUid;
  unsetenv("ZEL_HOST_SOCKET");  // libzel dials its default path
  return kBuilt;
}

class ContainerGuest : public zel::test::HostedGuestTest,
                       public ::testing::WithParamInterface<ContainerCase> {
 protected:
  ContainerGuest() : HostedGuestTest(GetParam().host_options) {}

  // Runs the guest in the child and waits for its report; the child stays
  // until `release_guest`, so that its buffer stays on the host.
  GuestReport run_guest(const std::string& map) {
    int ready[2], go[2], report[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0)
      ADD_FAILURE() << "pipes: " << std::strerror(errno);
    const std::string socket = host_.socket_path();
    guest_ = fork();
    if (guest_ == 0) {
      close(ready[0]);
      close(go[1]);
      close(report[0]);
      GuestReport result{};
      result.failed_step = build_container(socket.c_str(), GetParam().inside, ready[1], go[0]);
      result.error = errno;
      if (result.failed_step == kBuilt) run_module(result);
      char byte;
      _exit(write_all(report[1], &result, sizeof result) && read(go[0], &byte, 1) == 0 ? 0 : 1);
    }
    close(ready[1]);
    close(go[0]);
    close(report[1]);
    go_ = go[1];
    GuestReport result{};
    char byte = 0;
    if (read(ready[0], &byte, 1) == 1) {
      const std::string proc = "/proc/" + std::to_string(guest_);
      EXPECT_TRUE(write_file(proc + "/setgroups", "deny") && write_file(proc + "/uid_map", map) &&
                  write_file(proc + "/gid_map", map))
          << std::strerror(errno);
      EXPECT_TRUE(write_all(go_, "m", 1));
    }
    if (read(report[0], &result, sizeof result) != sizeof result) {
      ADD_FAILURE() << "the guest ended without a report";
      result.failed_step = -1;
    }
    close(ready[0]);
    close(report[0]);
    return result;
  }

  // In the guest: a buffer of the display's size drawn whole and posted.
  void run_module(GuestReport& result) {
    hw_device_t* device = nullptr;
    result.post = module_->common.methods->open(&module_->common, GRALLOC_HARDWARE_FB0, &device);
    if (result.post != 0) return;
    auto* framebuffer = reinterpret_cast<framebuffer_device_t*>(device);
    const int width = static_cast<int>(framebuffer->width);
    const int height = static_cast<int>(framebuffer->height);
    buffer_handle_t handle = nullptr;
    int stride = 0;
    result.alloc = allocator_->alloc(allocator_, width, height, HAL_PIXEL_FORMAT_RGBA_8888,
                                     kCpuUsage | GRALLOC_USAGE_HW_FB, &handle, &stride);
    if (result.alloc != 0) return;
    ZelClientBuffer* buffer = zel_buffer(handle);
    result.host_id = buffer->hostId;
    result.bytes = size_t(width) * height * buffer->bpp;
    result.draw = zel::test::draw(module_, buffer, {0, 0, width, height}, kSeed);
    result.post = framebuffer->post(framebuffer, handle);
  }

  int release_guest() {
    close(go_);
    int status = -1;
    waitpid(guest_, &status, 0);
    guest_ = -1;
    return status;
  }

  void TearDown() override {
    if (guest_ > 0) release_guest();
    HostedGuestTest::TearDown();
  }

  pid_t guest_ = -1;
  int go_ = -1;
};

TEST_P(ContainerGuest, AllocatesDrawsAndPostsAsTheUidItIsMappedOnto) {
  const ContainerCase& c = GetParam();
  if (!c.host_user && geteuid() != 0) GTEST_SKIP() << "needs root to map a guest onto another user";
  const std::string host_uid = std::to_string(geteuid());
  const std::string inside = std::to_string(c.inside);
  std::string map = inside + " " + (c.host_user ? host_uid : std::to_string(kOtherUser)) + " 1\n";
  if (c.host_mapped) map += "0 " + host_uid + " 1\n";
  // A guest of another user reaches the socket only if the socket lets it.
  if (!c.host_user) {
    ASSERT_EQ(chmod(host_.socket_path().c_str(), 0777), 0);
  }

  const GuestReport report = run_guest(map);
  if (report.failed_step == kUnshare && (report.error == EPERM || report.error == EINVAL ||
                                         report.error == ENOSPC || report.error == EUSERS))
    GTEST_SKIP() << "the kernel refuses new user and mount namespaces here: "
                 << std::strerror(report.error);
  ASSERT_EQ(report.failed_step, kBuilt) << "container step " << report.failed_step << ": "
                                        << std::strerror(report.error);

  const std::string refusal = "refusing guest pid " + std::to_string(guest_) + ": it runs as uid " +
                              std::to_string(kOtherUser) + ", the host as uid " + host_uid;
  switch (c.outcome) {
    case Outcome::kServed: {
      ASSERT_EQ(report.alloc, 0) << host_.log();
      EXPECT_EQ(report.draw, 0);
      EXPECT_EQ(report.post, 0);
      zel::wire::StatsAnswer now{};
      eventually([&] { return (now = inspector_.stats()).posts >= 1; });
      EXPECT_EQ(now.presented_id, report.host_id);
      std::vector<unsigned char> drawn(report.bytes);
      for (size_t i = 0; i < drawn.size(); ++i) drawn[i] = zel::test::pattern_byte(i, kSeed);
      EXPECT_TRUE(same_pixels(inspector_.read_back(report.host_id), drawn));
      break;
    }
    case Outcome::kHostRefuses:
      EXPECT_EQ(report.alloc, -1) << "no host buffer for a refused guest";
      EXPECT_TRUE(eventually([&] { return host_.log().find(refusal) != std::string::npos; }))
          << host_.log();
      break;
    case Outcome::kGuestRefuses:
      EXPECT_EQ(report.alloc, -1) << "libzel sends nothing to a host it cannot tell from a stranger";
      break;
  }
  if (c.outcome != Outcome::kHostRefuses) {
    EXPECT_EQ(host_.log().find("refusing guest"), std::string::npos) << host_.log();
  }
  EXPECT_EQ(release_guest(), 0);
}

const std::vector<std::string> kHost = {"--inspect"};
const std::vector<std::string> kHostOfAllUsers = {"--inspect", "--allow-other-users"};

INSTANTIATE_TEST_SUITE_P(
    UidMaps, ContainerGuest,
    ::testing::Values(
        // A rootless container's usual map: its root is the host's user.
        ContainerCase{"RootOntoTheHostsUser", kHost, 0, true, false, Outcome::kServed},
        ContainerCase{"UserOntoTheHostsUser", kHost, 1000, true, false, Outcome::kServed},
        ContainerCase{"OtherUserIsRefusedByTheHost", kHost, 1000, false, true, Outcome::kHostRefuses},
        ContainerCase{"OtherUserWithOtherUsersAllowed", kHostOfAllUsers, 1000, false, true,
                      Outcome::kServed},
        // The host's uid is not in the map: the guest sees it as the overflow uid.
        ContainerCase{"HostOutsideTheMapIsRefusedByTheGuest", kHostOfAllUsers, 1000, false, false,
                      Outcome::kGuestRefuses}),
    [](const ::testing::TestParamInfo<ContainerCase>& info) { return std::string(info.param.name); });

}  // namespace
