/*
 * Composes frames by handing a layer list to the hardware composer and drawing here only the
 * layers it leaves as HWC_FRAMEBUFFER. open() comes first, since it makes the desktop buffer, the
 * eventfd and the vsync callback the rest relies on. compose() then builds the list, runs prepare,
 * lets draw_target() fill the target if needed, and runs set. Vsyncs reach wait_for_vsync()
 * through the eventfd that on_vsync() writes to.
 */
#include "host_composition.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "composition.h"

namespace demo {

namespace {

constexpr int kDesktopFormat = HAL_PIXEL_FORMAT_RGBX_8888;
constexpr int kBufferUsage = GRALLOC_USAGE_SW_WRITE_OFTEN | GRALLOC_USAGE_SW_READ_OFTEN;
constexpr int kTargetUsage = GRALLOC_USAGE_HW_FB | kBufferUsage;

void init_layer(hwc_layer_1_t& layer, buffer_handle_t handle, const Rect& rect) {
  std::memset(&layer, 0, sizeof layer);
  layer.compositionType = HWC_FRAMEBUFFER;
  layer.handle = handle;
  layer.blending = HWC_BLENDING_NONE;
  layer.sourceCropf = {0, 0, float(rect.w), float(rect.h)};
  // Edges, not a size: a 300x200 window at 100,50 gives 100,50,400,250 here, while its crop is
  // 0,0,300,200.
  layer.displayFrame = {rect.x, rect.y, rect.x + rect.w, rect.y + rect.h};
  // Points into the layer itself, so a layer must not be copied or moved between this call and the
  // end of set.
  layer.visibleRegionScreen = {1, &layer.displayFrame};
  // -1 means no fence; the zero left by memset would be a valid descriptor number.
  layer.acquireFenceFd = -1;
  layer.releaseFenceFd = -1;
  layer.planeAlpha = 255;
}

}  // namespace

bool HostComposition::open(const gralloc_module_t* module, alloc_device_t* allocator,
                           Screen screen) {
  module_ = module;
  allocator_ = allocator;
  screen_ = screen;
  session_ = zel::ComposerSession::open(nullptr);
  if (!session_.ok()) {
    std::fprintf(stderr, "zel-demo: compositor: cannot %s: %d\n", session_.failed_step(),
                 session_.status());
    return false;
  }
  const hw_module_t& m = session_.module()->common;
  std::printf("zel-demo: module \"%s\": %s by %s, composing on the host\n", m.id, m.name, m.author);
  std::fflush(stdout);
  // Non-blocking, so the write in on_vsync() cannot stall the thread that calls it.
  vsync_ = zel::UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  int stride = 0;
  if (!vsync_ || allocator_->alloc(allocator_, screen.width, screen.height, kDesktopFormat,
                                   kBufferUsage, &desktop_, &stride) != 0) {
    std::fprintf(stderr, "zel-demo: compositor: the desktop's buffers cannot be had\n");
    return false;
  }
  // The desktop is drawn once; the host shows it from then on.
  void* pixels = nullptr;
  if (module_->lock(module_, desktop_, GRALLOC_USAGE_SW_WRITE_OFTEN, 0, 0, screen.width,
                    screen.height, &pixels) != 0)
    return false;
  fill_frame(static_cast<std::uint8_t*>(pixels), screen.width, screen.height, desktop_color());
  module_->unlock(module_, desktop_);

  callbacks_.procs.invalidate = [](const hwc_procs_t*) {};
  callbacks_.procs.hotplug = [](const hwc_procs_t*, int, int) {};
  callbacks_.procs.vsync = on_vsync;
  callbacks_.owner = this;
  hwc_composer_device_1_t* composer = session_.device();
  // The callbacks are filled in and registered before vsync events are switched on, so the first
  // event already finds its owner.
  composer->registerProcs(composer, &callbacks_.procs);
  return composer->eventControl(composer, HWC_DISPLAY_PRIMARY, HWC_EVENT_VSYNC, 1) == 0;
}

HostComposition::~HostComposition() {
  if (session_.ok())
    session_.device()->eventControl(session_.device(), HWC_DISPLAY_PRIMARY, HWC_EVENT_VSYNC, 0);
  session_ = zel::ComposerSession();  // its vsync thread ends before the eventfd closes
  if (desktop_ != nullptr) allocator_->free(allocator_, desktop_);
  for (buffer_handle_t target : targets_)
    if (target != nullptr) allocator_->free(allocator_, target);
}

void HostComposition::on_vsync(const hwc_procs_t* procs, int, int64_t) {
  // With procs at offset 0, its address is also that of the enclosing Callbacks, which makes the
  // cast below valid.
  static_assert(offsetof(Callbacks, procs) == 0);
  const HostComposition* self = reinterpret_cast<const Callbacks*>(procs)->owner;
  const uint64_t one = 1;
  ssize_t ignored = write(self->vsync_.get(), &one, sizeof one);
  (void)ignored;
}

bool HostComposition::wait_for_vsync() {
  pollfd ready{vsync_.get(), POLLIN, 0};
  if (poll(&ready, 1, 1000) != 1) return false;
  uint64_t count = 0;
  // The read takes the whole count and resets it to zero, so three vsyncs that passed during a
  // slow frame end one wait, not three.
  return read(vsync_.get(), &count, sizeof count) == sizeof count;
}

long long HostComposition::compose(const std::vector<Window>& windows) {
  std::vector<Window> all;
  all.push_back({desktop_, kDesktopFormat, {0, 0, screen_.width, screen_.height}});
  all.insert(all.end(), windows.begin(), windows.end());
  const size_t count = all.size() + 1;  // and the framebuffer target
  const size_t bytes = sizeof(hwc_display_contents_1_t) + count * sizeof(hwc_layer_1_t);
  // Rounded up to whole 64-bit words, which also align the structures: 100 bytes would take 13
  // words. Assigning zeroes what the previous frame left.
  storage_.assign((bytes + 7) / 8, 0);
  auto* contents = reinterpret_cast<hwc_display_contents_1_t*>(storage_.data());
  contents->retireFenceFd = -1;
  contents->flags = first_ ? HWC_GEOMETRY_CHANGED : 0;
  contents->numHwLayers = count;
  for (size_t i = 0; i < all.size(); ++i) init_layer(contents->hwLayers[i], all[i].handle, all[i].rect);
  hwc_layer_1_t& target = contents->hwLayers[count - 1];
  // The target goes last and has no buffer until draw_target() gives it one.
  init_layer(target, nullptr, {0, 0, screen_.width, screen_.height});
  target.compositionType = HWC_FRAMEBUFFER_TARGET;
  target.blending = HWC_BLENDING_PREMULT;

  hwc_composer_device_1_t* composer = session_.device();
  hwc_display_contents_1_t* displays[] = {contents};
  // Prepare may change each layer's compositionType, which draw_target() reads next, so it has to
  // run before the drawing. When it fails, first_ stays true and a later call still flags the
  // geometry as changed.
  if (composer->prepare(composer, 1, displays) != 0) return -1;
  const long long uploaded = draw_target(*contents, all, target);
  first_ = false;
  // A set that failed (the host away, say) was logged by the composer; the next frame tries again.
  composer->set(composer, 1, displays);
  return uploaded;
}

long long HostComposition::draw_target(const hwc_display_contents_1_t& contents,
                                       const std::vector<Window>& all, hwc_layer_1_t& layer) {
  bool any = false;
  for (size_t i = 0; i < all.size(); ++i) any = any || contents.hwLayers[i].compositionType == HWC_FRAMEBUFFER;
  if (!any) return 0;
  // A reference into targets_, so a buffer allocated below stays there for later turns.
  buffer_handle_t& target = targets_[next_target_];
  if (target == nullptr) {
    // Without a host (it went away, say) no target can be made: tried again a second later.
    if (target_retry_frames_ > 0) {
      --target_retry_frames_;
      return 0;
    }
    int stride = 0;
    if (allocator_->alloc(allocator_, screen_.width, screen_.height, HAL_PIXEL_FORMAT_RGBA_8888,
                          kTargetUsage, &target, &stride) != 0) {
      target = nullptr;
      // The next 60 calls that need this target return at once, and the one after them allocates
      // again.
      target_retry_frames_ = 60;
      return 0;
    }
  }
  // Reached only with a buffer in hand, so a failed allocation retries the same slot.
  next_target_ = (next_target_ + 1) % kTargets;
  layer.handle = target;
  ++frames_drawn_here_;
  void* pixels = nullptr;
  if (module_->lock(module_, target, GRALLOC_USAGE_SW_WRITE_OFTEN, 0, 0, screen_.width,
                    screen_.height, &pixels) != 0)
    return 0;
  auto* frame = static_cast<std::uint8_t*>(pixels);
  // Clear where the host's layers show through.
  std::memset(frame, 0, size_t(screen_.width) * screen_.height * 4);
  // List order is bottom first, so later windows cover earlier ones.
  for (size_t i = 0; i < all.size(); ++i)
    if (contents.hwLayers[i].compositionType == HWC_FRAMEBUFFER)
      compose_window(module_, all[i].handle, all[i].format, all[i].rect, frame, screen_.width,
                     screen_.height);
  module_->unlock(module_, target);
  return static_cast<long long>(screen_.width) * screen_.height * 4;
}

}  // namespace demo
