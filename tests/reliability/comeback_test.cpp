// Buffers that survive the host: killed (SIGKILL) or stopped (SIGTERM) and
// started again on the same socket, or the guest's own link broken, the host
// gets back every buffer a guest process holds, with its id, geometry, last
// uploaded pixels and registrations, at the guest's next call; no call of the
// module changes. Only a process that held an id can bring it back.
#include <dirent.h>
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "guest_fixture.h"
#include "same_pixels.h"

namespace zel::test {
namespace {

double now_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) + now.tv_nsec / 1e9;
}

// Shuts down every Unix sequenced-packet socket of this process but `keep`:
// its library's link to the host among them, as a broken link would.
void break_links(int keep) {
  DIR* fds = opendir("/proc/self/fd");
  ASSERT_NE(fds, nullptr);
  std::vector<int> sockets;
  while (dirent* entry = readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    int type = 0, domain = 0;
    socklen_t length = sizeof type;
    if (entry->d_name[0] == '.' || fd == keep || fd == dirfd(fds) ||
        getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0)
      continue;
    length = sizeof domain;
    if (type == SOCK_SEQPACKET && getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 &&
        domain == AF_UNIX)
      sockets.push_back(fd);
  }
  closedir(fds);
  ASSERT_FALSE(sockets.empty());
  for (int fd : sockets) shutdown(fd, SHUT_RDWR);
}

// A call of the transport library's that waits for the host's answer.
void speak_over_the_link() {
  void* library = dlopen("libzel.so", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr) << dlerror();
  auto* gl_transport = reinterpret_cast<int32_t (*)()>(dlsym(library, "ZelGetGlTransport"));
  ASSERT_NE(gl_transport, nullptr) << dlerror();
  gl_transport();
  dlclose(library);
}

// The host's pixels of every buffer, by id.
std::vector<std::vector<unsigned char>> host_pixels(RawClient& inspector,
                                                    const std::vector<ZelClientBuffer*>& buffers) {
  std::vector<std::vector<unsigned char>> pixels;
  for (ZelClientBuffer* buffer : buffers) pixels.push_back(inspector.read_back(buffer->hostId));
  return pixels;
}

class Comeback : public GuestFixture {
 protected:
  Comeback() : GuestFixture({"--max-connections-per-user", "128"}) {}

  // The host ends by `how` (SIGKILL: a crash; SIGTERM: a stop) and another
  // starts on the same socket.
  void restart(int how) {
    if (how == SIGKILL) host_.signal(SIGKILL);
    host_.stop();
    ASSERT_TRUE(host_.start()) << host_.log();
    ASSERT_TRUE(inspector_.open(host_.socket_path()));
  }
  // The host writes its log on a thread of its own.
  bool logged(const std::string& text) {
    return eventually([&] { return host_.log().find(text) != std::string::npos; });
  }
};

struct Phases {
  std::atomic<int> step{0};  // set by the test
  std::atomic<int> done{0};  // the last step the child finished
};

class ComebackAfter : public Comeback, public ::testing::WithParamInterface<int> {};

