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

// Where this build's regions are weaker than a device's, why; null where they
// are not. Debian's build of the platform's libcutils makes each region an
// unlinked temporary file, which nothing seals and which cannot pass 2 GiB;
// the stand-in, like a device, makes regions that keep their size.
struct RegionWeakness {
  const char* size_can_change;
  const char* nothing_over_2_gib;
};
#ifdef ZEL_PLATFORM_CUTILS
inline constexpr RegionWeakness kRegionWeakness = {
    "the platform's libcutils, built for Linux, leaves a region's file unsealed",
    "the platform's libcutils, built for Linux, makes no region file over 2 GiB"};
#else
inline constexpr RegionWeakness kRegionWeakness = {nullptr, nullptr};
#endif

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

  // Mappings in this process of any region made here, by device and inode.
  static int region_mappings();

  static recording::Transport& transport() { return recording::transport(); }
  static std::vector<std::string> texts_at(int level);

 private:
  zel::GrallocSession session_;
  const gralloc_module_t* module_ = nullptr;
  alloc_device_t* allocator_ = nullptr;
};

#endif
