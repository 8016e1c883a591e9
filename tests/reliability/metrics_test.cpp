// --metrics: the host's counters as a Prometheus page, scraped while the
// demo runs. The page passes promtool's check and names each guest by pid
// and command; once the guests are gone its counters equal the host's own
// status line.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "demo_run.h"
#include "host_process.h"
#include "raw_client.h"

namespace zel::test {
namespace {

constexpr int kWidth = 320, kHeight = 180;

// The answer to GET http://127.0.0.1:PORT/metrics with `headers` (each
// ending in CRLF): its status code (0 when nothing answered) and its body.
struct Answer {
  int status = 0;
  std::string body;
};
Answer fetch(uint16_t port, const std::string& headers = "") {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
      char chunk[4096];
      for (ssize_t got; (got = recv(fd, chunk, sizeof chunk, 0)) > 0;) reply.append(chunk, size_t(got));
    }
  }
  close(fd);
  Answer answer;
  const size_t body = reply.find("\r\n\r\n");
  if (reply.rfind("HTTP/", 0) != 0 || body == std::string::npos) return answer;
  answer.status = std::atoi(reply.c_str() + reply.find(' ') + 1);
  answer.body = reply.substr(body + 4);
  return answer;
}

// The page, empty when nothing answers.
std::string scrape(uint16_t port) { return fetch(port).body; }

// The value of the series that begins with `series` (name and labels), or -1.
double value_of(const std::string& page, const std::string& series) {
  for (size_t at = page.find(series); at != std::string::npos; at = page.find(series, at + 1)) {
    if (at != 0 && page[at - 1] != '\n') continue;
    const size_t end = at + series.size();
    if (page[end] == ' ') return std::strtod(page.c_str() + end + 1, nullptr);
    const size_t labels_end = page.find("} ", end);  // label values may hold spaces
    if (page[end] == '{' && labels_end != std::string::npos)
      return std::strtod(page.c_str() + labels_end + 2, nullptr);
  }
  return -1;
}

// Whether `page` passes `promtool check metrics`; its words in `report`.
bool promtool_accepts(const std::string& page, const std::string& directory, std::string& report) {
  const std::string page_file = directory + "/page.txt";
  std::ofstream(page_file) << page;
  const std::string check = "promtool check metrics < " + page_file + " > " + page_file + ".check 2>&1";
  const bool accepted = std::system(check.c_str()) == 0;
  report = read_file(page_file + ".check");
  return accepted;
}

TEST(Metrics, ScrapedDuringTheDemoThePagePassesPromtoolAndAgreesWithTheStatusLine) {
  const uint16_t port = free_loopback_port();
  HostProcess host({"--inspect", "--display", std::to_string(kWidth) + "x" + std::to_string(kHeight),
                    "--metrics", std::to_string(port)});
  ASSERT_TRUE(host.start()) << host.log();
  RawClient inspector;
  ASSERT_TRUE(inspector.open(host.socket_path()));
  DemoRun demo(host.socket_path(), host.directory(), kWidth, kHeight);
  ASSERT_TRUE(eventually([&] { return inspector.stats().frames > 10 && demo.guests().size() == 4; },
                         20.0));

  const std::string page = scrape(port);
  std::string report;
  EXPECT_TRUE(promtool_accepts(page, host.directory(), report)) << report << page;
  for (const auto& [pid, command] : demo.guests()) {
    SCOPED_TRACE(command);
    const std::string labels = "{command=\"zel-demo\",pid=\"" + std::to_string(pid) + "\"}";
    const bool composes = command.find("--role compositor") != std::string::npos;
    EXPECT_GT(value_of(page, "zel_host_guest_upload_bytes_total" + labels), 0) << page;
    EXPECT_EQ(value_of(page, "zel_host_guest_frames_presented_total" + labels) > 0, composes) << page;
  }
  EXPECT_EQ(value_of(page, "zel_host_budget_refusals_total{budget=\"--max-buffers\"}"), 0) << page;

  ASSERT_EQ(demo.finish(), 128 + SIGINT) << demo.output();
  ASSERT_TRUE(eventually([&] { return inspector.stats().connections == 1; }));
  host.signal(SIGUSR1);
  std::smatch status;
  std::string log;  // what `status` points into
  ASSERT_TRUE(eventually([&] {
    log = host.log();
    return std::regex_search(log, status,
                             std::regex(R"(status: frames (\d+) \(posts (\d+)\), uploads (\d+) \((\d+) bytes\), )"
                                        R"(buffers (\d+) \((\d+) bytes\), connections (\d+))"));
  })) << host.log();
  const std::string after = scrape(port);
  const char* const series[] = {"zel_host_frames_presented_total", "zel_host_posts_total",
                                "zel_host_uploads_total",          "zel_host_upload_bytes_total",
                                "zel_host_buffers",                "zel_host_buffer_bytes",
                                "zel_host_connections"};
  for (size_t i = 0; i < std::size(series); ++i)
    EXPECT_EQ(value_of(after, series[i]), std::stod(status[i + 1])) << series[i] << "\n" << after;
}