TEST_P(ComebackAfter, EveryBufferComesBackWithItsPixelsAndRegistrations) {
  ZelClientBuffer* rgba = allocate(24, 16, HAL_PIXEL_FORMAT_RGBA_8888);
  ZelClientBuffer* rgb565 = allocate(17, 9, HAL_PIXEL_FORMAT_RGB_565);
  ZelClientBuffer* blank = allocate(8, 8, HAL_PIXEL_FORMAT_RGB_888);
  ASSERT_TRUE(rgba != nullptr && rgb565 != nullptr && blank != nullptr);
  ASSERT_EQ(draw(module_, rgba, {2, 3, 10, 5}, 1), 0);
  ASSERT_EQ(draw(module_, rgb565, {0, 0, 17, 9}, 2), 0);
  ASSERT_TRUE(host_reaches([](const wire::StatsAnswer& s) { return s.uploads == 2; }));
  const auto before = host_pixels(inspector_, {rgba, rgb565, blank});

  // Another process registers a copy of the first buffer's handle.
  SharedBlock<Phases> phases;
  const pid_t child = fork();
  if (child == 0) {
    if (module_->registerBuffer(module_, handle_of(rgba)) != 0) _exit(2);
    for (int step = 1; step <= 3; ++step) {
      while (phases->step.load() < step) sleep_briefly();
      // Step 2: the first call finds the link broken, the second comes
      // back before the buffer it holds; step 3: after it.
      if (step == 2 && draw(module_, rgba, {0, 12, 24, 4}, 6) != 0) _exit(3);
      if (step >= 2 && draw(module_, rgba, {0, 12, 24, 4}, 7) != 0) _exit(4);
      phases->done = step;
    }
    while (phases->step.load() < 4) sleep_briefly();
    module_->unregisterBuffer(module_, handle_of(rgba));
    _exit(0);
  }
  phases->step = 1;
  ASSERT_TRUE(eventually([&] { return phases->done.load() == 1; }));

  restart(GetParam());
  EXPECT_EQ(inspector_.stats().live_buffers, 0u) << "nothing comes back before its holder calls";
  phases->step = 2;
  ASSERT_TRUE(eventually([&] { return phases->done.load() == 2; }));
  EXPECT_EQ(inspector_.stats().live_buffers, 0u) << "a registration brings no buffer back";

  // This process's next call, whatever it is, brings its buffers back first.
  ZelClientBuffer* fresh = allocate(4, 4, HAL_PIXEL_FORMAT_RGBA_8888);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(inspector_.stats().live_buffers, 4u);
  EXPECT_EQ(host_pixels(inspector_, {rgba, rgb565, blank}), before);

  // The registration came back too: the other process uploads again.
  phases->step = 3;
  ASSERT_TRUE(eventually([&] { return phases->done.load() == 3; }));
  ASSERT_TRUE(host_reaches([](const wire::StatsAnswer& s) { return s.uploads == 1; }));
  EXPECT_TRUE(same_pixels(inspector_.read_back(rgba->hostId), with_rect_uploaded(rgba, {0, 12, 24, 4}, before[0])));
  // And it holds the buffer after its creator lets go.
  release(rgba);
  EXPECT_EQ(inspector_.stats().live_buffers, 4u);
  phases->step = 4;
  EXPECT_EQ(wait_for(child), 0);
  EXPECT_TRUE(host_reaches([](const wire::StatsAnswer& s) { return s.live_buffers == 3; }));
}

INSTANTIATE_TEST_SUITE_P(HostEnds, ComebackAfter, ::testing::Values(SIGKILL, SIGTERM),
                         [](const auto& info) { return info.param == SIGKILL ? "Killed" : "Stopped"; });

TEST_F(Comeback, BrokenLinkBringsTheBuffersBackToTheSameHost) {
  ZelClientBuffer* first = allocate(32, 8, HAL_PIXEL_FORMAT_RGBA_8888);
  ZelClientBuffer* second = allocate(8, 8, HAL_PIXEL_FORMAT_RGB_565);
  ASSERT_TRUE(first != nullptr && second != nullptr);
  ASSERT_EQ(draw(module_, first, {0, 0, 32, 8}, 1), 0);
  ASSERT_EQ(draw(module_, second, {1, 1, 2, 2}, 2), 0);
  ASSERT_TRUE(host_reaches([](const wire::StatsAnswer& s) { return s.uploads == 2; }));
  const std::vector<unsigned char> first_before = inspector_.read_back(first->hostId);
  const std::vector<unsigned char> second_before = inspector_.read_back(second->hostId);

  break_links(inspector_.socket());
  // The upload that finds the link broken goes again over the next one; one
  // published in the update ring before the host saw the link's end is
  // taken then, and the next call that speaks over the link finds it broken.
  // A record whose doorbell found the link broken is both: taken at the
  // link's end and sent again whole, the same pixels counted twice.
  ASSERT_EQ(draw(module_, first, {4, 2, 8, 3}, 3), 0);
  speak_over_the_link();
  EXPECT_TRUE(host_reaches([](const wire::StatsAnswer& s) {
    return s.connections == 2 && s.live_buffers == 2 && (s.uploads == 3 || s.uploads == 4);
  }));
  EXPECT_TRUE(same_pixels(inspector_.read_back(first->hostId), with_rect_uploaded(first, {4, 2, 8, 3}, first_before)));
  EXPECT_TRUE(same_pixels(inspector_.read_back(second->hostId), second_before));
  release(first);
  release(second);
  EXPECT_TRUE(host_reaches([](const wire::StatsAnswer& s) { return s.live_buffers == 0; }));
}

