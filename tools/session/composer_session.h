// The hardware composer as a program of this project reaches it: the
// composer module file loaded through the platform loader and its device
// open; closed when the session goes.
#ifndef ZEL_TOOLS_COMPOSER_SESSION_H
#define ZEL_TOOLS_COMPOSER_SESSION_H

#include <hardware/hwcomposer.h>

namespace zel {

class ComposerSession {
 public:
  // Loads `module_file` (or, when null, the module "hwcomposer" on the
  // loader's search path) and opens its "composer" device. status() and
  // failed_step() say which step failed.
  static ComposerSession open(const char* module_file);

  ComposerSession() = default;
  ComposerSession(ComposerSession&& other) noexcept;
  ComposerSession& operator=(ComposerSession&& other) noexcept;
  ComposerSession(const ComposerSession&) = delete;
  ComposerSession& operator=(const ComposerSession&) = delete;
  ~ComposerSession();

  bool ok() const { return status_ == 0 && device_ != nullptr; }
  int status() const { return status_; }
  // "load the module" or "open composer"; null when none failed.
  const char* failed_step() const { return failed_step_; }

  const hwc_module_t* module() const { return module_; }
  hwc_composer_device_1_t* device() const { return device_; }

 private:
  void close();

  const hwc_module_t* module_ = nullptr;
  hwc_composer_device_1_t* device_ = nullptr;
  int status_ = 0;
  const char* failed_step_ = nullptr;
};

}  // namespace zel

#endif
