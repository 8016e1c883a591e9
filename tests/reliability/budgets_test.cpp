// Guests that try to make the host hold too much: buffers by size, by
// number or by memory file, connections in total and per user, descriptors
// up to the host's limit, and descriptors of their own sent to the host
// (a socket set to linger makes its close wait). Each budget is a host
// option; a guest beyond one is told which, and the others are served on.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "guest_fixture.h"
#include "run_as_user.h"

namespace zel::test {
namespace {

using wire::Budget;

wire::CreateRequest create_request(int32_t width, int32_t height) {
  return wire::CreateRequest{{}, width, height, wire::kGlRgba, wire::kGlUnsignedByte};
}

// How many lines of the host's log name `text`.
size_t lines_naming(const std::string& log, const std::string& text) {
  size_t count = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
  return count;
}

struct BudgetCase {
  const char* what;
  std::vector<std::string> options;
  int32_t width, height;    // what the greedy guest creates, again and again
  int creates_that_fit;     // before the refusal
  Budget budget;            // the budget it is told of
  bool others_still_create; // a budget of one connection, not of all
};

TEST(Budgets, EachHoldsAndIsNamedWhileOtherGuestsAreServed) {
  const BudgetCase cases[] = {
      {"a buffer as large as the whole memory cap", {}, 16384, 16384, 0,
       Budget::kConnectionBytes, true},
      {"empty buffers are charged", {"--max-buffer-bytes", "1048576"}, 0, 0, 256, Budget::kBytes,
       false},
      {"tiny buffers hold memory files", {"--max-buffer-files", "100"}, 1, 1, 100,
       Budget::kBufferFiles, false},
      {"buffers of one connection", {"--max-buffers-per-connection", "50"}, 2, 2, 50,
       Budget::kConnectionBuffers, true},
      {"buffers in total", {"--max-buffers", "60"}, 2, 2, 60, Budget::kBuffers, false},
      {"memory of one connection", {"--max-connection-bytes", "1048576"}, 16, 16, 1048576 / 8192,
       Budget::kConnectionBytes, true},
  };
  for (const BudgetCase& c : cases) {
    SCOPED_TRACE(c.what);
    HostProcess host(c.options);
    ASSERT_TRUE(host.start()) << host.log();
    RawClient greedy;
    ASSERT_TRUE(greedy.open(host.socket_path()));
    int created = 0;
    Reply refusal;
    for (int i = 0; i < c.creates_that_fit + 1; ++i) {
      Reply reply = greedy.call(wire::Type::kCreate, create_request(c.width, c.height));
      if (reply.status != 0) {
        refusal = std::move(reply);
        break;
      }
      ++created;
    }
    EXPECT_EQ(created, c.creates_that_fit);
    EXPECT_EQ(refusal.status, wire::kBudgetRefusal);
    EXPECT_EQ(refusal.value, uint64_t(c.budget)) << "the budget named";
    // A burst of further refusals: the host's log names the budget once.
    for (int i = 0; i < 50; ++i) greedy.call(wire::Type::kCreate, create_request(c.width, c.height));
    RawClient other;
    ASSERT_TRUE(other.open(host.socket_path()));
    const Reply theirs = other.call(wire::Type::kCreate, create_request(64, 64));
    if (c.others_still_create) EXPECT_EQ(theirs.status, 0) << "another guest is refused too";
    else EXPECT_EQ(theirs.value, uint64_t(c.budget));
    EXPECT_EQ(other.call_header_only(wire::Type::kGlTransport).status, 0);
    EXPECT_LE(lines_naming(host.log(), std::string("(") + wire::budget_option(c.budget) + ")"), 3u)
        << host.log();
  }
}

// Creates of many guests at once, on the host's several serving threads,
// each finding room for one more: the total holds all the same.
TEST(Budgets, TheTotalHoldsAgainstGuestsCreatingAtOnce) {
  constexpr int kTotal = 32, kGuests = 16, kEach = 4, kRounds = 20;
  HostProcess host({"--max-buffers", std::to_string(kTotal)});
  ASSERT_TRUE(host.start()) << host.log();
  std::vector<RawClient> guests(kGuests);
  for (RawClient& guest : guests) ASSERT_TRUE(guest.open(host.socket_path()));
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::vector<uint64_t>> made(kGuests);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int g = 0; g < kGuests; ++g)
      threads.emplace_back([&, g] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kEach; ++i) {
          const Reply reply = guests[g].call(wire::Type::kCreate, create_request(1, 1));
          if (reply.status == 0) made[g].push_back(reply.value);
        }
      });
    go = true;
    for (std::thread& thread : threads) thread.join();
    size_t created = 0;
    for (const auto& ids : made) created += ids.size();
    ASSERT_EQ(created, size_t(kTotal)) << "of " << kGuests * kEach << " creates at once";
    for (int g = 0; g < kGuests; ++g)
      for (uint64_t id : made[g])
        ASSERT_EQ(guests[g].call(wire::Type::kDestroy, wire::IdRequest{{}, id}).status, 0);
  }
}