// A guest that was handed the victim's handle, and so knows its id, and
// registered it; it also holds a buffer of its own.
TEST_F(Comeback, OnlyAProcessThatHeldAnIdBringsItBack) {
  ZelClientBuffer* victim = allocate(16, 16, HAL_PIXEL_FORMAT_RGBA_8888);
  ASSERT_NE(victim, nullptr);
  ASSERT_EQ(draw(module_, victim, {0, 0, 16, 16}, 5), 0);
  const uint64_t id = victim->hostId;
  RawClient attacker;
  ASSERT_TRUE(attacker.open(host_.socket_path()));
  const Reply own = attacker.call(wire::Type::kCreate,
                                  wire::CreateRequest{{}, 16, 16, wire::kGlRgba, wire::kGlUnsignedByte});
  ASSERT_EQ(own.status, 0);
  const Reply own_registration = attacker.call(wire::Type::kRegister, wire::IdRequest{{}, own.value});
  const Reply registration = attacker.call(wire::Type::kRegister, wire::IdRequest{{}, id});
  ASSERT_EQ(registration.status, 0);
  ASSERT_TRUE(host_reaches([](const wire::StatsAnswer& s) { return s.uploads == 1; }));
  const std::vector<unsigned char> pixels = inspector_.read_back(id);

  restart(SIGKILL);
  ASSERT_TRUE(attacker.open(host_.socket_path()));  // back before the victim
  const wire::HoldTag forged{{0x0123456789abcdefull, 0xfedcba9876543210ull}};
  struct Claim {
    const char* what;
    uint64_t id;
    wire::Held held;
    wire::HoldTag tag;
    int32_t width;
  } claims[] = {
      {"the victim's id as its creator, with no tag", id, wire::Held::kCreated, {}, 16},
      {"a forged tag", id, wire::Held::kCreated, forged, 16},
      {"a forged registration", id, wire::Held::kRegistered, forged, 0},
      {"its own creator's tag for the victim's id", id, wire::Held::kCreated, own.tag, 16},
      {"its registration of the victim's buffer as the creator's tag", id, wire::Held::kCreated,
       registration.tag, 16},
      {"its own registration's tag for the victim's id", id, wire::Held::kRegistered,
       own_registration.tag, 0},
      {"its own creator's tag for its own id at another size", own.value, wire::Held::kCreated,
       own.tag, 4096},
  };
  for (const Claim& claim : claims) {
    SCOPED_TRACE(claim.what);
    const Reply reply = attacker.comeback(claim.id, claim.held, claim.tag, claim.width, 16,
                                          wire::kGlRgba, wire::kGlUnsignedByte);
    EXPECT_EQ(reply.status, -EPERM);
  }
  EXPECT_EQ(inspector_.stats().live_buffers, 0u);
  EXPECT_EQ(attacker.call(wire::Type::kRegister, wire::IdRequest{{}, id}).status, -ENOENT);
  EXPECT_TRUE(attacker.map(id).data() == nullptr);

  // What it did hold comes back: its registration, once the victim's buffer is back.
  EXPECT_EQ(attacker.comeback(id, wire::Held::kRegistered, registration.tag).status, 0);
  ASSERT_NE(allocate(4, 4, HAL_PIXEL_FORMAT_RGBA_8888), nullptr);  // the victim's next call
  EXPECT_TRUE(same_pixels(inspector_.read_back(id), pixels));
  EXPECT_TRUE(attacker.map(id).data() != nullptr);
  EXPECT_TRUE(logged("comeback refused: its tag does not prove")) << host_.log();
}

