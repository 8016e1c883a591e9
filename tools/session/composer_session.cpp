/*
 * Loads a composer module, opens its device and returns both in a move-only session that closes
 * the device when destroyed. A failed step returns early, with its name and a non-zero status kept
 * in the session.
 */
#include "composer_session.h"

#include <utility>

namespace zel {

ComposerSession ComposerSession::open(const char* module_file) {
  ComposerSession session;
  const hw_module_t* common = nullptr;
  const int loaded = module_file != nullptr
                         ? hw_get_module_by_path(module_file, HWC_HARDWARE_MODULE_ID, &common)
                         : hw_get_module(HWC_HARDWARE_MODULE_ID, &common);
  if (loaded != 0) {
    session.failed_step_ = "load the module";
    session.status_ = loaded;
    return session;
  }
  session.module_ = reinterpret_cast<const hwc_module_t*>(common);
  hwc_composer_device_1_t* device = nullptr;
  // A call that returns 0 but yields no device counts as failed too and is recorded as -1, so
  // status 0 is not left behind.
  if (const int opened = hwc_open_1(common, &device); opened != 0 || device == nullptr) {
    session.failed_step_ = "open composer";
    session.status_ = opened != 0 ? opened : -1;
    return session;
  }
  session.device_ = device;
  return session;
}

// The members already hold their null defaults here, so the close() inside the assignment finds no
// device.
ComposerSession::ComposerSession(ComposerSession&& other) noexcept { *this = std::move(other); }

ComposerSession& ComposerSession::operator=(ComposerSession&& other) noexcept {
  if (this != &other) {
    close();
    module_ = std::exchange(other.module_, nullptr);
    device_ = std::exchange(other.device_, nullptr);
    status_ = std::exchange(other.status_, 0);
    failed_step_ = std::exchange(other.failed_step_, nullptr);
  }
  return *this;
}

ComposerSession::~ComposerSession() { close(); }

void ComposerSession::close() {
  if (device_ != nullptr) hwc_close_1(device_);
  device_ = nullptr;
}

}  // namespace zel
