// What the guests may make the host hold, each bound a host option: one
// connection, one user and all guests together. Counting against them is
// done where the resource lives (the buffer store for buffers, memory and
// memory files; the connection ledger below for connections).
#ifndef ZEL_HOST_BUDGETS_H
#define ZEL_HOST_BUDGETS_H

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

#include "option_text.h"
#include "zel_protocol.h"

namespace zel::host {

struct Budgets {
  uint32_t connections = 256;                            // --max-connections
  uint32_t connections_per_user = 64;                    // --max-connections-per-user
  uint32_t buffers = 16384;                              // --max-buffers
  uint32_t buffers_per_connection = 4096;                // --max-buffers-per-connection
  uint32_t buffers_per_user = 8192;                      // --max-buffers-per-user
  uint64_t bytes = uint64_t{1} << 30;                    // --max-buffer-bytes
  uint64_t bytes_per_connection = uint64_t{512} << 20;   // --max-connection-bytes
  uint64_t bytes_per_user = uint64_t{512} << 20;         // --max-buffer-bytes-per-user
  // --max-buffer-files; 0 (no bound) until fit_to_descriptor_limit() derives it.
  uint32_t buffer_files = 0;
  // --max-layers: layers in one composition list, up to wire::kMaxComposeLayers;
  // 0: the host composes no lists.
  uint32_t layers = 16;
};

// What a buffer costs against the memory budgets: its pixels rounded up to
// whole pages, plus a fixed cost for what the host keeps beside them (so
// that empty and tiny buffers count too).
inline constexpr uint64_t kBufferFixedCost = 4096;
uint64_t buffer_charge(uint64_t pixel_bytes);

// Takes argv[i] (and its value, advancing `i`) when it is a budget option.
OptionMatch parse_budget_option(int argc, char** argv, int& i, Budgets& budgets,
                                std::string& error);
extern const char kBudgetUsage[];

// Raises the soft descriptor limit to the hard one and keeps the memory
// files the host may hold under it, beside a descriptor for every allowed
// connection and a margin for the host's own. Returns a line for the log.
std::string fit_to_descriptor_limit(Budgets& budgets);

// Connections in total and per user.
class ConnectionLedger {
 public:
  explicit ConnectionLedger(const Budgets& budgets) : budgets_(budgets) {}
  // Budget::kNone when a connection of `uid` fits, and counts it.
  wire::Budget admit(uid_t uid);
  void release(uid_t uid);

 private:
  const Budgets& budgets_;
  uint32_t total_ = 0;
  std::map<uid_t, uint32_t> per_user_;
};

}  // namespace zel::host

#endif