TEST_F(Comeback, BroughtBackBuffersAreChargedToTheirBudgets) {
  std::vector<ZelClientBuffer*> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(allocate(8, 8, HAL_PIXEL_FORMAT_RGBA_8888));
    ASSERT_NE(held.back(), nullptr);
    ASSERT_EQ(draw(module_, held.back(), {0, 0, 8, 8}, i), 0);
  }
  host_.set_options(host_options({"--max-buffers-per-connection", "2"}));
  restart(SIGKILL);
  ASSERT_EQ(draw(module_, held[0], {0, 0, 8, 8}, 9), 0);
  EXPECT_EQ(inspector_.stats().live_buffers, 2u);
  EXPECT_TRUE(logged("comeback refused: bringing back 8x8")) << host_.log();
  EXPECT_EQ(allocate(8, 8, HAL_PIXEL_FORMAT_RGBA_8888), nullptr) << "its budget is full";
}

// A buffer still live on the host, brought back by another connection of
// the process that made it (as after a lost link), moves to that connection
// only within its own budgets, as a create would.
TEST(ComebackBudgets, ATakeOverIsChargedToTheConnectionThatTakesIt) {
  struct Case {
    const char* what;
    int32_t side;        // of each buffer: 16x16 costs 8 KiB, 64x64 20 KiB
    int already_held;    // by the connection that takes over
    wire::Budget budget;
  };
  const Case cases[] = {
      {"buffers per connection", 16, 2, wire::Budget::kConnectionBuffers},
      {"memory per connection", 64, 1, wire::Budget::kConnectionBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostProcess host({"--inspect", "--max-buffers-per-connection", "2", "--max-connection-bytes",
                      "32768"});
    ASSERT_TRUE(host.start()) << host.log();
    RawClient inspector, first, second;
    ASSERT_TRUE(inspector.open(host.socket_path()) && first.open(host.socket_path()) &&
                second.open(host.socket_path()));
    const wire::CreateRequest request{{}, c.side, c.side, wire::kGlRgba, wire::kGlUnsignedByte};
    const Reply made = first.call(wire::Type::kCreate, request);
    ASSERT_EQ(made.status, 0);
    std::vector<uint64_t> own;
    for (int i = 0; i < c.already_held; ++i) {
      own.push_back(second.call(wire::Type::kCreate, request).value);
      ASSERT_NE(own.back(), 0u);
    }
    const Reply taken = second.comeback(made.value, wire::Held::kCreated, made.tag, c.side, c.side,
                                        wire::kGlRgba, wire::kGlUnsignedByte);
    EXPECT_EQ(taken.status, -EDQUOT);
    EXPECT_EQ(taken.value, uint64_t(c.budget));
    EXPECT_TRUE(eventually([&] { return host.log().find(wire::budget_option(c.budget)) != std::string::npos; }))
        << host.log();
    // Within its budgets it takes the buffer over, and the first holds it no longer.
    for (uint64_t id : own) ASSERT_EQ(second.call(wire::Type::kDestroy, wire::IdRequest{{}, id}).status, 0);
    EXPECT_EQ(second.comeback(made.value, wire::Held::kCreated, made.tag, c.side, c.side,
                              wire::kGlRgba, wire::kGlUnsignedByte).status, 0);
    EXPECT_EQ(first.call(wire::Type::kDestroy, wire::IdRequest{{}, made.value}).status, -EPERM);
    EXPECT_EQ(inspector.stats().live_buffers, 1u);
  }
}

// The host presents the display-sized buffer updated most recently: what
// comes back is not an update, so the first post after a comeback shows a
// frame composed after it, whichever other process comes back later.
TEST_F(Comeback, FirstPostAfterTheComebackShowsTheFrameComposedAfterIt) {
  hw_device_t* device = nullptr;
  ASSERT_EQ(module_->common.methods->open(&module_->common, GRALLOC_HARDWARE_FB0, &device), 0);
  auto* framebuffer = reinterpret_cast<framebuffer_device_t*>(device);
  const int usage = kCpuUsage | GRALLOC_USAGE_HW_FB;
  const Rect whole{0, 0, kDisplayWidth, kDisplayHeight};
  ZelClientBuffer* front = allocate(kDisplayWidth, kDisplayHeight, HAL_PIXEL_FORMAT_RGBA_8888, usage);
  ZelClientBuffer* back = allocate(kDisplayWidth, kDisplayHeight, HAL_PIXEL_FORMAT_RGBA_8888, usage);
  ASSERT_TRUE(front != nullptr && back != nullptr);
  ASSERT_EQ(draw(module_, front, whole, 1), 0);
  ASSERT_EQ(framebuffer->post(framebuffer, handle_of(front)), 0);
  ASSERT_EQ(draw(module_, back, whole, 2), 0);
  ASSERT_EQ(framebuffer->post(framebuffer, handle_of(back)), 0);
  const std::vector<unsigned char> back_uploaded = with_rect_uploaded(back, whole);

  // Another process holds a display-sized buffer that it drew later.
  SharedBlock<Phases> phases;
  const pid_t child = fork();
  if (child == 0) {
    ZelClientBuffer* other = allocate(kDisplayWidth, kDisplayHeight, HAL_PIXEL_FORMAT_RGBA_8888, usage);
    if (other == nullptr || draw(module_, other, whole, 8) != 0) _exit(2);
    phases->done = 1;
    while (phases->step.load() < 2) sleep_briefly();
    hw_device_t* opened = nullptr;  // opening the framebuffer asks the host
    if (module_->common.methods->open(&module_->common, GRALLOC_HARDWARE_FB0, &opened) != 0) _exit(3);
    opened->close(opened);
    phases->done = 2;
    while (phases->step.load() < 3) sleep_briefly();
    _exit(0);
  }
  ASSERT_TRUE(eventually([&] { return phases->done.load() == 1; }));
  ASSERT_TRUE(host_reaches([](const wire::StatsAnswer& s) { return s.uploads == 3; }));

  host_.signal(SIGKILL);
  host_.stop();
  // Once the loss is found out, what is composed while no host is there is
  // lost, as every call then.
  EXPECT_EQ(framebuffer->post(framebuffer, handle_of(back)), 0);
  EXPECT_EQ(draw(module_, back, whole, 3), 0);
  EXPECT_EQ(framebuffer->post(framebuffer, handle_of(back)), 0);
  ASSERT_TRUE(host_.start());
  ASSERT_TRUE(inspector_.open(host_.socket_path()));

  ASSERT_EQ(draw(module_, front, whole, 4), 0);
  ASSERT_EQ(framebuffer->post(framebuffer, handle_of(front)), 0);
  EXPECT_TRUE(host_reaches([&](const wire::StatsAnswer& s) {
    return s.frames == 1 && s.presented_id == front->hostId;
  }));
  EXPECT_TRUE(same_pixels(inspector_.read_back(front->hostId), with_rect_uploaded(front, whole)));
  EXPECT_TRUE(same_pixels(inspector_.read_back(back->hostId), back_uploaded)) << "the pixels last uploaded";

  phases->step = 2;
  ASSERT_TRUE(eventually([&] { return phases->done.load() == 2; }));
  ASSERT_EQ(framebuffer->post(framebuffer, handle_of(front)), 0);
  EXPECT_TRUE(host_reaches([&](const wire::StatsAnswer& s) {
    return s.live_buffers == 3 && s.frames == 2 && s.presented_id == front->hostId;
  }));
  phases->step = 3;
  EXPECT_EQ(wait_for(child), 0);
  device->close(device);
}

// An upgrade in one command: the new host takes the socket over while the
// old one still serves, then stops it; the guest comes back to the new one.
TEST_F(Comeback, ReplaceTakesTheSocketOverAndStopsTheOldHost) {
  ZelClientBuffer* buffer = allocate(16, 8, HAL_PIXEL_FORMAT_RGBA_8888);
  ASSERT_NE(buffer, nullptr);
  ASSERT_EQ(draw(module_, buffer, {0, 0, 16, 8}, 3), 0);
  ASSERT_TRUE(host_reaches([](const wire::StatsAnswer& s) { return s.uploads == 1; }));
  const std::vector<unsigned char> pixels = inspector_.read_back(buffer->hostId);

  HostProcess next(host_options({"--replace"}));
  next.set_socket_path(host_.socket_path());
  ASSERT_TRUE(next.start()) << next.log();
  EXPECT_EQ(host_.stop(), 0) << host_.log();
  EXPECT_NE(host_.log().find("stopping on signal 15"), std::string::npos) << host_.log();
  ASSERT_TRUE(accepts_connections(host_.socket_path())) << "the old host left the new one's socket";
  ASSERT_TRUE(inspector_.open(host_.socket_path()));
  ASSERT_NE(allocate(4, 4, HAL_PIXEL_FORMAT_RGBA_8888), nullptr);
  EXPECT_EQ(inspector_.stats().live_buffers, 2u);
  EXPECT_TRUE(same_pixels(inspector_.read_back(buffer->hostId), pixels));
  release_all();
}

// Whether `pid` has ended (gone, or a zombie its parent has not reaped).
bool ended(pid_t pid) {
  FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
  if (stat == nullptr) return true;
  char line[512] = {};
  const size_t got = std::fread(line, 1, sizeof line - 1, stat);
  std::fclose(stat);
  const char* close = std::strrchr(line, ')');
  return got == 0 || close == nullptr || close[1] == '\0' || close[2] == 'Z';
}

// The pid of the process listening on the Unix socket at `path`; 0 when
// none listens there.
pid_t listening_pid(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ucred peer{};
  socklen_t length = sizeof peer;
  const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                  getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0;
  close(fd);
  return ok ? peer.pid : 0;
}

// Four upgrades started at once by a careless operator (or a service
// manager and a person): they take turns, so a guest finds a live host at
// every moment and at the end exactly one host runs, the one listening;
// each newcomer that did not get its turn says so. Before, each unlinked
// and bound the same name beside the socket, so that one moved another's
// socket into place: a host ran that no guest could reach.
TEST_F(Comeback, FourUpgradesAtOnceTakeTurnsAndLeaveOneReachableHost) {
  ZelClientBuffer* buffer = allocate(16, 8, HAL_PIXEL_FORMAT_RGBA_8888);
  ASSERT_NE(buffer, nullptr);
  ASSERT_EQ(draw(module_, buffer, {0, 0, 16, 8}, 3), 0);

  std::atomic<bool> racing{true};
  std::atomic<int> unreachable{0}, probes{0};
  std::thread prober([&] {
    while (racing.load()) {
      if (!accepts_connections(host_.socket_path())) ++unreachable;
      ++probes;
    }
  });
  // A few rounds: the moment they collide is short.
  constexpr int kRounds = 10, kNewcomers = 4;
  std::vector<std::unique_ptr<HostProcess>> hosts;  // all that ran, each round's last
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<pid_t> running = {hosts.empty() ? host_.pid() : listening_pid(host_.socket_path())};
    std::vector<HostProcess*> newcomers;
    for (int n = 0; n < kNewcomers; ++n) {
      hosts.push_back(std::make_unique<HostProcess>(host_options({"--replace"})));
      hosts.back()->set_socket_path(host_.socket_path());
      newcomers.push_back(hosts.back().get());
    }
    std::vector<std::thread> starting;
    for (HostProcess* newcomer : newcomers) starting.emplace_back([newcomer] { newcomer->start(); });
    for (std::thread& start : starting) start.join();
    for (HostProcess* newcomer : newcomers) running.push_back(newcomer->pid());

    // Settled: one of them listens and every other host has ended.
    pid_t survivor = 0;
    EXPECT_TRUE(eventually([&] {
      survivor = listening_pid(host_.socket_path());
      return survivor > 0 && std::all_of(running.begin(), running.end(), [&](pid_t pid) {
               return pid <= 0 || pid == survivor || ended(pid);
             });
    }, 20.0)) << "listening: " << survivor;
    EXPECT_NE(std::find(running.begin() + 1, running.end(), survivor), running.end())
        << "a newcomer runs";
    for (HostProcess* newcomer : newcomers)
      if (newcomer->pid() != survivor) {
        const std::string log = newcomer->log();
        EXPECT_TRUE(log.find("stopping on signal 15") != std::string::npos ||
                    log.find("is taking over") != std::string::npos)
            << log;
      }
    if (HasFailure()) break;
  }
  racing = false;
  prober.join();
  EXPECT_EQ(unreachable.load(), 0) << "of " << probes.load() << " connects";

  // The guest's buffer is back on whichever host runs, with its pixels.
  ASSERT_TRUE(inspector_.open(host_.socket_path()));
  ASSERT_EQ(draw(module_, buffer, {0, 0, 16, 8}, 4), 0);
  EXPECT_TRUE(eventually([&] { return inspector_.stats().live_buffers == 1; }));
  EXPECT_TRUE(same_pixels(inspector_.read_back(buffer->hostId), with_rect_uploaded(buffer, {0, 0, 16, 8})));
  release_all();
}