// A guest's command name is bytes it chooses (prctl PR_SET_NAME), shown as
// a label value, which must be UTF-8 for the page to parse at all.
TEST(Metrics, AnyGuestNameLeavesThePageValid) {
  struct Case {
    const char* what;
    const char* name;    // at most 15 bytes, as the kernel keeps
    std::string shown;   // the label as the page writes it
  };
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  const Case cases[] = {
      {"bytes that are never UTF-8", "\xff\xfe\xfd-bytes", r + r + r + "-bytes"},
      {"a sequence cut short", "a\xe2\x82", "a" + r + r},
      {"an overlong slash and a surrogate", "\xc0\xaf\xed\xa0\x80", r + r + r + r + r},
      {"quotes, backslashes, a newline", "q\"b\\n\n", "q\\\"b\\\\n\\n"},
      {"control characters", "c\x01\x1f\x7f", "c\x01\x1f\x7f"},
      {"letters beyond ASCII", "gr\xc3\xbc\xc3\x9f", "gr\xc3\xbc\xc3\x9f"},
  };
  const uint16_t port = free_loopback_port();
  HostProcess host({"--metrics", std::to_string(port)});
  ASSERT_TRUE(host.start()) << host.log();
  int hold[2], ready[2];
  ASSERT_EQ(pipe(hold), 0);
  ASSERT_EQ(pipe(ready), 0);
  std::vector<pid_t> guests;
  for (const Case& c : cases) {
    const pid_t guest = fork();
    if (guest == 0) {
      close(hold[1]);
      prctl(PR_SET_NAME, c.name);
      RawClient client;
      if (!client.open(host.socket_path()) ||
          client.call_header_only(wire::Type::kGlTransport).status != 0)
        _exit(1);
      (void)!write(ready[1], "x", 1);
      char end;
      (void)!read(hold[0], &end, 1);  // connected until the test lets go
      _exit(0);
    }
    guests.push_back(guest);
  }
  close(hold[0]);
  close(ready[1]);
  size_t connected = 0;
  for (char got[8]; connected < std::size(cases);) {
    const ssize_t n = read(ready[0], got, sizeof got);
    ASSERT_GT(n, 0) << "a guest could not connect";
    connected += size_t(n);
  }
  const std::string page = scrape(port);
  close(hold[1]);
  close(ready[0]);
  for (pid_t guest : guests) waitpid(guest, nullptr, 0);
  std::string report;
  EXPECT_TRUE(promtool_accepts(page, host.directory(), report)) << report << page;
  for (const Case& c : cases)
    EXPECT_NE(page.find("command=\"" + c.shown + "\""), std::string::npos) << c.what << "\n" << page;
}

// Every budget has its series, the per-user ones among them, and a refusal
// counts under the option that refused it.
TEST(Metrics, RefusalsCountUnderEveryBudgetIncludingThoseOfOneUser) {
  const uint16_t port = free_loopback_port();
  HostProcess host({"--metrics", std::to_string(port), "--max-buffers-per-user", "2",
                    "--max-buffer-bytes-per-user", "1000000"});
  ASSERT_TRUE(host.start()) << host.log();
  RawClient guest;
  ASSERT_TRUE(guest.open(host.socket_path()));
  ASSERT_NE(guest.create(16, 16, wire::kGlRgba, wire::kGlUnsignedByte), 0u);
  EXPECT_EQ(guest.create(512, 512, wire::kGlRgba, wire::kGlUnsignedByte), 0u);  // 1 MiB of pixels
  ASSERT_NE(guest.create(16, 16, wire::kGlRgba, wire::kGlUnsignedByte), 0u);
  EXPECT_EQ(guest.create(16, 16, wire::kGlRgba, wire::kGlUnsignedByte), 0u);  // a third buffer

  const std::string page = scrape(port);
  for (uint32_t b = 1; b <= static_cast<uint32_t>(wire::kLastBudget); ++b) {
    const std::string option = wire::budget_option(static_cast<wire::Budget>(b));
    const bool refused = option == "--max-buffers-per-user" || option == "--max-buffer-bytes-per-user";
    EXPECT_EQ(value_of(page, "zel_host_budget_refusals_total{budget=\"" + option + "\"}"), refused ? 1 : 0)
        << option << "\n" << page;
  }
}

std::string base64(const std::string& text) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t at = 0; at < text.size(); at += 3) {
    uint32_t group = 0;
    const size_t count = std::min<size_t>(3, text.size() - at);
    for (size_t i = 0; i < 3; ++i)
      group = group << 8 | (i < count ? static_cast<unsigned char>(text[at + i]) : 0u);
    for (size_t i = 0; i < 4; ++i) out += i <= count ? kDigits[(group >> (18 - 6 * i)) & 63] : '=';
  }
  return out;
}

// Every local user can reach a loopback port, and the page names this
// user's guests (pids, commands, bytes): with a password file, it is shown
// only to a scraper that gives that password.
TEST(Metrics, WithAPasswordFileThePageIsShownOnlyForThePassword) {
  const uint16_t port = free_loopback_port();
  HostProcess host({"--metrics", std::to_string(port), "--metrics-password-file", "{dir}/scrape-password"});
  std::ofstream(host.directory() + "/scrape-password") << "tall-Orange-42\n";
  ASSERT_TRUE(host.start()) << host.log();
  RawClient guest;
  ASSERT_TRUE(guest.open(host.socket_path()));
  struct Case {
    const char* what;
    std::string headers;
    int status;
  };
  const auto basic = [](const std::string& credentials) {
    return "Authorization: Basic " + base64(credentials) + "\r\n";
  };
  const Case cases[] = {
      {"no credentials", "", 401},
      {"a wrong password", basic("prometheus:wrong"), 401},
      {"the password cut short", basic("prometheus:tall-Orange-4"), 401},
      {"the password with more after it", basic("prometheus:tall-Orange-421"), 401},
      {"the password, under any user name", basic("scraper:tall-Orange-42"), 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer answer = fetch(port, c.headers);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.body.find("zel_host_guest_upload_bytes_total{") != std::string::npos,
              c.status == 200) << answer.body;
  }
}

}  // namespace
}  // namespace zel::test