TEST(Budgets, ConnectionsInTotalAndPerUser) {
  struct Case {
    const char* option;
    Budget budget;
  };
  for (const Case& c : {Case{"--max-connections", Budget::kConnections},
                        Case{"--max-connections-per-user", Budget::kUserConnections}}) {
    SCOPED_TRACE(c.option);
    HostProcess host({c.option, "5"});
    ASSERT_TRUE(host.start()) << host.log();
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 5; ++i) {
      clients.push_back(std::make_unique<RawClient>());
      ASSERT_TRUE(clients.back()->open(host.socket_path())) << "connection " << i;
    }
    RawClient one_too_many;
    ASSERT_TRUE(one_too_many.connect(host.socket_path()));
    wire::HelloRequest hello{{}, wire::kVersion, uint32_t(getpid())};
    const Reply refused = one_too_many.call(wire::Type::kHello, hello);
    ASSERT_EQ(refused.bytes.size(), sizeof(wire::HelloAnswer));
    wire::HelloAnswer answer;
    std::memcpy(&answer, refused.bytes.data(), sizeof answer);
    EXPECT_EQ(answer.status, wire::kBudgetRefusal);
    EXPECT_EQ(answer.budget, uint32_t(c.budget));
    EXPECT_EQ(clients.front()->call_header_only(wire::Type::kGlTransport).status, 0)
        << "the connections within the budget are served";
    clients.pop_back();
    EXPECT_TRUE(eventually([&] {
      RawClient again;
      return again.open(host.socket_path());
    })) << "a connection that ended makes room";
  }
}

// Under --allow-other-users one user's guests could take every buffer and
// all the memory; the others' creates were refused until they left.
TEST(Budgets, OneUserCannotTakeWhatAnotherUserNeeds) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run guests as users of their own";
  struct Case {
    const char* what;
    std::vector<std::string> options;
    int32_t width, height;  // what the greedy user creates
    int creates_that_fit;   // of its two connections together
    Budget budget;
  };
  const Case cases[] = {
      {"buffers", {"--max-buffers", "60", "--max-buffers-per-user", "40"}, 0, 0, 40,
       Budget::kUserBuffers},
      {"memory", {"--max-buffer-bytes", "2097152", "--max-buffer-bytes-per-user", "1048576"}, 16, 16,
       1048576 / 8192, Budget::kUserBytes},
  };
  const uid_t greedy_user = 300000 + static_cast<uid_t>(getpid() % 100000);
  const uid_t other_user = greedy_user + 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> options = {"--allow-other-users"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    HostProcess host(options);
    ASSERT_TRUE(host.start()) << host.log();
    ASSERT_EQ(chmod(host.directory().c_str(), 0755), 0);
    ASSERT_EQ(chmod(host.socket_path().c_str(), 0777), 0);
    struct Shared {
      std::atomic<int> created{-1};
      std::atomic<uint32_t> budget{0};
      std::atomic<bool> others_done{false};
    };
    SharedBlock<Shared> shared;
    // The greedy user's two connections create in turn until refused, and
    // hold what they made until the other user has had its turn.
    const pid_t greedy = run_as_user(greedy_user, [&] {
      RawClient first, second;
      if (!first.open(host.socket_path()) || !second.open(host.socket_path())) return 2;
      int created = 0;
      for (int i = 0; i < 2 * c.creates_that_fit + 2; ++i) {
        const Reply reply =
            (i % 2 == 0 ? first : second).call(wire::Type::kCreate, create_request(c.width, c.height));
        if (reply.status != 0) {
          shared->budget = static_cast<uint32_t>(reply.value);
          break;
        }
        ++created;
      }
      shared->created = created;
      for (int wait = 0; wait < 4000 && !shared->others_done; ++wait) usleep(5000);
      return 0;
    });
    ASSERT_TRUE(eventually([&] { return shared->created >= 0; }, 20.0));
    EXPECT_EQ(shared->created, c.creates_that_fit);
    EXPECT_EQ(shared->budget, uint32_t(c.budget)) << "the budget named";
    const pid_t other = run_as_user(other_user, [&] {
      RawClient guest;
      if (!guest.open(host.socket_path())) return 2;
      for (int i = 0; i < 4; ++i)
        if (guest.create(16, 16, wire::kGlRgba, wire::kGlUnsignedByte) == 0) return 1;
      return 0;
    });
    EXPECT_EQ(wait_for(other), 0) << "1: the other user's creates were refused\n" << host.log();
    shared->others_done = true;
    EXPECT_EQ(wait_for(greedy), 0);
    EXPECT_NE(host.log().find(std::string("(") + wire::budget_option(c.budget) + ")"),
              std::string::npos)
        << host.log();
  }
}

