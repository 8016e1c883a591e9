/*
 * Sets the limits on what guests may make the host hold and counts connections against them.
 * Options are parsed into a Budgets first; fit_to_descriptor_limit() then reads the connection
 * bound and settles the memory file bound, so it has to run after the last option.
 * ConnectionLedger keeps a reference to a Budgets, which must outlive it, and pairs each admitted
 * connection with one release.
 */
#include "budgets.h"

#include <sys/resource.h>

#include <cstdlib>
#include <cstring>

#include "option_text.h"
#include "page_size.h"

namespace zel::host {

namespace {

// Descriptors the host keeps for itself beyond connections and memory
// files: listener, signals, the reserve, log, outputs and what they open.
constexpr uint64_t kOwnDescriptors = 64;

}  // namespace

const char kBudgetUsage[] =
    "budgets (a guest beyond one is refused and told which):\n"
    "  --max-connections N             connections in total (default 256)\n"
    "  --max-connections-per-user N    connections of one user (default 64)\n"
    "  --max-buffers N                 live buffers in total (default 16384)\n"
    "  --max-buffers-per-connection N  live buffers one connection created (default 4096)\n"
    "  --max-buffers-per-user N        live buffers the connections of one user created\n"
    "                                  (default 8192)\n"
    "  --max-buffer-bytes N            memory of all buffers (default 1 GiB)\n"
    "  --max-connection-bytes N        memory of one connection's buffers and stages (default 512 MiB)\n"
    "  --max-buffer-bytes-per-user N   memory of one user's buffers and stages (default 512 MiB)\n"
    "  --max-buffer-files N            memory files held for buffers (default: what the\n"
    "                                  descriptor limit leaves)\n"
    "  --max-layers N                  layers in one composition list (default 16, at most 32;\n"
    "                                  0: the host composes no lists, guests compose their frames)\n"
    "  (a buffer's memory is its pixels rounded up to pages, plus 4096 bytes; bytes may\n"
    "  be written 512M or 512MiB, with K, M, G or T)\n";

uint64_t buffer_charge(uint64_t pixel_bytes) {
  // With 4096-byte pages, 5000 bytes of pixels round up to 8192 and are charged 12288.
  return round_up_to_page(pixel_bytes) + kBufferFixedCost;
}

OptionMatch parse_budget_option(int argc, char** argv, int& i, Budgets& budgets,
                                std::string& error) {
  // Exactly one of `count` and `bytes` is set in a row; which one picks the parser, the upper
  // bound and the field written.
  struct Bound {
    const char* option;
    uint32_t* count;
    uint64_t* bytes;
    uint64_t most = 0;  // 0: what the field holds
    uint64_t least = 1;
  };
  const Bound bounds[] = {
      {"--max-connections", &budgets.connections, nullptr},
      {"--max-connections-per-user", &budgets.connections_per_user, nullptr},
      {"--max-buffers", &budgets.buffers, nullptr},
      {"--max-buffers-per-connection", &budgets.buffers_per_connection, nullptr},
      {"--max-buffers-per-user", &budgets.buffers_per_user, nullptr},
      {"--max-buffer-bytes", nullptr, &budgets.bytes},
      {"--max-connection-bytes", nullptr, &budgets.bytes_per_connection},
      {"--max-buffer-bytes-per-user", nullptr, &budgets.bytes_per_user},
      {"--max-buffer-files", &budgets.buffer_files, nullptr},
      // 0 turns composition off: the hello tells guests to compose their own frames.
      {"--max-layers", &budgets.layers, nullptr, wire::kMaxComposeLayers, 0},
  };
  for (const Bound& bound : bounds) {
    if (std::strcmp(argv[i], bound.option) != 0) continue;
    // `i` moves onto the value here, so the caller's loop continues after it. An option that ends
    // the command line passes null to the parser.
    const char* value = i + 1 < argc ? argv[++i] : nullptr;
    uint64_t number = 0;
    // A count is capped at UINT32_MAX so that the narrowing cast below loses nothing.
    const uint64_t most = bound.most != 0 ? bound.most : bound.count != nullptr ? UINT32_MAX : UINT64_MAX;
    const bool read = bound.count != nullptr ? parse_whole_number(value, bound.least, most, number)
                                             : parse_byte_count(value, bound.least, most, number);
    if (!read) {
      error = std::string(bound.option) +
              (bound.count != nullptr ? " wants a count from " + std::to_string(bound.least)
                                      : " wants a number of bytes from 1, such as 536870912, 512M or 512MiB");
      if (bound.most != 0) error += " to " + std::to_string(bound.most);
      return OptionMatch::kRefused;
    }
    if (bound.count != nullptr) *bound.count = static_cast<uint32_t>(number);
    else *bound.bytes = number;
    return OptionMatch::kTaken;
  }
  return OptionMatch::kNotMine;
}

std::string fit_to_descriptor_limit(Budgets& budgets) {
  rlimit limit{};
  // When raising fails, the sums below use the old soft limit; when even reading fails, `limit`
  // stays zero and the floor of 16 files applies.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  const uint64_t descriptors = limit.rlim_cur == RLIM_INFINITY ? UINT32_MAX : limit.rlim_cur;
  const uint64_t spoken_for = uint64_t{budgets.connections} + kOwnDescriptors;
  // With 256 connections, 320 descriptors are spoken for: a limit of 1024 leaves 704 files, while
  // 330 gives the floor of 16. Comparing before subtracting keeps the unsigned difference from
  // wrapping.
  const uint64_t room = descriptors > spoken_for + 16 ? descriptors - spoken_for : 16;
  // An unset bound counts as the largest one, so the room decides; a bound given by option is only
  // ever lowered.
  const uint64_t asked = budgets.buffer_files != 0 ? budgets.buffer_files : UINT32_MAX;
  budgets.buffer_files = static_cast<uint32_t>(asked < room ? asked : room);
  return "descriptor limit " + std::to_string(descriptors) + ", memory files for buffers at most " +
         std::to_string(budgets.buffer_files);
}

// The total is checked before the map is touched, so a full host adds no entry for a new user.
// Neither count changes on a refusal.
wire::Budget ConnectionLedger::admit(uid_t uid) {
  if (total_ >= budgets_.connections) return wire::Budget::kConnections;
  uint32_t& of_user = per_user_[uid];
  if (of_user >= budgets_.connections_per_user) return wire::Budget::kUserConnections;
  ++of_user;
  ++total_;
  return wire::Budget::kNone;
}

// Call once per admit() that returned kNone. An unknown user leaves the total alone, and a user's
// entry goes with the last connection, so the map holds current users only.
void ConnectionLedger::release(uid_t uid) {
  auto it = per_user_.find(uid);
  if (it == per_user_.end()) return;
  --total_;
  if (--it->second == 0) per_user_.erase(it);
}

}  // namespace zel::host
