// A guest names the track it gets in the host's timeline: its process
// name, which it sets to whatever bytes it likes (prctl PR_SET_NAME).
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "host_process.h"
#include "raw_client.h"
#include "strict_json.h"

namespace zel::test {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(TimelineNames, AnyGuestNameLeavesTheTimelineValidJson) {
  struct Case {
    const char* what;
    const char* name;       // at most 15 bytes, as the kernel keeps
    const char* shown_as;   // the start of its track's name
  };
  const Case cases[] = {
      {"bytes that are never UTF-8", "\xff\xfe" "x", "\xEF\xBF\xBD\xEF\xBF\xBDx"},
      {"a sequence cut short", "a\xe2\x82", "a\xEF\xBF\xBD"},
      {"an overlong slash and a surrogate", "\xc0\xaf\xed\xa0\x80", "\xEF\xBF\xBD"},
      {"control characters, quotes, backslashes", "a\x01\x1f\"\\\x7f", "a\x01\x1f\"\\\x7f"},
      {"letters beyond ASCII", "gr\xc3\xbc\xc3\x9f", "gr\xc3\xbc\xc3\x9f"},
  };
  HostProcess host({"--trace", "{dir}/timeline.json"});
  ASSERT_TRUE(host.start()) << host.log();
  for (const Case& c : cases) {
    const pid_t guest = fork();
    if (guest == 0) {
      prctl(PR_SET_NAME, c.name);
      RawClient client;
      _exit(client.open(host.socket_path()) && client.call_header_only(wire::Type::kGlTransport).status == 0
                ? 0
                : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(guest, &status, 0), guest);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what;
  }
  ASSERT_EQ(host.stop(), 0) << host.log();
  std::string error;
  const auto timeline = read_strict_json(host.directory() + "/timeline.json", error);
  ASSERT_TRUE(timeline) << error;
  std::vector<std::string> names;
  for (const auto& event : *timeline)
    if (event.value("name", "") == "process_name") names.push_back(event["args"]["name"]);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(std::any_of(names.begin(), names.end(), [&](const std::string& name) {
      return name.rfind(c.shown_as, 0) == 0;
    }));
  }
}

// What a person looks for in the timeline: each guest's track named by its
// command line (the processes of one program tell their roles by their
// arguments), no host thread's track without an event (the serving threads
// record theirs on the guests' tracks), and a staged update's span with its
// bytes, like an update's.
TEST(TimelineTracks, NamedByCommandNoneEmptyAndStagedUpdatesWithTheirBytes) {
  HostProcess host({"--trace", "{dir}/timeline.json", "--serving-threads", "8", "--display", "64x64"});
  ASSERT_TRUE(host.start()) << host.log();
  constexpr int kSide = 64;
  constexpr uint64_t kBytes = uint64_t(kSide) * kSide * 4;
  const pid_t guest = fork();
  if (guest == 0) {
    RawClient client;
    const uint64_t id = client.open(host.socket_path())
                            ? client.create(kSide, kSide, wire::kGlRgba, wire::kGlUnsignedByte)
                            : 0;
    const Reply stage = client.call(wire::Type::kStage, wire::StageRequest{{}, kBytes});
    wire::StageAnswer answer{};
    if (id == 0 || stage.bytes.size() != sizeof answer) _exit(1);
    std::memcpy(&answer, stage.bytes.data(), sizeof answer);
    const wire::StagedUpdateRequest update{
        {{}, id, 0, 0, kSide, kSide, wire::kGlRgba, wire::kGlUnsignedByte, kBytes}, answer.stage, 1};
    const bool staged = answer.status == 0 && client.call(wire::Type::kStagedUpdate, update).status == 0;
    _exit(staged && client.post_and_wait() == 0 ? 0 : 1);  // the post: a span on the host's own track
  }
  int status = 0;
  ASSERT_EQ(waitpid(guest, &status, 0), guest);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const pid_t host_pid = host.pid();
  ASSERT_EQ(host.stop(), 0) << host.log();
  std::string error;
  const auto timeline = read_strict_json(host.directory() + "/timeline.json", error);
  ASSERT_TRUE(timeline) << error;

  // The guest is a fork of this test: its command line is this one's.
  std::string arguments = read_file("/proc/self/cmdline");
  arguments = arguments.substr(arguments.find('\0') + 1);
  while (!arguments.empty() && arguments.back() == '\0') arguments.pop_back();
  std::replace(arguments.begin(), arguments.end(), '\0', ' ');
  const std::string comm = read_file("/proc/self/comm");
  const std::string expected = comm.substr(0, comm.find('\n')) + (arguments.empty() ? "" : " " + arguments) +
                               " (pid " + std::to_string(guest) + ")";
  std::set<int> named_threads, busy_threads;
  std::string guest_track;
  uint64_t staged_bytes = 0;
  for (const auto& event : *timeline) {
    const int pid = event.value("pid", 0), tid = event.value("tid", 0);
    if (event.value("name", "") == "process_name" && pid == guest) guest_track = event["args"]["name"];
    if (event.value("name", "") == "thread_name" && pid == host_pid) named_threads.insert(tid);
    if (event.value("ph", "") != "M" && pid == host_pid) busy_threads.insert(tid);
    if (event.value("name", "") == "staged update" && pid == guest && event.contains("args") &&
        event["args"].is_object())
      staged_bytes = event["args"].value("bytes", uint64_t{0});
  }
  EXPECT_EQ(guest_track, expected);
  EXPECT_FALSE(busy_threads.empty()) << "the host's own tracks";
  for (const int tid : named_threads) EXPECT_EQ(busy_threads.count(tid), 1u) << "an empty track: thread " << tid;
  for (const int tid : busy_threads) EXPECT_EQ(named_threads.count(tid), 1u) << "a track with no name: thread " << tid;
  EXPECT_EQ(staged_bytes, kBytes);
}

}  // namespace
}  // namespace zel::test
