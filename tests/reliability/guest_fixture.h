// What the reliability tests share beyond hosted_guest.h: a host with
// inspection and a small display, memory shared with forked guests, and
// waiting for them.
#ifndef ZEL_TESTS_RELIABILITY_GUEST_FIXTURE_H
#define ZEL_TESTS_RELIABILITY_GUEST_FIXTURE_H

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "client_buffer.h"
#include "host_footprint.h"
#include "host_process.h"
#include "hosted_guest.h"
#include <hardware/gralloc.h>
#include <hardware/hardware.h>
#include "raw_client.h"

namespace zel::test {

inline constexpr int kDisplayWidth = 160;
inline constexpr int kDisplayHeight = 120;

// Memory shared by the test and its forked guests (counters, flags): one
// anonymous shared mapping holding a T, gone with the object.
template <typename T>
class SharedBlock {
 public:
  SharedBlock() {
    void* address = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    value_ = address == MAP_FAILED ? nullptr : new (address) T();
  }
  ~SharedBlock() {
    if (value_ != nullptr) munmap(value_, sizeof(T));
  }
  SharedBlock(const SharedBlock&) = delete;
  SharedBlock& operator=(const SharedBlock&) = delete;
  T* operator->() const { return value_; }
  T& operator*() const { return *value_; }

 private:
  T* value_ = nullptr;
};

// How a forked child ended: its exit status, or 128 + the signal.
inline int wait_for(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class GuestFixture : public HostedGuestTest {
 protected:
  explicit GuestFixture(std::vector<std::string> extra_options = {})
      : HostedGuestTest(host_options(extra_options)) {}

  static std::vector<std::string> host_options(const std::vector<std::string>& extra) {
    std::vector<std::string> options = {
        "--inspect", "--max-buffer-bytes", "268435456", "--display",
        std::to_string(kDisplayWidth) + "x" + std::to_string(kDisplayHeight)};
    options.insert(options.end(), extra.begin(), extra.end());
    return options;
  }

  void SetUp() override {
    const std::string geometry =
        std::to_string(kDisplayWidth) + "x" + std::to_string(kDisplayHeight) + "x32";
    setenv("ZEL_VFB_GEOMETRY", geometry.c_str(), 1);
    HostedGuestTest::SetUp();
  }

  // The host's counters once it has served everything sent before: the
  // inspector's request queues behind nothing, so wait for `done`.
  template <typename Condition>
  bool host_reaches(Condition done, double seconds = 20.0) {
    return eventually([&] { return done(inspector_.stats()); }, seconds);
  }
};

}  // namespace zel::test

#endif
