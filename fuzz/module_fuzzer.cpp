// Drives the module's entry points with arbitrary arguments and orders over
// the recording transport, and checks after every call that nothing was
// handed out or read beyond a buffer's region and that nothing leaks.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "fuzz_check.h"
#include <vector>

#include "buffer_map.h"
#include "client_buffer.h"
#include <hardware/gralloc.h>
#include "gralloc_session.h"
#include "recording_transport.h"

namespace {

constexpr std::uint32_t kPage = 4096;


// Borrowed pointers: the session in `load_module` owns the devices.
struct Module {
  const gralloc_module_t* gralloc;
  alloc_device_t* allocator;
  framebuffer_device_t* framebuffer;
};

// Open for the whole run.
Module load_module() {
  // Static, so the session outlives this call and the pointers returned below stay valid for every
  // later input.
  static const zel::GrallocSession session = zel::GrallocSession::open(
      ZEL_MODULE_FILE, zel::GrallocSession::Devices::kAllocatorAndFramebuffer);
  CHECK(session.ok());
  return {session.module(), session.allocator(), session.framebuffer()};
}

// A handle the harness holds: an allocation of this process, or a copy made
// as another process would receive it.
struct Held {
  // An original belongs to the module and goes back through the allocator's free; a copy is made
  // with new and deleted by `drop`.
  ZelClientBuffer* buffer;
  bool copy;
  bool registered = false;  // a copy the harness registered here successfully
};

buffer_handle_t h(const Held& held) { return reinterpret_cast<buffer_handle_t>(held.buffer); }

// Pixels start one page past `base`. Testing that first also keeps the subtraction from wrapping.
// In a region of 8192 bytes, a start at base + 4096 leaves room for 4096 bytes, and 4097 fails.
bool inside_region(const ZelClientBuffer& b, const void* start, std::uint64_t bytes) {
  const auto first = reinterpret_cast<std::uintptr_t>(start);
  const auto base = reinterpret_cast<std::uintptr_t>(b.base);
  return first >= base + kPage && first - base + bytes <= b.size;
}

class Session {
 public:
  explicit Session(const Module& module) : m_(module) {}
  // Every handle still held at the end of an input is released here, which the leak checks in the
  // entry point rely on.
  ~Session() {
    for (Held& held : held_) drop(held);
  }

  void run(FuzzedDataProvider& input) {
    for (int step = 0; step < 64 && input.remaining_bytes() > 0; ++step) {
      switch (input.ConsumeIntegralInRange<int>(0, 8)) {
        case 0: allocate(input); break;
        case 1: allocate_unrepresentable(input); break;
        case 2: lock(input); break;
        case 3: unlock(input); break;
        case 4: copy(input); break;
        case 5: registration(input); break;
        case 6: post(input); break;
        case 7: release(input); break;
        case 8: tamper(input); break;
      }
    }
  }

 private:
  // The pointer goes into `held_`, so it is valid only until the next push_back or erase; no step
  // keeps one for a later step.
  Held* pick(FuzzedDataProvider& input) {
    if (held_.empty()) return nullptr;
    return &held_[input.ConsumeIntegralInRange<std::size_t>(0, held_.size() - 1)];
  }

  void allocate(FuzzedDataProvider& input) {
    // Sixteen bits give negative, zero and moderate sizes. An area above 262144 pixels is cut by
    // height: 1024x1000 becomes 1024x256.
    int w = input.ConsumeIntegral<std::int16_t>();
    int h = input.ConsumeIntegral<std::int16_t>();
    const int format = input.ConsumeIntegralInRange<int>(-2, 7);
    const int usage = input.ConsumeIntegral<std::int32_t>();
    if (w > 0 && h > 0 && std::int64_t{w} * h > (1 << 18)) h = (1 << 18) / w;  // keep clearing cheap
    buffer_handle_t handle = nullptr;
    int stride = -1;
    const int status = m_.allocator->alloc(m_.allocator, w, h, format, usage, &handle, &stride);
    // Formats 1 to 5 are accepted, and the draw reaches beyond both ends. A zero width or height
    // is not an error: it must still give a handle with a stride equal to the width.
    if (format < 1 || format > 5 || w < 0 || h < 0) {
      CHECK(status == -EINVAL && handle == nullptr && stride == -1);
      return;
    }
    CHECK(status == 0 && handle != nullptr && stride == w);
    ZelClientBuffer* b = zel_buffer(handle);
    CHECK(b->size % kPage == 0 && b->size >= kPage);
    // Room for the pixels is demanded only when the usage has a bit in its low byte; otherwise the
    // single page checked above is enough.
    if ((usage & 0xFF) != 0) CHECK(b->size >= kPage + std::uint64_t(b->rowBytes) * b->height);
    held_.push_back({b, false});
  }