// A guest of the module whose host refuses it; what libzel logged.
class RefusedGuests : public GuestFixture {
 protected:
  RefusedGuests() : GuestFixture({"--max-connections-per-user", "3"}) {}

  std::string guest_log(const std::function<int()>& body, int& status) {
    const std::string log_path = host_.directory() + "/refused-guest.log";
    const pid_t child = fork();
    if (child == 0) {
      const int file = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (file < 0 || dup2(file, STDERR_FILENO) < 0) _exit(120);
      _exit(body());
    }
    status = wait_for(child);
    std::ifstream file(log_path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  // Without CPU usage: the guest's region is its header page alone.
  int alloc(int width, int height) {
    buffer_handle_t handle = nullptr;
    int stride = 0;
    return allocator_->alloc(allocator_, width, height, HAL_PIXEL_FORMAT_RGBA_8888,
                             GRALLOC_USAGE_HW_TEXTURE, &handle, &stride);
  }
};

TEST_F(RefusedGuests, LibzelLogsWhichBudgetTheHostNamed) {
  int status = -1;
  std::string log = guest_log([&] { return alloc(16384, 16384) == -1 ? 0 : 2; }, status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(log.find(": the host refused a buffer of 16384x16384: its budget "
                     "--max-connection-bytes is used up"),
            std::string::npos)
      << log;
  // The inspector is one connection of this user; two more fill the budget
  // once the host has seen the first guest go.
  ASSERT_TRUE(host_reaches([](const wire::StatsAnswer& s) { return s.connections == 1; }));
  RawClient second, third;
  ASSERT_TRUE(second.open(host_.socket_path()));
  ASSERT_TRUE(third.open(host_.socket_path()));
  log = guest_log([&] { return alloc(8, 8) == -1 ? 0 : 2; }, status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(log.find("refused this process: its budget --max-connections-per-user is used up"),
            std::string::npos)
      << log;
}

// A guest of another user is told why before the host closes it, and
// libzel names the cause, where before it saw the connection reset.
TEST_F(RefusedGuests, LibzelSaysWhichUserTheHostServes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a guest as another user";
  ASSERT_EQ(chmod(host_.directory().c_str(), 0755), 0);
  ASSERT_EQ(chmod(host_.socket_path().c_str(), 0777), 0);
  int status = -1;
  const std::string log = guest_log(
      [&] {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 120;
        return alloc(8, 8) == -1 ? 0 : 2;
      },
      status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(log.find("refused this process: it serves only uid 0, and this process runs as uid "
                     "65534 (start the host with --allow-other-users"),
            std::string::npos)
      << log;
}

// --- The host's descriptor limit ---

int open_descriptors(pid_t pid) {
  return static_cast<int>(descriptor_targets(pid).size());
}

TEST(HostDescriptors, AtTheLimitNewGuestsAreToldNoAndTheOthersServed) {
  HostProcess host({"--inspect"});
  ASSERT_TRUE(host.start()) << host.log();
  ZEL_SKIP_UNLESS_INSPECTABLE(host.pid());
  RawClient served;
  ASSERT_TRUE(served.open(host.socket_path()));
  const uint64_t own = served.create(8, 8, wire::kGlRgba, wire::kGlUnsignedByte);
  ASSERT_NE(own, 0u);
  // Room for a few more descriptors only.
  const rlim_t room = rlim_t(open_descriptors(host.pid())) + 8;
  const rlimit low{room, room};
  ASSERT_EQ(prlimit(host.pid(), RLIMIT_NOFILE, &low, nullptr), 0);

  std::vector<std::unique_ptr<RawClient>> flood;
  wire::HelloAnswer answer{};
  for (int i = 0; i < 40; ++i) {
    auto client = std::make_unique<RawClient>();
    ASSERT_TRUE(client->connect(host.socket_path()));
    const Reply reply = client->call(wire::Type::kHello, wire::HelloRequest{{}, wire::kVersion, 0});
    if (reply.bytes.size() != sizeof answer) {
      answer.status = 1;  // no answer at all
      break;
    }
    std::memcpy(&answer, reply.bytes.data(), sizeof answer);
    if (answer.status != 0) break;
    flood.push_back(std::move(client));
  }
  EXPECT_EQ(answer.status, wire::kBudgetRefusal) << "1: a new guest got no answer at all";
  EXPECT_EQ(answer.budget, uint32_t(Budget::kHostDescriptors));
  EXPECT_EQ(served.stats().status, 0) << "a guest that was there before is served on";
  EXPECT_EQ(served.update(own, 0, 0, 8, 8, wire::kGlRgba, wire::kGlUnsignedByte, 8 * 8 * 4), 0);
  flood.clear();
  EXPECT_TRUE(eventually([&] {
    RawClient again;
    return again.open(host.socket_path());
  })) << "once the flood has gone, new guests are served";
}

// --- Descriptors that guests send ---

// A TCP socket whose close waits: set to linger, with unsent data for a
// peer that never reads. Its peer stays open with the object.
class LingeringSocket {
 public:
  LingeringSocket() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    socket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    setsockopt(socket_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    if (connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    peer_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    setsockopt(peer_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const char bytes[4096] = {};
    while (send(socket_, bytes, sizeof bytes, MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
    const linger wait{1, 60};
    setsockopt(socket_, SOL_SOCKET, SO_LINGER, &wait, sizeof wait);
  }
  ~LingeringSocket() {
    // Closed here, it closes at once.
    const linger at_once{1, 0};
    if (socket_ >= 0) setsockopt(socket_, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
    for (int fd : {socket_, peer_, listener_})
      if (fd >= 0) close(fd);
  }
  // Gives up this process's copy, once another process holds the socket:
  // that one's close is then the one that waits.
  void hand_over() {
    close(socket_);
    socket_ = -1;
  }
  int fd() const { return socket_; }
  bool ready() const { return peer_ >= 0; }

 private:
  int listener_ = -1, socket_ = -1, peer_ = -1;
};

// Sends `bytes` with every descriptor of `fds` in one message.
bool send_with_descriptors(int socket, const void* bytes, size_t length, const std::vector<int>& fds) {
  iovec part{const_cast<void*>(bytes), length};
  std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
  std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  return sendmsg(socket, &message, MSG_NOSIGNAL) == ssize_t(length);
}

TEST(GuestDescriptors, NoneIsClosedOnTheServingThread) {
  struct Case {
    const char* what;
    std::vector<std::string> options;
  };
  // The first row runs as on a kernel without SO_PASSRIGHTS, so that it
  // also shows what an older host did.
  for (const Case& c : {Case{"closed off the serving thread", {"--inspect", "--without-passrights"}},
                        Case{"refused by the kernel", {"--inspect"}}}) {
    SCOPED_TRACE(c.what);
    HostProcess host(c.options);
    ASSERT_TRUE(host.start()) << host.log();
    ZEL_SKIP_UNLESS_INSPECTABLE(host.pid());
    RawClient inspector;
    ASSERT_TRUE(inspector.open(host.socket_path()));
    const int before = open_descriptors(host.pid());
    RawClient hostile;
    ASSERT_TRUE(hostile.open(host.socket_path()));
    const wire::Header post = wire::make_header(wire::Type::kPost, sizeof(wire::Header), 1,
                                                wire::kFlagAnswer);
    // A memory file, then a lingering socket: the host must not hold the
    // first nor wait for the second.
    const int memory_file = memfd_create("stray", MFD_CLOEXEC);
    const bool file_sent = hostile.send_raw(&post, sizeof post, memory_file);
    close(memory_file);
    if (file_sent) EXPECT_EQ(hostile.receive().status, -EBADMSG);
    else EXPECT_EQ(errno, EPERM);
    LingeringSocket lingering;
    ASSERT_TRUE(lingering.ready());
    const bool socket_sent = hostile.send_raw(&post, sizeof post, lingering.fd());
    EXPECT_EQ(socket_sent, file_sent) << "the kernel refuses both or neither";
    if (socket_sent) {
      lingering.hand_over();
      // The host refuses the message once it has let go of the socket.
      EXPECT_EQ(hostile.receive().status, -EBADMSG) << "the host froze closing what a guest sent";
    }
    EXPECT_EQ(inspector.stats().status, 0) << "the host froze closing what a guest sent";
    if (!file_sent) continue;
    // The most one message can carry (the kernel's SCM_MAX_FD), a lingering
    // socket last: none may be left for the kernel to close in the host's
    // receive, on the serving thread.
    LingeringSocket last;
    ASSERT_TRUE(last.ready());
    std::vector<int> many;
    for (int i = 0; i < 252; ++i) many.push_back(memfd_create("stray", MFD_CLOEXEC));
    many.push_back(last.fd());
    ASSERT_TRUE(send_with_descriptors(hostile.socket(), &post, sizeof post, many));
    for (int i = 0; i < 252; ++i) close(many[size_t(i)]);
    last.hand_over();
    EXPECT_EQ(hostile.receive().status, -EBADMSG) << "the host froze closing what a guest sent";
    EXPECT_EQ(inspector.stats().status, 0) << "the host froze closing what a guest sent";
    // Off the serving thread, everything is closed soon: the host drops the
    // sockets' linger, so none holds the closing thread.
    EXPECT_TRUE(eventually([&] { return open_descriptors(host.pid()) <= before + 1; }))
        << open_descriptors(host.pid()) << " descriptors, " << before << " before";
  }
}

// A 0-byte message reads as the guest's end; messages queued behind it come
// in the same receive, and their descriptors must go with the connection.
TEST(GuestDescriptors, ThoseBehindAGuestsEndInOneReceiveAreClosed) {
  HostProcess host({"--inspect", "--without-passrights"});
  ASSERT_TRUE(host.start()) << host.log();
  ZEL_SKIP_UNLESS_INSPECTABLE(host.pid());
  RawClient inspector;
  ASSERT_TRUE(inspector.open(host.socket_path()));
  const int before = open_descriptors(host.pid());
  const wire::Header post = wire::make_header(wire::Type::kPost, sizeof(wire::Header), 1, 0);
  const int memory_file = memfd_create("stray", MFD_CLOEXEC);
  const std::vector<int> copies(100, memory_file);  // each arrives as a descriptor of its own
  for (int round = 0; round < 3; ++round) {
    RawClient hostile;
    ASSERT_TRUE(hostile.open(host.socket_path()));
    // Stopped, the host finds everything queued at once: the end, then 7
    // messages behind it, in one receive of 8.
    host.signal(SIGSTOP);
    ASSERT_TRUE(eventually([&] { return is_stopped(host.pid()); }));
    ASSERT_EQ(send(hostile.socket(), "", 0, MSG_NOSIGNAL), 0);
    for (int i = 0; i < 7; ++i)
      ASSERT_TRUE(send_with_descriptors(hostile.socket(), &post, sizeof post, copies));
    host.signal(SIGCONT);
    ASSERT_TRUE(eventually([&] { return inspector.stats().connections == 1; }));
  }
  close(memory_file);
  EXPECT_TRUE(eventually([&] { return open_descriptors(host.pid()) <= before + 1; }))
      << open_descriptors(host.pid()) << " descriptors, " << before << " before";
}

// --- Registrations and answers ---

class Holds : public GuestFixture {};

// Nothing pairs registrations: a buffer registered twice by one guest is
// released by that guest's first unregister.
TEST_F(Holds, ARegistrationIsHeldOrNotNeverCounted) {
  RawClient creator, other;
  ASSERT_TRUE(creator.open(host_.socket_path()));
  ASSERT_TRUE(other.open(host_.socket_path()));
  const uint64_t id = creator.create(16, 16, wire::kGlRgba, wire::kGlUnsignedByte);
  ASSERT_NE(id, 0u);
  const wire::IdRequest request{{}, id};
  ASSERT_EQ(other.call(wire::Type::kRegister, request).status, 0);
  ASSERT_EQ(other.call(wire::Type::kRegister, request).status, 0);
  ASSERT_EQ(other.call(wire::Type::kUnregister, request).status, 0);
  EXPECT_EQ(other.call(wire::Type::kUnregister, request).status, -ENOENT)
      << "the first unregister ended the registration";
  ASSERT_EQ(creator.call(wire::Type::kDestroy, request).status, 0);
  EXPECT_TRUE(host_reaches([](const wire::StatsAnswer& s) { return s.live_buffers == 0; }))
      << "the buffer lived on for a registration already ended";
}

// A guest slow to read its answers loses none of them and keeps its
// connection (and with it its buffers); the others are served meanwhile.
TEST_F(Holds, AGuestThatReadsItsAnswersLateLosesNoneOfThem) {
  RawClient slow;
  ASSERT_TRUE(slow.open(host_.socket_path()));
  const uint64_t own = slow.create(16, 16, wire::kGlRgba, wire::kGlUnsignedByte);
  ASSERT_NE(own, 0u);
  const uint64_t connections = inspector_.stats().connections;
  // Map requests too: answers that carry a memory file.
  uint32_t sent = 0;
  for (uint32_t i = 0; i < 20000; ++i) {
    const bool map = i % 4 == 0;
    wire::IdRequest request{wire::make_header(map ? wire::Type::kMap : wire::Type::kGlTransport,
                                              map ? sizeof(wire::IdRequest) : sizeof(wire::Header),
                                              1000 + i, wire::kFlagAnswer),
                            own};
    const size_t length = map ? sizeof request : sizeof(wire::Header);
    if (send(slow.socket(), &request, length, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
      ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
      break;
    }
    ++sent;
  }
  EXPECT_EQ(inspector_.stats().connections, connections) << "the slow guest was dropped";
  RawClient other;
  ASSERT_TRUE(other.open(host_.socket_path()));
  EXPECT_NE(other.create(4, 4, wire::kGlRgb, wire::kGlUnsignedByte), 0u);
  for (uint32_t i = 0; i < sent; ++i) {
    const Reply reply = slow.receive();
    ASSERT_GE(reply.bytes.size(), sizeof(wire::Header)) << "answer " << i << " of " << sent;
    wire::Header header;
    std::memcpy(&header, reply.bytes.data(), sizeof header);
    ASSERT_EQ(header.sequence, 1000 + i) << "answers in order, none lost";
    ASSERT_EQ(reply.status, 0);
    if (i % 4 == 0) {
      ASSERT_TRUE(reply.fd) << "a map answer brings the memory file";
    }
  }
  std::printf("a slow guest sent %u requests before the host stopped reading; all answered\n", sent);
  EXPECT_EQ(slow.update(own, 0, 0, 16, 16, wire::kGlRgba, wire::kGlUnsignedByte, 16 * 16 * 4), 0);
}

// A host whose stderr nobody reads: a guest that provokes refusals by the
// thousand must not fill the pipe and so stop the host.
TEST(LogFlood, AHostWhoseLogNobodyReadsServesOn) {
  char pattern[] = "/tmp/zel-logflood-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string socket_path = std::string(pattern) + "/host.sock";
  int output[2];
  ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
  const pid_t host = fork();
  if (host == 0) {
    dup2(output[1], STDERR_FILENO);
    execl(ZEL_HOST_PATH, ZEL_HOST_PATH, "--socket", socket_path.c_str(), static_cast<char*>(nullptr));
    _exit(121);
  }
  close(output[1]);
  // Read until it listens, then never again.
  std::string start;
  char text[512];
  for (ssize_t got; start.find("listening on") == std::string::npos &&
                    (got = read(output[0], text, sizeof text)) > 0;)
    start.append(text, size_t(got));
  ASSERT_NE(start.find("listening on"), std::string::npos) << start;
  RawClient good, hostile;
  ASSERT_TRUE(good.open(socket_path));
  ASSERT_TRUE(hostile.open(socket_path));
  // Refusals whose lines would fill the pipe several times over.
  wire::Header bad = wire::make_header(wire::Type::kGlTransport, sizeof bad, 0, 0);
  bad.magic = 0;
  for (int i = 0; i < 5000; ++i) {
    if (send(hostile.socket(), &bad, sizeof bad, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) continue;
    pollfd room{hostile.socket(), POLLOUT, 0};
    if (poll(&room, 1, 1000) != 1) break;  // the host has stopped reading
    --i;
  }
  EXPECT_EQ(good.call_header_only(wire::Type::kGlTransport).status, 0)
      << "the host stopped, writing a log line nobody reads";
  kill(host, SIGKILL);
  waitpid(host, nullptr, 0);
  close(output[0]);
  unlink(socket_path.c_str());
  rmdir(pattern);
}

}  // namespace
}  // namespace zel::test
