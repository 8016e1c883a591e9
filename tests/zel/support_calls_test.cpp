// libzel.so's own log, trace and memory functions, as the module gets them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support_calls.h"

namespace {

std::string read_all(const char* path) {
  std::ifstream file(path);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

// The library opens its log file once, on its first line: this test runs in
// a process of its own (ctest starts one per test), and its child decides
// afresh.
TEST(LogTest, LinesCarryTimeTagAndLevelAndLeaveErrnoAlone) {
  char path[] = "/tmp/zel-log-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  struct stat file {};
  ASSERT_EQ(fstat(fd, &file), 0);
  close(fd);
  setenv("ZEL_LOG_FILE", path, 1);
  const pid_t journal = fork();
  if (journal == 0) {  // a journal that stamps lines itself gets no time
    const std::string stream = std::to_string(file.st_dev) + ":" + std::to_string(file.st_ino);
    setenv("JOURNAL_STREAM", stream.c_str(), 1);
    TqLogPrint(2, "ZEL", "[%d] %s: rejected\n", 5, "ZelGrallocLock");
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(journal, &status, 0), journal);
  EXPECT_EQ(read_all(path), "ZEL warning: [5] ZelGrallocLock: rejected\n");
  ASSERT_EQ(truncate(path, 0), 0);

  errno = EAGAIN;
  TqLogPrint(1, "ZEL", "%s: failed %d\n", "Name", 7);
  EXPECT_EQ(errno, EAGAIN);
  TqLogPrint(3, "ZEL", "[%d] %s: trace\n", 12, "Other");
  TqLogPrint(7, "ZEL", "odd\n");
  const std::string time = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )";
  EXPECT_TRUE(std::regex_match(read_all(path), std::regex(time + "ZEL error: Name: failed 7\n" + time +
                                                          "ZEL trace: \\[12\\] Other: trace\n" +
                                                          time + "ZEL level 7: odd\n")))
      << read_all(path);
  unlink(path);
}

TEST(TracingTest, DecisionComesFromTheSettingAndSurvivesRacingInits) {
  setenv("ZEL_TRACE", "1", 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { ZelUtilsTracingInit(); });
  for (auto& t : threads) t.join();
  EXPECT_NE(__atomic_load_n(&_ZelTracingInited, __ATOMIC_ACQUIRE), 0);
  EXPECT_NE(__atomic_load_n(&_ZelTracingEnabled, __ATOMIC_ACQUIRE), 0);
  setenv("ZEL_TRACE", "0", 1);
  ZelUtilsTracingInit();
  EXPECT_EQ(_ZelTracingEnabled, 0);
}

TEST(MemoryTest, BlocksAreUsableAndLargeOnesAreReused) {
  void* small = tq_malloc(88);
  ASSERT_NE(small, nullptr);
  std::memset(small, 1, 88);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(small) % 16, 0u);

  const std::uint32_t rectangle = 960 * 540 * 4;
  void* first = tq_malloc(rectangle);
  ASSERT_NE(first, nullptr);
  std::memset(first, 2, rectangle);
  tq_free(first);
  void* again = tq_malloc(rectangle - 4096);  // a smaller rectangle fits the kept block
  EXPECT_EQ(again, first);
  void* bigger = tq_malloc(rectangle + 1);
  ASSERT_NE(bigger, nullptr);
  std::memset(bigger, 3, rectangle + 1);
  tq_free(again);
  tq_free(bigger);
  tq_free(small);
  tq_free(nullptr);
  // A thread's kept block goes with the thread (the leak check of the
  // sanitizer build sees it otherwise).
  std::thread([rectangle] { tq_free(tq_malloc(rectangle)); }).join();
}

TEST(MemoryTest, SizesNearFourGibibytesFailInsteadOfWrapping) {
  EXPECT_EQ(tq_malloc(0xFFFFFFFFu), nullptr);
  EXPECT_EQ(tq_malloc(0xFFFFFFF8u), nullptr);
}

// A thread's kept block is released when the thread ends; for the main
// thread that happens inside exit(), before the atexit handlers run, which
// may still take and give back large blocks (an unlock's scratch copy).
TEST(MemoryTest, LargeBlocksStillWorkInExitHandlers) {
  constexpr std::uint32_t kLarge = 1 << 20;
  const pid_t child = fork();
  if (child == 0) {
    tq_free(tq_malloc(kLarge));  // the main thread now keeps a block
    std::atexit([] {
      for (int round = 0; round < 3; ++round) {
        auto* block = static_cast<unsigned char*>(tq_malloc(kLarge));
        if (block == nullptr) _exit(2);
        std::memset(block, round, kLarge);
        tq_free(block);
      }
    });
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
