// The module record, the open dispatch and the two device records.
#include <dlfcn.h>
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "module_fixture.h"
#include "platform/virtual_framebuffer.h"

namespace {

template <typename T>
std::uint32_t word_at(const T* record, std::size_t offset) {
  std::uint32_t word;
  std::memcpy(&word, reinterpret_cast<const char*>(record) + offset, sizeof word);
  return word;
}

template <typename T>
const void* pointer_at(const T* record, std::size_t offset) {
  return reinterpret_cast<const void*>(static_cast<std::uintptr_t>(word_at(record, offset)));
}

class ModuleEntryTest : public ModuleTest {
 protected:
  int open_device(const char* id, hw_device_t** device) {
    return module()->common.methods->open(&module()->common, id, device);
  }
  framebuffer_device_t* open_framebuffer() {
    hw_device_t* device = nullptr;
    EXPECT_EQ(open_device("fb0", &device), 0);
    return reinterpret_cast<framebuffer_device_t*>(device);
  }
  void close_device(hw_device_t* device) { EXPECT_EQ(device->close(device), 0); }
};

TEST_F(ModuleEntryTest, ModuleRecordHoldsItsValuesAtTheirOffsets) {
  const gralloc_module_t* hmi = module();
  EXPECT_EQ(word_at(hmi, 0), 0x48574D54u);
  EXPECT_EQ(word_at(hmi, 4), 1u);  // module_api_version 1, hal_api_version 0
  EXPECT_STREQ(static_cast<const char*>(pointer_at(hmi, 8)), "gralloc");
  EXPECT_STREQ(static_cast<const char*>(pointer_at(hmi, 12)), "Graphics Memory Allocator Module");
  EXPECT_STREQ(static_cast<const char*>(pointer_at(hmi, 16)), "Corvane Inc.");
  const void* methods = pointer_at(hmi, 20);
  EXPECT_EQ(methods, symbol("zel_module_methods"));
  EXPECT_EQ(pointer_at(methods, 0), symbol("ZelOpen"));
  for (std::size_t offset = 28; offset < 128; offset += 4) EXPECT_EQ(word_at(hmi, offset), 0u);
  const char* slots[] = {"ZelGrallocRegisterBuffer", "ZelGrallocUnregisterBuffer",
                         "ZelGrallocLock", "ZelGrallocUnlock", "ZelGrallocPerform"};
  for (std::size_t i = 0; i < 5; ++i)
    EXPECT_EQ(pointer_at(hmi, 128 + 4 * i), symbol(slots[i])) << slots[i];
  for (std::size_t offset = 148; offset < 176; offset += 4) EXPECT_EQ(word_at(hmi, offset), 0u);
}

TEST_F(ModuleEntryTest, AllocatorDeviceRecordHoldsItsValues) {
  set_tracing(true);
  hw_device_t* device = nullptr;
  ASSERT_EQ(open_device("gpu0", &device), 0);
  EXPECT_EQ(word_at(device, 0), 0x48574454u);
  EXPECT_EQ(word_at(device, 4), 1u);
  EXPECT_EQ(pointer_at(device, 8), &module()->common);
  for (std::size_t offset = 12; offset < 60; offset += 4) EXPECT_EQ(word_at(device, offset), 0u);
  EXPECT_EQ(pointer_at(device, 60), symbol("ZelGrallocClose"));
  EXPECT_EQ(pointer_at(device, 64), symbol("ZelGrallocAlloc"));
  EXPECT_EQ(pointer_at(device, 68), symbol("ZelGrallocFree"));
  for (std::size_t offset = 72; offset < 104; offset += 4) EXPECT_EQ(word_at(device, offset), 0u);
  EXPECT_EQ(transport().live_blocks.count(device), 1u);
  EXPECT_EQ(transport().malloc_sizes, std::vector<std::uint32_t>{104});

  const void* module_ptr = &module()->common;
  EXPECT_EQ(texts_at(3),
            (std::vector<std::string>{
                thread_line("ZelGrallocOpen: (module %p, id \"gpu0\", grdevp %p)\n", module_ptr,
                            static_cast<void*>(&device)),
                thread_line("ZelGrallocOpen: (module %p, id \"gpu0\", grdevp %p): grdev %p\n",
                            module_ptr, static_cast<void*>(&device), static_cast<void*>(device))}));
  close_device(device);
  EXPECT_EQ(transport().live_blocks.count(device), 0u);
  EXPECT_EQ(texts_at(3).back(), thread_line("ZelGrallocClose: (grdev %p)\n", static_cast<void*>(device)));
}

TEST_F(ModuleEntryTest, FramebufferDeviceReportsTheScreenAndFixedValues) {
  setenv(ZEL_VFB_GEOMETRY, "1280x720x16", 1);  // the depth is ignored
  for (int gl_transport : {0, 7}) {
    transport().gl_transport = gl_transport;
    framebuffer_device_t* fb = open_framebuffer();
    ASSERT_NE(fb, nullptr);
    EXPECT_EQ(word_at(fb, 0), 0x48574454u);
    EXPECT_EQ(word_at(fb, 4), 1u);
    EXPECT_EQ(pointer_at(fb, 8), &module()->common);
    for (std::size_t offset = 12; offset < 60; offset += 4) EXPECT_EQ(word_at(fb, offset), 0u);
    EXPECT_EQ(pointer_at(fb, 60), symbol("ZelFramebufferClose"));
    EXPECT_EQ(fb->flags, 0u);
    EXPECT_EQ(fb->width, 1280u);
    EXPECT_EQ(fb->height, 720u);
    EXPECT_EQ(fb->stride, 1280);
    EXPECT_EQ(fb->format, 1);
    EXPECT_EQ(fb->xdpi, 160.0f);
    EXPECT_EQ(fb->ydpi, 160.0f);
    EXPECT_EQ(fb->fps, gl_transport != 0 ? 1000.0f : 60.0f);
    EXPECT_EQ(fb->minSwapInterval, 1);
    EXPECT_EQ(fb->maxSwapInterval, 1);
    EXPECT_EQ(fb->numFramebuffers, 0);
    for (std::size_t offset = 108; offset < 136; offset += 4) EXPECT_EQ(word_at(fb, offset), 0u);
    EXPECT_EQ(pointer_at(fb, 136), symbol("ZelFramebufferSetSwapInterval"));
    EXPECT_EQ(pointer_at(fb, 140), nullptr);  // setUpdateRect is not installed
    EXPECT_EQ(pointer_at(fb, 144), symbol("ZelFramebufferPost"));
    EXPECT_EQ(pointer_at(fb, 148), symbol("ZelFramebufferCompositionComplete"));
    for (std::size_t offset = 152; offset < 184; offset += 4) EXPECT_EQ(word_at(fb, offset), 0u);
    EXPECT_EQ(transport().live_blocks.count(fb), 1u);
    EXPECT_EQ(vfb_open_descriptors(), 0) << "the device file is closed after the query";
    close_device(&fb->common);
    EXPECT_EQ(transport().live_blocks.count(fb), 0u);
  }
}

TEST_F(ModuleEntryTest, EachFramebufferOpenQueriesTheScreenAnew) {
  setenv(ZEL_VFB_GEOMETRY, "800x600x32", 1);
  framebuffer_device_t* first = open_framebuffer();
  setenv(ZEL_VFB_GEOMETRY, "1920x1080x32", 1);
  framebuffer_device_t* second = open_framebuffer();
  ASSERT_NE(first, second);
  EXPECT_EQ(first->width, 800u);
  EXPECT_EQ(first->height, 600u);
  EXPECT_EQ(second->width, 1920u);
  EXPECT_EQ(second->height, 1080u);
  close_device(&first->common);
  close_device(&second->common);
}

TEST_F(ModuleEntryTest, FramebufferFallsBackToDevFb0) {
  setenv(ZEL_VFB_PATHS, "/dev/fb0", 1);
  framebuffer_device_t* fb = open_framebuffer();
  ASSERT_NE(fb, nullptr);
  EXPECT_EQ(fb->width, 1280u);
  close_device(&fb->common);
}

TEST_F(ModuleEntryTest, FramebufferFailuresWriteTheirLineAndNoTrace) {
  struct Case {
    const char* paths;
    const char* query_errno;
    int status;
    const char* line;
  } cases[] = {
      {"", nullptr, -ENOENT, "ZelFramebufferOpen: Unable to open /dev/graphics/fb0 or /dev/fb0\n"},
      {"/dev/graphics/fb0", "25", -25, "ZelFramebufferOpen: ioctl FBIOGET_VSCREENINFO failed\n"},
      {"/dev/fb0", "0", -EIO, "ZelFramebufferOpen: ioctl FBIOGET_VSCREENINFO failed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    set_tracing(true);
    setenv(ZEL_VFB_PATHS, c.paths, 1);
    if (c.query_errno != nullptr) setenv(ZEL_VFB_QUERY_ERRNO, c.query_errno, 1);
    else unsetenv(ZEL_VFB_QUERY_ERRNO);
    auto* untouched = reinterpret_cast<hw_device_t*>(0x1234);
    hw_device_t* device = untouched;
    EXPECT_EQ(open_device("fb0", &device), c.status);
    EXPECT_EQ(device, untouched);
    EXPECT_EQ(texts_at(1), std::vector<std::string>{c.line});
    EXPECT_EQ(transport().lines.size(), 1u);
    EXPECT_EQ(transport().tracing_init_calls, 0);
    EXPECT_EQ(transport().live_blocks.size(), 1u) << "only the fixture's allocator device";
    EXPECT_EQ(vfb_open_descriptors(), 0);
  }
}

TEST_F(ModuleEntryTest, OutOfMemoryLeavesTheDeviceUntouched) {
  set_tracing(true);
  auto* untouched = reinterpret_cast<hw_device_t*>(0x1234);
  hw_device_t* device = untouched;
  transport().mallocs_before_failure = 0;
  EXPECT_EQ(open_device("gpu0", &device), -ENOMEM);
  EXPECT_EQ(device, untouched);
  EXPECT_EQ(texts_at(3),
            std::vector<std::string>{thread_line(
                "ZelGrallocOpen: (module %p, id \"gpu0\", grdevp %p)\n",
                static_cast<const void*>(&module()->common), static_cast<void*>(&device))});
  EXPECT_EQ(transport().lines.size(), 1u);

  set_tracing(true);
  transport().mallocs_before_failure = 0;
  EXPECT_EQ(open_device("fb0", &device), -ENOMEM);
  EXPECT_EQ(device, untouched);
  EXPECT_TRUE(transport().lines.empty());
  EXPECT_EQ(vfb_open_descriptors(), 0);
}

TEST_F(ModuleEntryTest, OnlyTheTwoDeviceNamesOpen) {
  set_tracing(true);
  for (const char* id : {"GPU0", "gpu", "gpu00", "FB0", "fb", "fb01", "", "gpu1"}) {
    auto* untouched = reinterpret_cast<hw_device_t*>(0x1234);
    hw_device_t* device = untouched;
    EXPECT_EQ(open_device(id, &device), -EINVAL) << id;
    EXPECT_EQ(device, untouched);
  }
  EXPECT_TRUE(transport().lines.empty());
  EXPECT_EQ(transport().tracing_init_calls, 0);
  EXPECT_TRUE(transport().malloc_sizes.empty());
}

TEST_F(ModuleEntryTest, DirectOpensBuildTheirOwnKindForAnyId) {
  using OpenFn = int (*)(const hw_module_t*, const char*, hw_device_t**);
  hw_device_t* device = nullptr;
  ASSERT_EQ(function<OpenFn>("ZelGrallocOpen")(&module()->common, "fb0", &device), 0);
  EXPECT_EQ(reinterpret_cast<void*>(reinterpret_cast<alloc_device_t*>(device)->alloc),
            symbol("ZelGrallocAlloc"));
  close_device(device);
  ASSERT_EQ(function<OpenFn>("ZelFramebufferOpen")(&module()->common, "gpu0", &device), 0);
  EXPECT_EQ(reinterpret_cast<void*>(reinterpret_cast<framebuffer_device_t*>(device)->post),
            symbol("ZelFramebufferPost"));
  close_device(device);
}

TEST_F(ModuleEntryTest, PerformAnswersZeroAndTraces) {
  set_tracing(true);
  int argument = 42;
  for (int operation : {0, 1, -5, 0x7fffffff}) {
    EXPECT_EQ(module()->perform(module(), operation, &argument), 0);
    EXPECT_EQ(texts_at(3).back(),
              thread_line("ZelGrallocPerform: (module %p, operation %d)\n",
                          static_cast<const void*>(module()), operation));
  }
  EXPECT_EQ(argument, 42);
}

TEST_F(ModuleEntryTest, NothingIsLoggedWithTracingOff) {
  set_tracing(false);
  hw_device_t* gpu = nullptr;
  hw_device_t* fb = nullptr;
  ASSERT_EQ(open_device("gpu0", &gpu), 0);
  ASSERT_EQ(open_device("fb0", &fb), 0);
  module()->perform(module(), 3);
  close_device(gpu);
  close_device(fb);
  EXPECT_TRUE(transport().lines.empty());
  EXPECT_GE(transport().tracing_init_calls, 1);
}

}  // namespace
