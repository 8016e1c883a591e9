/*
 * Makes, lends out and drops the memory files through which guests pass pixels. create() builds a
 * sealed, mapped file and charges it to its connection; claim() marks a stage busy and lends it
 * for one update; finish() publishes the ticket and clears the mark. The maps, the accounts and
 * the busy marks share one mutex. Shared pointers let a copy under way outlive drop_connection().
 */
#include "stage_store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "page_size.h"
#include "zel_protocol.h"

namespace zel::host {

namespace {

// No shrinking, so a guest holding the file cannot cut it short and make the host's mapping fault;
// F_SEAL_SEAL keeps the set of seals as it is.
constexpr int kStageSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

}  // namespace

const uint8_t* HostStage::pixels() const { return memory.data() + wire::kStagePixelsOffset; }

void HostStage::release(uint64_t ticket) const {
  auto* control = reinterpret_cast<uint64_t*>(memory.data() + offsetof(wire::StageControl, copied));
  // Release order: a guest that loads this ticket with acquire order and then reuses the pixels
  // cannot overtake the host's reads of them.
  __atomic_store_n(control, ticket, __ATOMIC_RELEASE);
}

uint64_t StageStore::footprint(uint64_t bytes) {
  return round_up_to_page(uint64_t{wire::kStagePixelsOffset} + bytes);
}

int StageStore::create(ConnectionId owner, uint64_t bytes, std::shared_ptr<const HostStage>& made,
                       UniqueFd& file, std::string& why) {
  if (bytes == 0 || bytes > max_bytes_) {
    why = "a stage of " + std::to_string(bytes) + " bytes is not one the host makes (at most " +
          std::to_string(max_bytes_) + ")";
    return -EINVAL;
  }
  {
    // Turns away a connection over its budget before any system call; the lock is then let go
    // while the file is made, so other connections are not held up.
    std::lock_guard lock(mutex_);
    const Account& account = accounts_[owner];
    if (account.stages >= max_stages_ || account.bytes + bytes > max_bytes_) {
      why = "the connection holds " + std::to_string(account.stages) + " stages of " +
            std::to_string(account.bytes) + " bytes; at most " + std::to_string(max_stages_) +
            " of " + std::to_string(max_bytes_) + " in all";
      return -ENOMEM;
    }
  }
  const uint64_t length = footprint(bytes);
  auto stage = std::make_shared<HostStage>();
  stage->owner = owner;
  // Rounding to pages can give more than was asked; this number is what the account is charged and
  // what claim() checks against.
  stage->bytes = length - wire::kStagePixelsOffset;
  UniqueFd memory_file(memfd_create("zel-host-stage", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  // Sealing comes after ftruncate(), which the grow seal would otherwise refuse.
  if (!memory_file || ftruncate(memory_file.get(), static_cast<off_t>(length)) != 0 ||
      fcntl(memory_file.get(), F_ADD_SEALS, kStageSeals) != 0) {
    const int error = errno;
    why = std::string("making a stage's memory file: ") + std::strerror(error);
    return -error;
  }
  Result<SharedMapping> memory = SharedMapping::map(memory_file, length, PROT_READ | PROT_WRITE);
  if (!memory.ok()) {
    why = std::string("mapping a stage: ") + std::strerror(-memory.status());
    return memory.status();
  }
  stage->memory = std::move(*memory);
  std::lock_guard lock(mutex_);
  Account& account = accounts_[owner];
  // Checked again: another thread of the same connection cannot be here,
  // but the bound must hold whatever serves it.
  if (account.stages >= max_stages_ || account.bytes + stage->bytes > max_bytes_) {
    why = "the connection's stage budget is used up";
    return -ENOMEM;
  }
  stage->id = next_id_++;
  ++account.stages;
  account.bytes += stage->bytes;
  total_bytes_ += stage->bytes;
  stages_.emplace(stage->id, stage);
  made = std::move(stage);
  file = std::move(memory_file);
  return 0;
}

std::shared_ptr<const HostStage> StageStore::claim(ConnectionId caller, uint64_t id,
                                                   uint64_t byte_count, int& status,
                                                   std::string& why) {
  std::lock_guard lock(mutex_);
  auto it = stages_.find(id);
  // An unknown id and another connection's id get the same answer.
  if (it == stages_.end() || it->second->owner != caller) {
    status = -ENOENT;
    why = "no stage " + std::to_string(id) + " of this connection";
    return nullptr;
  }
  HostStage& stage = *it->second;
  if (byte_count > stage.bytes) {
    status = -EINVAL;
    why = std::to_string(byte_count) + " bytes from a stage of " + std::to_string(stage.bytes);
    return nullptr;
  }
  if (stage.in_flight) {
    status = -EBUSY;
    why = "stage " + std::to_string(id) + " still carries an update";
    return nullptr;
  }
  stage.in_flight = true;
  status = 0;
  return it->second;
}

void StageStore::finish(const HostStage& stage, uint64_t ticket) {
  stage.release(ticket);
  std::lock_guard lock(mutex_);
  // Looked up by id, because the connection may have been dropped while its copy ran.
  if (auto it = stages_.find(stage.id); it != stages_.end()) it->second->in_flight = false;
}

size_t StageStore::drop_connection(ConnectionId connection) {
  std::lock_guard lock(mutex_);
  size_t dropped = 0;
  for (auto it = stages_.begin(); it != stages_.end();) {
    if (it->second->owner != connection) {
      ++it;
      continue;
    }
    total_bytes_ -= it->second->bytes;
    // Only the map's reference goes: a claimed stage stays mapped until its last holder lets go.
    it = stages_.erase(it);
    ++dropped;
  }
  accounts_.erase(connection);
  return dropped;
}

uint64_t StageStore::stage_bytes() const {
  std::lock_guard lock(mutex_);
  return total_bytes_;
}

}  // namespace zel::host
