/*
 * Takes the calls a module under test makes for logging, memory, tracing and buffers, notes them
 * and answers as the test has chosen. The exported C functions share one process-wide Transport:
 * tests set its switches beforehand and read its lists afterwards, under the same mutex. Most
 * buffer calls go through make_call and record, which takes the lock itself, while record_locked
 * is for callers that already hold it. The mutex is not recursive, so mixing up the two would
 * deadlock. reset starts a new test from the defaults.
 */
#include "recording_transport.h"

#include <pthread.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "export.h"
#include "gl_formats.h"
#include "host_calls.h"
#include "support_calls.h"

namespace recording {

// Never destroyed, and taken by fork(), like the state of the library it
// stands in for: the module's calls from exit handlers and from children
// forked while other threads record still reach it.
Transport& transport() {
  static Transport* instance = new Transport;
  return *instance;
}

std::mutex& transport_mutex() {
  static std::mutex* instance = [] {
    auto* mutex = new std::mutex;
    // fork() copies only the calling thread. Taking the lock first and releasing it on both sides
    // keeps the child from inheriting a mutex held by a thread it does not have.
    pthread_atfork([] { transport_mutex().lock(); }, [] { transport_mutex().unlock(); },
                   [] { transport_mutex().unlock(); });
    return mutex;
  }();
  return *instance;
}

std::vector<HostCall> Transport::calls_named(const std::string& name) const {
  std::vector<HostCall> found;
  // Returns copies and takes no lock, so the caller must hold the mutex if other threads may still
  // record.
  for (const HostCall& call : calls)
    if (call.name == name) found.push_back(call);
  return found;
}

std::vector<LogLine> Transport::lines_at(int level) const {
  std::vector<LogLine> found;
  for (const LogLine& line : lines)
    if (line.level == level) found.push_back(line);
  return found;
}

void reset() {
  std::lock_guard lock(transport_mutex());
  Transport& t = transport();
  // Moved out before the assignment wipes the recorder. Otherwise a later tq_free of such a block
  // would count as foreign and leave it allocated.
  std::map<void*, std::uint32_t> live = std::move(t.live_blocks);
  t = Transport{};
  t.live_blocks = std::move(live);  // blocks still out are still out
  __atomic_store_n(&_ZelTracingInited, 0, __ATOMIC_RELEASE);
  __atomic_store_n(&_ZelTracingEnabled, 0, __ATOMIC_RELEASE);
}

}  // namespace recording

namespace {

using recording::HostCall;

HostCall make_call(const char* name, std::uint64_t id = 0, std::vector<std::int64_t> args = {}) {
  HostCall call;
  call.name = name;
  call.id = id;
  call.args = std::move(args);
  return call;
}

void record_locked(HostCall call) {
  recording::Transport& t = recording::transport();
  // Counted before the move below, which empties the call's name.
  t.call_counts[call.name]++;
  if (t.keep_calls) t.calls.push_back(std::move(call));
}

void record(HostCall call) {
  std::lock_guard lock(recording::transport_mutex());
  record_locked(std::move(call));
}

}  // namespace

extern "C" {
ZEL_EXPORT int _ZelTracingInited = 0;
ZEL_EXPORT int _ZelTracingEnabled = 0;
}

extern "C" ZEL_EXPORT int ZelUtilsTracingInit(void) {
  std::lock_guard lock(recording::transport_mutex());
  recording::transport().tracing_init_calls++;
  // The decision is stored before the flag that announces it, so a reader that sees the flag set
  // with acquire order also sees the decision.
  __atomic_store_n(&_ZelTracingEnabled, recording::transport().trace ? 1 : 0, __ATOMIC_RELEASE);
  __atomic_store_n(&_ZelTracingInited, 1, __ATOMIC_RELEASE);
  return 0;
}

extern "C" ZEL_EXPORT int TqLogPrint(int level, const char* tag, const char* format, ...) {
  // Formatting and locking may change errno, and a log call must not disturb the caller's.
  const int saved_errno = errno;
  va_list args;
  va_start(args, format);
  char* text = nullptr;
  int length = vasprintf(&text, format, args);
  va_end(args);
  {
    std::lock_guard lock(recording::transport_mutex());
    recording::transport().lines.push_back({level, tag, length >= 0 ? text : ""});
  }
  std::free(text);
  errno = saved_errno;
  return 0;
}

