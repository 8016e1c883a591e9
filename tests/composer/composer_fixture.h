// The composer module as built, loaded through the loader beside the gralloc
// module, with the real libzel.so against a zel-host of the test's own and a
// virtual framebuffer of kDisplayWidth x kDisplayHeight.
#ifndef ZEL_TESTS_COMPOSER_FIXTURE_H
#define ZEL_TESTS_COMPOSER_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "composer_session.h"
#include "hosted_guest.h"

namespace zel::test {

inline constexpr int kDisplayWidth = 64;
inline constexpr int kDisplayHeight = 48;

class ComposerTest : public HostedGuestTest {
 protected:
  explicit ComposerTest(std::vector<std::string> extra_options = {})
      : HostedGuestTest(host_options(std::move(extra_options))) {}

  static std::vector<std::string> host_options(std::vector<std::string> extra) {
    std::vector<std::string> options = {
        "--inspect", "--display", std::to_string(kDisplayWidth) + "x" + std::to_string(kDisplayHeight)};
    options.insert(options.end(), extra.begin(), extra.end());
    return options;
  }

  void SetUp() override {
    const std::string geometry =
        std::to_string(kDisplayWidth) + "x" + std::to_string(kDisplayHeight) + "x32";
    setenv("ZEL_VFB_GEOMETRY", geometry.c_str(), 1);
    HostedGuestTest::SetUp();
    if (HasFatalFailure()) return;
    composer_session_ = ComposerSession::open(ZEL_COMPOSER_FILE);
    ASSERT_TRUE(composer_session_.ok())
        << composer_session_.failed_step() << ": " << composer_session_.status();
    composer_ = composer_session_.device();
  }

  void TearDown() override {
    composer_session_ = ComposerSession();
    HostedGuestTest::TearDown();
  }

  ComposerSession composer_session_;
  hwc_composer_device_1_t* composer_ = nullptr;
};

}  // namespace zel::test

#endif
