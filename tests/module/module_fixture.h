// The module as built, loaded through the platform loader, with the recording
// transport in place of libzel.so and the virtual framebuffer device.
#ifndef TESTS_MODULE_MODULE_FIXTURE_H
#define TESTS_MODULE_MODULE_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdarg>
#include <string>

#include "client_buffer.h"
#include "gralloc_session.h"
#include <hardware/gralloc.h>
#include "recording_transport.h"

// printf into a std::string, for expected log lines.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// "[<this thread's id>] " in front of `rest`, as the module's thread lines start.
std::string thread_line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Turns call traces on or off for what follows.
  static void set_tracing(bool on);

  const gralloc_module_t* module() const { return module_; }
  alloc_device_t* allocator() const { return allocator_; }

  // Allocation that must succeed.
  ZelClientBuffer* allocate(int width, int height, int format, int usage, int* stride = nullptr);
  void release(ZelClientBuffer* buffer);

  // An exported symbol of the loaded module file, or null.
  void* symbol(const char* name) const;
  template <typename Fn>
  Fn function(const char* name) const {
    return reinterpret_cast<Fn>(symbol(name));
  }

  static recording::Transport& transport() { return recording::transport(); }
  static std::vector<std::string> texts_at(int level);

 private:
  zel::GrallocSession session_;
  const gralloc_module_t* module_ = nullptr;
  alloc_device_t* allocator_ = nullptr;
};

#endif
