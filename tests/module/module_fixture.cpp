#include "module_fixture.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "buffer_map.h"
#include "injection.h"
#include "process_resources.h"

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
  unsetenv("ZEL_VFB_PATHS");
  unsetenv("ZEL_VFB_GEOMETRY");
  unsetenv("ZEL_VFB_QUERY_ERRNO");
  session_ = zel::GrallocSession::open(ZEL_MODULE_FILE, zel::GrallocSession::Devices::kAllocator);
  ASSERT_TRUE(session_.ok()) << session_.failed_step() << ": " << session_.status();
  module_ = session_.module();
  allocator_ = session_.allocator();
  recording::reset();
}

void ModuleTest::TearDown() {
  session_ = zel::GrallocSession();
  recording::reset();
}

int ModuleTest::region_mappings() {
  return testing_support::mapping_count(injection::regions_made());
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