  void allocate_unrepresentable(FuzzedDataProvider& input) {
    const int w = input.ConsumeIntegral<std::int32_t>();
    const int h = input.ConsumeIntegral<std::int32_t>();
    const int usage = input.ConsumeIntegral<std::int32_t>() | 0x3;
    // The product cannot wrap, as two 31-bit sides times 4 stay below 2^64. 30000x30000 needs 3.6
    // billion bytes and is passed over; 40000x40000 needs 6.4 billion, more than 32 bits hold, and
    // must be refused, like any negative side.
    if (w >= 0 && h >= 0 && std::uint64_t(w) * std::uint64_t(h) * 4 < (std::uint64_t(1) << 32))
      return;  // representable: too big to clear on every run
    buffer_handle_t handle = nullptr;
    int stride = -1;
    CHECK(m_.allocator->alloc(m_.allocator, w, h, 1, usage, &handle, &stride) == -EINVAL);
    CHECK(handle == nullptr && stride == -1);
  }

  void lock(FuzzedDataProvider& input) {
    Held* held = pick(input);
    if (held == nullptr) return;
    const int l = input.ConsumeIntegral<std::int32_t>(), t = input.ConsumeIntegral<std::int32_t>();
    const int w = input.ConsumeIntegral<std::int32_t>(), hh = input.ConsumeIntegral<std::int32_t>();
    ZelClientBuffer& b = *held->buffer;
    // The variable's own address serves as a mark the module has no reason to produce, so a
    // refused lock can be seen to have left `vaddr` alone or cleared it.
    void* sentinel = &sentinel;
    void* vaddr = sentinel;
    const int status = m_.gralloc->lock(m_.gralloc, h(*held), 0x33, l, t, w, hh, &vaddr);
    if (status != 0) {
      CHECK(status == -EINVAL);
      CHECK(vaddr == sentinel || vaddr == nullptr);
      return;
    }
    CHECK(!held->copy || held->registered);  // a copy has a mapping here only once registered
    CHECK(l >= 0 && t >= 0 && w >= 0 && hh >= 0);
    // Widened to 64 bits so that the sums cannot overflow for extreme arguments that the module
    // wrongly accepted.
    CHECK(std::int64_t{l} + w <= b.width && std::int64_t{t} + hh <= b.height);
    // The address is that of the buffer's first pixel whatever rectangle was locked; it is not
    // moved by `l` and `t`.
    CHECK(vaddr == static_cast<char*>(b.base) + kPage);
    CHECK(inside_region(b, vaddr, std::uint64_t(b.width) * b.height * b.bpp));
  }

  void unlock(FuzzedDataProvider& input) {
    Held* held = pick(input);
    if (held == nullptr) return;
    // Cleared so that the loop below sees only the uploads made by this unlock, which must succeed
    // even on a handle that was never locked.
    recording::transport().calls.clear();
    CHECK(m_.gralloc->unlock(m_.gralloc, h(*held)) == 0);
    for (const recording::HostCall& call : recording::transport().calls_named("ctlUpdateBuffer")) {
      const ZelClientBuffer& b = *held->buffer;
      const std::int64_t l = call.args[0], t = call.args[1], w = call.args[2], hh = call.args[3];
      CHECK(l >= 0 && t >= 0 && w > 0 && hh > 0 && l + w <= b.width && t + hh <= b.height);
      CHECK(call.bytes.size() == std::uint64_t(w) * hh * b.bpp);
      // Only a full-size upload has to point into the region itself; for a smaller one just the
      // rectangle and the byte count are checked.
      if (w == b.width && hh == b.height) CHECK(inside_region(b, call.pixels, call.bytes.size()));
    }
  }