extern "C" ZEL_EXPORT void* tq_malloc(uint32_t size) {
  std::lock_guard lock(recording::transport_mutex());
  recording::Transport& t = recording::transport();
  t.malloc_sizes.push_back(size);
  // At 0 this fails and stays at 0, so later calls fail too. With 2, two calls succeed and the
  // third returns null; a negative count never runs down.
  if (t.mallocs_before_failure == 0) return nullptr;
  if (t.mallocs_before_failure > 0) t.mallocs_before_failure--;
  // A request for 0 bytes gets one, so that it does not look like a failure.
  void* block = std::malloc(size == 0 ? 1 : size);
  // Not cleared: the module must clear what it relies on.
  if (block != nullptr) std::memset(block, 0xA5, size);
  if (block != nullptr) t.live_blocks[block] = size;
  return block;
}

extern "C" ZEL_EXPORT int tq_free(void* block) {
  if (block == nullptr) return 0;
  {
    std::lock_guard lock(recording::transport_mutex());
    recording::Transport& t = recording::transport();
    // A block tq_malloc never handed out is counted and left alone: freeing
    // it would corrupt the heap of the process under test.
    if (t.live_blocks.erase(block) == 0) {
      t.foreign_frees++;
      return 0;
    }
  }
  // Freed after the entry is erased: in the other order, another thread could be given the same
  // address and lose its new entry.
  std::free(block);
  return 0;
}

extern "C" ZEL_EXPORT uint64_t ctlCreateBuffer(int32_t width, int32_t height, uint32_t glFormat,
                                               uint32_t glType) {
  // Held from choosing the id to recording the call, so ids appear in the list in rising order.
  std::lock_guard lock(recording::transport_mutex());
  recording::Transport& t = recording::transport();
  HostCall call = make_call("ctlCreateBuffer", 0, {width, height, glFormat, glType});
  // A failed creation keeps id 0 and uses up no id.
  if (!t.fail_create) call.id = t.next_id++;
  const std::uint64_t id = call.id;
  record_locked(std::move(call));
  return id;
}

extern "C" ZEL_EXPORT int32_t ctlDestroyBuffer(uint64_t id) {
  record(make_call("ctlDestroyBuffer", id));
  return 0;
}

extern "C" ZEL_EXPORT int32_t ctlRegisterBuffer(uint64_t id) {
  record(make_call("ctlRegisterBuffer", id));
  // Taken after record has released it.
  std::lock_guard lock(recording::transport_mutex());
  return recording::transport().register_result;
}

extern "C" ZEL_EXPORT int32_t ctlUnregisterBuffer(uint64_t id) {
  record(make_call("ctlUnregisterBuffer", id));
  return 0;
}

extern "C" ZEL_EXPORT int32_t ctlUpdateBuffer(uint64_t id, int32_t left, int32_t top, int32_t width,
                                              int32_t height, uint32_t glFormat, uint32_t glType,
                                              const void* pixels) {
  HostCall call = make_call("ctlUpdateBuffer", id, {left, top, width, height, glFormat, glType});
  call.pixels = pixels;
  {
    std::lock_guard lock(recording::transport_mutex());
    if (recording::transport().keep_calls) {
      const std::size_t count =
          std::size_t(width) * height * zel::gl_bytes_per_pixel(glFormat, glType);
      const auto* bytes = static_cast<const std::uint8_t*>(pixels);
      // Copied now, because the caller may reuse its memory after the call. The count assumes
      // packed rows.
      call.bytes.assign(bytes, bytes + count);
    }
  }
  record(std::move(call));
  return 0;
}

extern "C" ZEL_EXPORT int32_t ctlPostFramebuffer(void) {
  record(make_call("ctlPostFramebuffer"));
  return 0;
}

extern "C" ZEL_EXPORT int32_t ZelGetGlTransport(void) {
  std::lock_guard lock(recording::transport_mutex());
  return recording::transport().gl_transport;
}
