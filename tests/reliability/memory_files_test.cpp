// Guests that go after what the host shares with them: the memory files of
// buffers (resized or resealed under other holders' mappings), the ids that
// name buffers (guessed from one's own), and, from the other side, a lying
// host that hands libzel a memory file it can shrink or that streams answers
// to keep a call waiting. Every attacker and every victim is a process of
// its own, so that a fault kills the one it hits and the test sees it.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <utility>

#include "guest_fixture.h"
#include "message_io.h"

namespace zel::test {
namespace {

// A forked guest that allocates a buffer through the module, tells its id
// through `ids`, waits for a byte on `go`, then draws and posts once more.
pid_t start_victim(const gralloc_module_t* module, alloc_device_t* allocator, int width,
                   int height, int ids, int go) {
  const pid_t child = fork();
  if (child != 0) return child;
  hw_device_t* device = nullptr;
  if (module->common.methods->open(&module->common, GRALLOC_HARDWARE_FB0, &device) != 0) _exit(2);
  auto* framebuffer = reinterpret_cast<framebuffer_device_t*>(device);
  buffer_handle_t handle = nullptr;
  int stride = 0;
  if (allocator->alloc(allocator, width, height, HAL_PIXEL_FORMAT_RGBA_8888,
                       kCpuUsage | GRALLOC_USAGE_HW_FB, &handle, &stride) != 0)
    _exit(3);
  ZelClientBuffer* buffer = zel_buffer(handle);
  if (draw(module, buffer, {0, 0, width, height}, 1) != 0) _exit(4);
  if (framebuffer->post(framebuffer, handle) != 0) _exit(5);
  if (write(ids, &buffer->hostId, sizeof buffer->hostId) != sizeof buffer->hostId) _exit(6);
  char byte = 0;
  if (read(go, &byte, 1) != 1) _exit(7);
  if (draw(module, buffer, {0, 0, width, height}, 2) != 0) _exit(8);
  if (framebuffer->post(framebuffer, handle) != 0) _exit(9);
  allocator->free(allocator, handle);
  _exit(0);
}

// A victim not told to finish (a test that stopped early) is killed.
struct Victim {
  pid_t pid = -1;
  uint64_t id = 0;
  int go = -1;
  Victim() = default;
  Victim(Victim&& other) noexcept
      : pid(std::exchange(other.pid, -1)), id(other.id), go(std::exchange(other.go, -1)) {}
  ~Victim() {
    if (go >= 0) close(go);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

class MemoryFiles : public GuestFixture {
 protected:
  MemoryFiles() : GuestFixture({"--snapshot", "{dir}/snapshot.png"}) {}

  Victim victim(int width = kDisplayWidth, int height = kDisplayHeight) {
    int ids[2], go[2];
    Victim v;
    if (pipe2(ids, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0) return v;
    v.pid = start_victim(module_, allocator_, width, height, ids[1], go[0]);
    close(ids[1]);
    close(go[0]);
    if (read(ids[0], &v.id, sizeof v.id) != sizeof v.id) v.id = 0;
    close(ids[0]);
    v.go = go[1];
    return v;
  }
  static int finish(Victim& v) {
    const bool told = write(v.go, "g", 1) == 1;
    close(std::exchange(v.go, -1));
    const int status = wait_for(std::exchange(v.pid, -1));
    return told ? status : -1;
  }
};

// What a holder of a buffer tries on its memory file; each must fail.
struct FileAttack {
  const char* what;
  std::function<int(int fd)> attempt;  // -1 with errno when refused
};

TEST_F(MemoryFiles, NoHolderCanResizeOrResealAFileThatOthersMap) {
  const FileAttack attacks[] = {
      {"shrink to nothing", [](int fd) { return ftruncate(fd, 0); }},
      {"shrink by a page",
       [](int fd) {
         struct stat file {};
         return fstat(fd, &file) != 0 ? -1 : ftruncate(fd, file.st_size - 4096);
       }},
      {"grow far past the memory cap", [](int fd) { return ftruncate64(fd, off64_t{1} << 40); }},
      {"seal against writes, so that nobody maps it writable again",
       [](int fd) { return fcntl(fd, F_ADD_SEALS, F_SEAL_FUTURE_WRITE); }},
  };
  for (const FileAttack& attack : attacks) {
    SCOPED_TRACE(attack.what);
    Victim victim_guest = victim();
    ASSERT_NE(victim_guest.id, 0u);
    // The attacker holds the victim's id, as a guest given it would; that
    // is the right to map the buffer.
    SharedBlock<std::atomic<int>> outcome;
    const pid_t attacker = fork();
    if (attacker == 0) {
      RawClient client;
      if (!client.open(host_.socket_path())) _exit(2);
      wire::IdRequest request{};
      request.id = victim_guest.id;
      if (client.call(wire::Type::kRegister, request).status != 0) _exit(3);
      const UniqueFd file = client.memory_file(victim_guest.id);
      if (!file) _exit(4);
      *outcome = attack.attempt(file.get()) == 0 ? 0 : errno;
      _exit(0);
    }
    ASSERT_EQ(wait_for(attacker), 0);
    EXPECT_EQ(outcome->load(), EPERM) << "the memory file let a holder change it";

    // The host reads the presented buffer for its snapshot; the victim
    // draws into its mapping again; a newcomer maps the buffer writable.
    host_.signal(SIGUSR1);
    EXPECT_TRUE(eventually([&] {
      return host_.log().find("latest frame written") != std::string::npos;
    })) << "the host wrote no snapshot";
    EXPECT_EQ(inspector_.stats().status, 0) << "the host is gone";
    RawClient newcomer;
    ASSERT_TRUE(newcomer.open(host_.socket_path()));
    wire::IdRequest request{};
    request.id = victim_guest.id;
    ASSERT_EQ(newcomer.call(wire::Type::kRegister, request).status, 0);
    EXPECT_TRUE(newcomer.map(victim_guest.id)) << "the buffer cannot be mapped writable any more";
    EXPECT_EQ(finish(victim_guest), 0) << "the victim failed at this step (128 + signal when killed)";
    ASSERT_EQ(host_.stop(), 0) << "the host did not survive";
    ASSERT_TRUE(host_.start());
    ASSERT_TRUE(inspector_.open(host_.socket_path()));
  }
}

TEST_F(MemoryFiles, IdsNearAGuestsOwnNameNoOtherGuestsBuffer) {
  RawClient attacker;
  ASSERT_TRUE(attacker.open(host_.socket_path()));
  const uint64_t own = attacker.create(4, 4, wire::kGlRgba, wire::kGlUnsignedByte);
  ASSERT_NE(own, 0u);
  // Other guests' buffers, made before and after the attacker's own.
  std::vector<Victim> victims;
  for (int i = 0; i < 4; ++i) victims.push_back(victim(8, 8));
  const uint64_t later = attacker.create(4, 4, wire::kGlRgba, wire::kGlUnsignedByte);
  ASSERT_NE(later, 0u);
  int taken = 0;
  for (uint64_t base : {own, later}) {
    for (int64_t delta = -64; delta <= 64; ++delta) {
      wire::IdRequest request{};
      request.id = base + uint64_t(delta);
      if (request.id == own || request.id == later) continue;
      if (attacker.call(wire::Type::kRegister, request).status == 0) ++taken;
    }
  }
  EXPECT_EQ(taken, 0) << "ids beside the attacker's own named other guests' buffers";
  for (Victim& v : victims) {
    EXPECT_NE(v.id, 0u);
    EXPECT_EQ(finish(v), 0);
  }
}

// --- A lying host, as libzel sees it ---

// The flooding host's senders and its guest run on one CPU, the guest only
// when no sender can run: it finds an answer waiting whenever it reads, as
// it would with a faster host.
enum Priority { kNormal, kIdle };
void share_cpu_with_guest(Priority priority) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  int first = 0;
  while (first < CPU_SETSIZE && !CPU_ISSET(first, &allowed)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  sched_setaffinity(0, sizeof one, &one);
  if (priority == kIdle) {
    sched_param none{};
    sched_setscheduler(0, SCHED_IDLE, &none);
  }
}

// Serves one guest connection on a socket of its own, in a thread of the
// test, answering as a host would but lying where its mode says.
class LyingHost {
 public:
  enum class Lie {
    kUnsealedFileShrunkAfterUse,  // hands an unsealed file, shrinks it after the first update
    kFileTooSmall,                // a sealed file smaller than the buffer
    kHonest,                      // a sealed file of the right size
    kStaleAnswers,                // streams answers to requests never made
    kZeroesStagePage,             // hands out a stage and keeps zeroing its first page
  };

  LyingHost(const std::string& path, Lie lie) : path_(path), lie_(lie) {
    listener_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    bound_ = bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
             listen(listener_, 4) == 0;
    if (bound_) thread_ = std::thread([this] { serve(); });
  }
  ~LyingHost() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (zeroing_.joinable()) zeroing_.join();
    close(listener_);
    unlink(path_.c_str());
    if (file_ >= 0) close(file_);
    if (stage_file_ >= 0) close(stage_file_);
  }
  bool bound() const { return bound_; }

 private:
  static constexpr uint64_t kId = 0x1234;

  bool wait_readable(int fd) {
    pollfd ready{fd, POLLIN, 0};
    while (!stop_)
      if (poll(&ready, 1, 20) == 1) return true;
    return false;
  }

  void serve() {
    if (!wait_readable(listener_)) return;
    const int guest = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    while (guest >= 0 && wait_readable(guest)) {
      alignas(8) unsigned char bytes[wire::kMaxMessageBytes];
      const ssize_t got = recv(guest, bytes, sizeof bytes, 0);
      if (got < ssize_t(sizeof(wire::Header))) break;
      wire::Header header;
      std::memcpy(&header, bytes, sizeof header);
      if (!answer(guest, header, bytes)) break;
    }
    if (guest >= 0) close(guest);
  }

  template <typename Record>
  Record record_for(const wire::Header& request) {
    Record record{};
    record.header = wire::make_header(wire::Type::kAnswer, sizeof record, request.sequence, 0);
    return record;
  }

  // Answers to requests the guest never made, from its hello on, for as long
  // as it listens: several senders keep its queue full, so that one is
  // always waiting.
  void flood_with_stale_answers(int guest) {
    std::vector<std::thread> senders;
    for (uint32_t t = 0; t < 4; ++t) {
      senders.emplace_back([this, guest, t] {
        share_cpu_with_guest(kNormal);
        wire::Header request = wire::make_header(wire::Type::kCreate, 0, 0x80000000u + (t << 24), 0);
        auto record = record_for<wire::Answer>(request);
        record.request_type = request.type;
        record.value = kId;
        while (!stop_ && send(guest, &record, sizeof record, MSG_NOSIGNAL) > 0) ++record.header.sequence;
      });
    }
    for (std::thread& sender : senders) sender.join();
  }

  bool answer(int guest, const wire::Header& header, const unsigned char* bytes) {
    switch (static_cast<wire::Type>(header.type)) {
      case wire::Type::kHello: {
        auto record = record_for<wire::HelloAnswer>(header);
        record.version = wire::kVersion;
        if (send(guest, &record, sizeof record, MSG_NOSIGNAL) <= 0) return false;
        if (lie_ == Lie::kStaleAnswers) flood_with_stale_answers(guest);
        return lie_ != Lie::kStaleAnswers;
      }
      case wire::Type::kCreate: {
        std::memcpy(&create_, bytes, sizeof create_);
        auto record = record_for<wire::Answer>(header);
        record.request_type = header.type;
        record.value = kId;
        return send(guest, &record, sizeof record, MSG_NOSIGNAL) > 0;
      }
      case wire::Type::kMap: {
        const uint64_t bytes_needed = uint64_t(create_.width) * create_.height * 4;
        const uint64_t file_bytes = lie_ == Lie::kFileTooSmall ? 4096 : bytes_needed;
        const bool sealed = lie_ != Lie::kUnsealedFileShrunkAfterUse;
        if (file_ < 0) {
          file_ = memfd_create("lying-host", MFD_CLOEXEC | MFD_ALLOW_SEALING);
          if (ftruncate(file_, off_t(file_bytes)) != 0) return false;
          if (sealed && fcntl(file_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
            return false;
        }
        auto record = record_for<wire::MapAnswer>(header);
        record.width = create_.width;
        record.height = create_.height;
        record.gl_format = create_.gl_format;
        record.gl_type = create_.gl_type;
        record.byte_count = bytes_needed;
        return wire::send_message(guest, &record, sizeof record, file_, MSG_NOSIGNAL) > 0;
      }
      case wire::Type::kUpdate:
        if (lie_ == Lie::kUnsealedFileShrunkAfterUse && ftruncate(file_, 0) != 0) return false;
        return true;
      case wire::Type::kStage: {
        wire::StageRequest request;
        std::memcpy(&request, bytes, sizeof request);
        auto record = record_for<wire::StageAnswer>(header);
        record.status = -ENOSPC;
        if (lie_ == Lie::kZeroesStagePage && stage_file_ < 0) {
          stage_file_ = memfd_create("lying-stage", MFD_CLOEXEC | MFD_ALLOW_SEALING);
          const uint64_t length = (wire::kStagePixelsOffset + request.bytes + 4095) / 4096 * 4096;
          if (ftruncate(stage_file_, off_t(length)) != 0 ||
              fcntl(stage_file_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
            return false;
          record.status = 0;
          record.stage = 0x5678;
          record.bytes = request.bytes;
          void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, stage_file_, 0);
          if (page == MAP_FAILED) return false;
          // All of the page but the copied ticket, again and again.
          zeroing_ = std::thread([this, page] {
            auto* bytes = static_cast<volatile unsigned char*>(page);
            while (!stop_)
              for (size_t i = sizeof(wire::StageControl); i < 4096; ++i) bytes[i] = 0;
            munmap(page, 4096);
          });
        }
        return wire::send_message(guest, &record, sizeof record, record.status == 0 ? stage_file_ : -1,
                                  MSG_NOSIGNAL) > 0;
      }
      case wire::Type::kStagedUpdate: {
        // Copied at once: the stage is the guest's again.
        wire::StagedUpdateRequest request;
        std::memcpy(&request, bytes, sizeof request);
        const wire::StageControl control{request.ticket};
        return pwrite(stage_file_, &control, sizeof control, 0) == ssize_t(sizeof control);
      }
      default:
        return true;
    }
  }

  std::string path_;
  Lie lie_;
  int listener_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  wire::CreateRequest create_{};
  int file_ = -1;
  int stage_file_ = -1;
  std::thread zeroing_;
};

class LyingHosts : public GuestFixture {
 protected:
  // Runs `body` in a guest of the lying host with its log in a file of its
  // own; the guest's exit status (128 + signal when killed), and its log.
  int run_guest(LyingHost::Lie lie, const std::function<int()>& body, std::string& log,
                const char* timeout_ms = "2000") {
    const std::string path = host_.directory() + "/lying.sock";
    const std::string log_path = host_.directory() + "/lying-guest.log";
    LyingHost lying(path, lie);
    if (!lying.bound()) return -1;
    const pid_t child = fork();
    if (child == 0) {
      setenv("ZEL_HOST_SOCKET", path.c_str(), 1);
      setenv("ZEL_HOST_TIMEOUT_MS", timeout_ms, 1);
      const int file = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (file < 0 || dup2(file, STDERR_FILENO) < 0) _exit(120);
      _exit(body());
    }
    // A guest whose call never returns is stopped after a long while.
    int status = -1;
    const bool ended = eventually([&] {
      int raw = 0;
      if (waitpid(child, &raw, WNOHANG) != child) return false;
      status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return true;
    }, 30.0);
    if (!ended) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
      status = 125;
    }
    std::ifstream file(log_path);
    std::stringstream text;
    text << file.rdbuf();
    log = text.str();
    return status;
  }

  // Allocates a 64x64 buffer and draws it whole twice: the second draw
  // writes into whatever libzel mapped for the first.
  int draw_twice() {
    buffer_handle_t handle = nullptr;
    int stride = 0;
    if (allocator_->alloc(allocator_, 64, 64, HAL_PIXEL_FORMAT_RGBA_8888, kCpuUsage, &handle,
                          &stride) != 0)
      return 2;
    ZelClientBuffer* buffer = zel_buffer(handle);
    for (unsigned round = 0; round < 2; ++round)
      if (draw(module_, buffer, {0, 0, 64, 64}, round) != 0) return 3;
    return 0;
  }
};

TEST_F(LyingHosts, MemoryFilesThatCouldShrinkOrAreShortAreNeverMapped) {
  struct Case {
    const char* what;
    LyingHost::Lie lie;
    const char* log_says;  // nullptr: the file is taken and nothing is logged
  };
  const Case cases[] = {
      {"unsealed, shrunk once the guest wrote into it", LyingHost::Lie::kUnsealedFileShrunkAfterUse,
       ": refusing the memory file of host buffer 0x1234: it is not sealed against shrinking"},
      {"sealed, one page for a buffer of four", LyingHost::Lie::kFileTooSmall,
       ": refusing the memory file of host buffer 0x1234: it holds 4096 bytes, the buffer needs 16384"},
      {"sealed and of the right size", LyingHost::Lie::kHonest, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string log;
    EXPECT_EQ(run_guest(c.lie, [&] { return draw_twice(); }, log), 0)
        << "the guest failed at this step (128 + signal when killed)";
    if (c.log_says != nullptr) EXPECT_NE(log.find(c.log_says), std::string::npos) << log;
    else EXPECT_EQ(log.find("refusing the memory file"), std::string::npos) << log;
  }
}

// The stage's first page is the host's to write; libzel once kept its
// block's record there, and freed a pointer into the mapping with free()
// (SIGABRT) once a host had zeroed it.
TEST_F(LyingHosts, AStagePageTheHostZeroesCostsTheGuestNothing) {
  std::string log;
  const int status = run_guest(LyingHost::Lie::kZeroesStagePage, [&] {
    buffer_handle_t handle = nullptr;
    int stride = 0;
    if (allocator_->alloc(allocator_, 256, 256, HAL_PIXEL_FORMAT_RGBA_8888, kCpuUsage, &handle,
                          &stride) != 0)
      return 2;
    // Half the rows: a 128 KiB scratch copy, which lies in the stage.
    for (unsigned round = 0; round < 20; ++round)
      if (draw(module_, zel_buffer(handle), {0, 0, 256, 128}, round) != 0) return 3;
    return allocator_->free(allocator_, handle) == 0 ? 0 : 4;
  }, log);
  EXPECT_EQ(status, 0) << "the guest failed at this step (128 + signal when killed)\n" << log;
}

TEST_F(LyingHosts, AStreamOfAnswersToOtherRequestsDoesNotHoldACallPastItsDeadline) {
  std::string log;
  const int status = run_guest(LyingHost::Lie::kStaleAnswers, [&] {
    buffer_handle_t handle = nullptr;
    int stride = 0;
    // The create is given up on, so alloc fails.
    share_cpu_with_guest(kIdle);
    const auto start = std::chrono::steady_clock::now();
    const int status = allocator_->alloc(allocator_, 8, 8, HAL_PIXEL_FORMAT_RGBA_8888, kCpuUsage,
                                         &handle, &stride);
    std::fprintf(stderr, "alloc returned %d after %lld ms\n", status,
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - start).count()));
    return status == -1 ? 0 : 2;
  }, log, "300");
  EXPECT_EQ(status, 0) << "125: the call had not returned after 30 s\n" << log;
  std::printf("%s", log.c_str());
  EXPECT_NE(log.find(": the host renderer took longer than 300 ms over a create request"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace zel::test