  void copy(FuzzedDataProvider& input) {
    Held* held = pick(input);
    if (held == nullptr || held_.size() >= 16) return;
    auto* copy = new ZelClientBuffer(*held->buffer);
    // The copy gets its own descriptor, so closing it in `drop` leaves the original's open.
    copy->fd = copy->fd >= 0 ? dup(copy->fd) : -1;
    // As its sender left it, or naming this process as if registered here.
    const int pids[] = {0, getpid() + 1, getpid()};
    copy->pid = pids[input.ConsumeIntegralInRange<int>(0, 2)];
    if (input.ConsumeBool()) copy->createdBuf = copy;    // landed where its allocator's record is
    held_.push_back({copy, true});
  }

  void registration(FuzzedDataProvider& input) {
    Held* held = pick(input);
    if (held == nullptr) return;
    if (input.ConsumeBool()) {
      const int status = m_.gralloc->registerBuffer(m_.gralloc, h(*held));
      // `register_result` is drawn from -5 to 1, so a positive status passes only when the
      // transport was set to give exactly that one.
      CHECK(status == 0 || status == recording::transport().register_result || status < 0);
      if (status == 0 && held->buffer->fd >= 0) CHECK(held->buffer->base != nullptr);
      // A failed attempt leaves the flag as it was, so a copy registered earlier still counts as
      // registered.
      if (status == 0) held->registered = true;
    } else {
      CHECK(m_.gralloc->unregisterBuffer(m_.gralloc, h(*held)) == 0);
      held->registered = false;
    }
  }

  void post(FuzzedDataProvider& input) {
    Held* held = pick(input);
    if (held == nullptr) return;
    const int status = m_.framebuffer->post(m_.framebuffer, h(*held));
    // The usage bit alone decides the answer, for originals and copies alike, registered or not.
    CHECK(status == ((held->buffer->usage & GRALLOC_USAGE_HW_FB) != 0 ? 0 : -EINVAL));
  }

  // What a sending process could have left in the fields it owns.
  void tamper(FuzzedDataProvider& input) {
    Held* held = pick(input);
    if (held == nullptr || !held->copy) return;
    ZelClientBuffer& b = *held->buffer;
    b.lockLeft = input.ConsumeIntegral<std::int32_t>();
    b.lockTop = input.ConsumeIntegral<std::int32_t>();
    b.lockWidth = input.ConsumeIntegral<std::int32_t>();
    b.lockHeight = input.ConsumeIntegral<std::int32_t>();
    // Once a copy is registered, `base` is this process's own mapping and must stay intact for
    // later locks and the unregistering. Before that it may be any value, and `lock` checks that
    // no such copy is accepted.
    if (!held->registered) b.base = reinterpret_cast<void*>(input.ConsumeIntegral<std::uintptr_t>());
  }

  void release(FuzzedDataProvider& input) {
    if (held_.empty()) return;
    const std::size_t index = input.ConsumeIntegralInRange<std::size_t>(0, held_.size() - 1);
    // Dropped before the erase, which only removes the entry and would lose the buffer pointer.
    drop(held_[index], input.ConsumeBool());
    held_.erase(held_.begin() + index);
  }

  // A copy goes as its platform would release it, or through free, which
  // must leave the platform's record and the sender's mapping alone.
  void drop(Held& held, bool free_copy = false) {
    ZelClientBuffer* b = held.buffer;
    if (held.copy) {
      // Free must leave the copy itself alive, since its descriptor is still read and closed below
      // and the harness deletes it.
      if (free_copy) CHECK(m_.allocator->free(m_.allocator, h(held)) == 0);
      m_.gralloc->unregisterBuffer(m_.gralloc, h(held));
      if (b->fd >= 0) close(b->fd);
      delete b;
      return;
    }
    m_.gralloc->unregisterBuffer(m_.gralloc, h(held));
    CHECK(m_.allocator->free(m_.allocator, h(held)) == 0);
  }

  const Module& m_;
  std::vector<Held> held_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Module module = load_module();
  recording::reset();
  // The counts are compared with these starting values, not with zero, because the devices stay
  // open between inputs and may hold entries of their own.
  const std::size_t registry = gZelBufferMap.size();
  const std::size_t blocks = recording::transport().live_blocks.size();
  {
    // The inner block ends the session, and with it every held handle, before the counts are
    // compared.
    FuzzedDataProvider input(data, size);
    recording::transport().register_result = input.ConsumeIntegralInRange<int>(-5, 1);
    Session session(module);
    session.run(input);
  }
  CHECK(gZelBufferMap.size() == registry);
  CHECK(recording::transport().live_blocks.size() == blocks);
  CHECK(recording::transport().foreign_frees == 0);
  return 0;
}
