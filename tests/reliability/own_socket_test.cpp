// The host's socket file is removed by whichever comes first at a stop that
// overruns its deadline: the stop itself, or the deadline's watch, which
// exits without the outputs. Both at once remove it once and leave nothing.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "listener.h"

namespace zel::test {
namespace {

TEST(OwnSocket, TheStopAndItsDeadlineRemoveItTogether) {
  char folder[] = "/tmp/zel-own-socket-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/host.sock";
  for (int round = 0; round < 20; ++round) {
    host::Listener listener;
    ASSERT_TRUE(listener.prepare(path, false));
    ASSERT_TRUE(listener.open(false));
    struct stat info {};
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    std::thread deadline([&] { listener.remove_own_socket(); });
    listener.remove_own_socket();
    deadline.join();
    EXPECT_NE(lstat(path.c_str(), &info), 0) << "round " << round;
  }
  rmdir(folder);
}

}  // namespace
}  // namespace zel::test
