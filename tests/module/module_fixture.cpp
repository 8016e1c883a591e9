#include "module_fixture.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "buffer_map.h"
#include "platform/hardware_module.h"

namespace {
std::string vformat(const char* fmt, va_list args) {
  char* text = nullptr;
  int length = vasprintf(&text, fmt, args);
  std::string result = length >= 0 ? text : "";
  std::free(text);
  return result;
}
}  // namespace

std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string result = vformat(fmt, args);
  va_end(args);
  return result;
}

std::string thread_line(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string result = "[" + std::to_string(gettid()) + "] " + vformat(fmt, args);
  va_end(args);
  return result;
}

void ModuleTest::SetUp() {
  setenv("ZEL_HW_MODULE_PATH", ZEL_MODULE_DIR, 1);
  unsetenv("ZEL_VFB_PATHS");
  unsetenv("ZEL_VFB_GEOMETRY");
  unsetenv("ZEL_VFB_QUERY_ERRNO");
  const hw_module_t* common = nullptr;
  ASSERT_EQ(hw_get_module(GRALLOC_HARDWARE_MODULE_ID, &common), 0);
  module_ = reinterpret_cast<const gralloc_module_t*>(common);
  hw_device_t* device = nullptr;
  ASSERT_EQ(common->methods->open(common, GRALLOC_HARDWARE_GPU0, &device), 0);
  allocator_ = reinterpret_cast<alloc_device_t*>(device);
  recording::reset();
}

void ModuleTest::TearDown() {
  if (allocator_ != nullptr) allocator_->common.close(&allocator_->common);
  recording::reset();
}

void ModuleTest::set_tracing(bool on) {
  recording::reset();
  std::lock_guard lock(recording::transport_mutex());
  transport().trace = on;
}

ZelClientBuffer* ModuleTest::allocate(int width, int height, int format, int usage,
                                      int* stride) {
  buffer_handle_t handle = nullptr;
  int ignored = 0;
  EXPECT_EQ(allocator_->alloc(allocator_, width, height, format, usage, &handle,
                              stride != nullptr ? stride : &ignored),
            0);
  return zel_buffer(handle);
}

void ModuleTest::release(ZelClientBuffer* buffer) {
  EXPECT_EQ(allocator_->free(allocator_, reinterpret_cast<buffer_handle_t>(buffer)), 0);
}

void* ModuleTest::symbol(const char* name) const {
  return dlsym(module_->common.dso, name);
}

std::vector<std::string> ModuleTest::texts_at(int level) {
  std::vector<std::string> texts;
  for (const recording::LogLine& line : transport().lines_at(level)) {
    EXPECT_EQ(line.tag, "ZEL");
    texts.push_back(line.text);
  }
  return texts;
}
