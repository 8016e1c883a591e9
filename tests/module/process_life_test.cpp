// The module across a process's life: children forked while other threads
// are inside it, and calls made after main returns.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "module_fixture.h"

namespace {

class ProcessLifeTest : public ModuleTest {
 protected:
  buffer_handle_t h(const ZelClientBuffer* b) { return reinterpret_cast<buffer_handle_t>(b); }

  // One buffer's life in the allocating process and through a registered copy,
  // with no assertion machinery: a forked child runs it too.
  bool cycle() {
    buffer_handle_t handle = nullptr;
    int stride = 0;
    if (allocator()->alloc(allocator(), 8, 8, 1, 0x33, &handle, &stride) != 0) return false;
    ZelClientBuffer* b = zel_buffer(handle);
    ZelClientBuffer copy = *b;
    copy.fd = dup(b->fd);
    void* vaddr = nullptr;
    bool ok = module()->lock(module(), handle, 0x33, 0, 0, 2, 2, &vaddr) == 0 &&
              module()->unlock(module(), handle) == 0 &&
              module()->registerBuffer(module(), h(&copy)) == 0 &&
              module()->lock(module(), h(&copy), 0x33, 0, 0, 8, 8, &vaddr) == 0 &&
              module()->unlock(module(), h(&copy)) == 0 &&
              module()->unregisterBuffer(module(), h(&copy)) == 0;
    close(copy.fd);
    return allocator()->free(allocator(), handle) == 0 && ok;
  }
};

// Children forked at random moments while four threads run the module's
// every operation must be able to use it at once; a child that has not
// finished within the bound is killed and counted.
TEST_F(ProcessLifeTest, ChildForkedWhileThreadsAreInsideTheModuleCanUseIt) {
  transport().keep_calls = false;
  std::atomic<bool> stop{false};
  std::atomic<int> failed_cycles{0};
  std::vector<std::thread> busy;
  for (int t = 0; t < 4; ++t)
    busy.emplace_back([&] {
      ZelClientBuffer* held = allocate(16, 16, 1, 0x33);
      while (!stop) {
        failed_cycles += cycle() ? 0 : 1;
        void* vaddr = nullptr;
        for (int i = 0; i < 10000; ++i) {  // the calls every frame makes, mostly
          module()->lock(module(), h(held), 0x33, 0, 0, 0, 0, &vaddr);
          module()->unlock(module(), h(held));
        }
      }
      release(held);
    });

  constexpr int kChildren = 100;
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    const timespec pause{0, 200'000 + 37'000 * (i % 11)};
    nanosleep(&pause, nullptr);
    const pid_t child = fork();
    if (child == 0) _exit(cycle() && cycle() ? 0 : 1);
    ASSERT_GT(child, 0);
    children.push_back(child);
  }
  stop = true;
  for (std::thread& thread : busy) thread.join();
  EXPECT_EQ(failed_cycles, 0);

  int hung = 0, failed = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (pid_t child : children) {
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        ++hung;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  EXPECT_EQ(hung, 0) << "children that never returned from their first calls";
  EXPECT_EQ(failed, 0) << "of " << kChildren << " children";
}

// In a program of its own: an atexit handler registered before the module is
// loaded, and a static destructor, both run after the transport library's
// destructors.
TEST_F(ProcessLifeTest, CallsFromExitHandlersAndStaticDestructorsWork) {
  const std::string command =
      std::string(ZEL_EXIT_PROBE) + " " + ZEL_LIBRARY_DIR + "/recording/libzel.so 2>&1";
  FILE* probe = popen(command.c_str(), "r");
  ASSERT_NE(probe, nullptr);
  std::string output;
  std::array<char, 256> chunk{};
  while (fgets(chunk.data(), chunk.size(), probe) != nullptr) output += chunk.data();
  const int status = pclose(probe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_EQ(output, "unregister 0\nfree 0\ndestructor free 0\n");
}

}  // namespace
