// Post, swap interval, composition complete and the update rectangle.
#include <cerrno>
#include <cstring>

#include "module_fixture.h"

namespace {

class FramebufferOpsTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    hw_device_t* device = nullptr;
    ASSERT_EQ(module()->common.methods->open(&module()->common, "fb0", &device), 0);
    fb_ = reinterpret_cast<framebuffer_device_t*>(device);
    recording::reset();
  }
  void TearDown() override {
    fb_->common.close(&fb_->common);
    ModuleTest::TearDown();
  }
  int post(ZelClientBuffer* b) { return fb_->post(fb_, reinterpret_cast<buffer_handle_t>(b)); }
  std::size_t posts() { return transport().calls_named("ctlPostFramebuffer").size(); }

  framebuffer_device_t* fb_ = nullptr;
};

TEST_F(FramebufferOpsTest, PostNeedsTheFramebufferUsage) {
  ZelClientBuffer* fb_buffer = allocate(64, 32, 4, 0x1033);  // size and format unlike fb0
  EXPECT_EQ(post(fb_buffer), 0);
  EXPECT_EQ(post(fb_buffer), 0);
  EXPECT_EQ(posts(), 2u);

  ZelClientBuffer* other = allocate(8, 8, 1, ~0x1000);
  EXPECT_EQ(post(other), -EINVAL);
  EXPECT_EQ(posts(), 2u);
  EXPECT_EQ(fb_->post(fb_, nullptr), -EINVAL);
  EXPECT_EQ(posts(), 2u);
  release(other);
  release(fb_buffer);
}

TEST_F(FramebufferOpsTest, PostLeavesAPendingRectangleAlone) {
  ZelClientBuffer* b = allocate(16, 16, 1, 0x1033);
  void* vaddr = nullptr;
  ASSERT_EQ(module()->lock(module(), reinterpret_cast<buffer_handle_t>(b), 0x33, 1, 1, 2, 2, &vaddr), 0);
  EXPECT_EQ(post(b), 0);
  EXPECT_EQ(b->lockWidth, 2);
  EXPECT_TRUE(transport().calls_named("ctlUpdateBuffer").empty());
  release(b);
}

TEST_F(FramebufferOpsTest, SwapIntervalAndCompositionCompleteChangeNothing) {
  const framebuffer_device_t before = *fb_;
  for (int interval : {0, 1, 2, -1, -100}) EXPECT_EQ(fb_->setSwapInterval(fb_, interval), 0);
  EXPECT_EQ(fb_->compositionComplete(fb_), 0);
  EXPECT_EQ(std::memcmp(&before, fb_, sizeof before), 0);
  EXPECT_TRUE(transport().calls.empty());
}

TEST_F(FramebufferOpsTest, UpdateRectangle) {
  using UpdateRectFn = int (*)(framebuffer_device_t*, int, int, int, int);
  auto update_rect = function<UpdateRectFn>("ZelFramebufferSetUpdateRect");
  ASSERT_NE(update_rect, nullptr);
  struct Case {
    int left, top, width, height, status;
  } cases[] = {
      {0, 0, 1, 1, 0},       {0, 0, 0, 1, -EINVAL},  {0, 0, 1, 0, -EINVAL},
      {-1, 0, 1, 1, -EINVAL}, {0, -1, 1, 1, -EINVAL}, {0, 0, 5000, 5000, 0},
      {0, 0, -1, 1, -EINVAL},
  };
  for (const Case& c : cases)
    EXPECT_EQ(update_rect(fb_, c.left, c.top, c.width, c.height), c.status)
        << c.left << "," << c.top << " " << c.width << "x" << c.height;
}

TEST_F(FramebufferOpsTest, OneTracePerCallAndNoneWhenOff) {
  ZelClientBuffer* b = allocate(4, 4, 1, 0x33);
  using UpdateRectFn = int (*)(framebuffer_device_t*, int, int, int, int);
  auto update_rect = function<UpdateRectFn>("ZelFramebufferSetUpdateRect");
  const void* fb = fb_;
  set_tracing(true);
  post(b);
  fb_->setSwapInterval(fb_, -3);
  fb_->compositionComplete(fb_);
  update_rect(fb_, 1, 2, 0, 4);
  EXPECT_EQ(texts_at(3),
            (std::vector<std::string>{
                thread_line("ZelFramebufferPost: (fbdev %p, buffer %p)\n", fb, static_cast<void*>(b)),
                thread_line("ZelFramebufferSetSwapInterval: (fbdev %p, interval -3)\n", fb),
                thread_line("ZelFramebufferCompositionComplete: (fbdev %p)\n", fb),
                thread_line("ZelFramebufferSetUpdateRect: (fbdev %p, left 1, top 2, width 0, "
                            "height 4)\n",
                            fb)}));
  EXPECT_EQ(transport().lines.size(), 4u);

  set_tracing(false);
  post(b);
  fb_->setSwapInterval(fb_, 1);
  fb_->compositionComplete(fb_);
  update_rect(fb_, 0, 0, 1, 1);
  EXPECT_TRUE(transport().lines.empty());
  release(b);
}

}  // namespace
