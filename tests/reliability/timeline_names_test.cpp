// A guest names the track it gets in the host's timeline: its process
// name, which it sets to whatever bytes it likes (prctl PR_SET_NAME).
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "host_process.h"
#include "raw_client.h"
#include "strict_json.h"

namespace zel::test {
namespace {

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

}  // namespace
}  // namespace zel::test