constexpr int kManyGuests = 64;
constexpr int kBuffersEach = 16;

struct Crowd {
  std::atomic<int> ready{0};
  std::atomic<int> step{0};
  std::atomic<int> back{0};
  double back_at[kManyGuests] = {};  // when each guest's buffers answered again
  uint64_t last_id[kManyGuests] = {};
};

// Each guest holds 16 buffers it drew and probes with a second register of
// one of them, which returns the host's answer.
TEST_F(Comeback, SixtyFourGuestsOfSixteenBuffersAreBackWithinASecond) {
  SharedBlock<Crowd> crowd;
  std::vector<pid_t> guests;
  for (int g = 0; g < kManyGuests; ++g) {
    const pid_t child = fork();
    if (child == 0) {
      std::vector<ZelClientBuffer*> own;
      for (int b = 0; b < kBuffersEach; ++b) {
        own.push_back(allocate(16, 16, HAL_PIXEL_FORMAT_RGBA_8888));
        if (own.back() == nullptr || draw(module_, own.back(), {0, 0, 16, 16}, g * 100 + b) != 0)
          _exit(2);
      }
      crowd->last_id[g] = own.back()->hostId;
      if (module_->registerBuffer(module_, handle_of(own[0])) != 0) _exit(3);
      ++crowd->ready;
      while (crowd->step.load() < 1) sleep_briefly();
      while (module_->registerBuffer(module_, handle_of(own[0])) != 0) usleep(1000);
      crowd->back_at[g] = now_seconds();
      ++crowd->back;
      while (crowd->step.load() < 2) sleep_briefly();
      module_->unregisterBuffer(module_, handle_of(own[0]));
      release_all();
      _exit(0);
    }
    guests.push_back(child);
  }
  ASSERT_TRUE(eventually([&] { return crowd->ready.load() == kManyGuests; }, 60.0));
  host_.signal(SIGKILL);
  host_.stop();
  crowd->step = 1;
  ASSERT_TRUE(host_.start());
  const double listening = now_seconds();
  ASSERT_TRUE(eventually([&] { return crowd->back.load() == kManyGuests; }, 30.0));
  double last = listening;
  for (double at : crowd->back_at) last = std::max(last, at);
  std::printf("%d guests x %d buffers back %.0f ms after the new host listened\n", kManyGuests,
              kBuffersEach, (last - listening) * 1000);
  EXPECT_LT(last - listening, 1.0);
  ASSERT_TRUE(inspector_.open(host_.socket_path()));
  EXPECT_EQ(inspector_.stats().live_buffers, uint64_t(kManyGuests) * kBuffersEach);
  for (int g : {0, kManyGuests / 2, kManyGuests - 1}) {
    std::vector<unsigned char> expected(16 * 16 * 4);
    for (size_t i = 0; i < expected.size(); ++i)
      expected[i] = pattern_byte(i, g * 100 + kBuffersEach - 1);
    EXPECT_TRUE(same_pixels(inspector_.read_back(crowd->last_id[g]), expected)) << "guest " << g;
  }
  crowd->step = 2;
  for (pid_t child : guests) EXPECT_EQ(wait_for(child), 0);
  EXPECT_TRUE(host_reaches([](const wire::StatsAnswer& s) { return s.live_buffers == 0; }));
}

}  // namespace
}  // namespace zel::test
