// What updates wrote into one buffer since a composition last took it:
// the rectangles, merged into their bounding box beyond a few, so that a
// buffer no list shows holds no more than that. Updates add from their
// connections' threads while a composition takes, so it has a lock.
#ifndef ZEL_HOST_COMPOSITION_DAMAGE_LOG_H
#define ZEL_HOST_COMPOSITION_DAMAGE_LOG_H

#include <algorithm>
#include <mutex>
#include <vector>

#include "layer.h"

namespace zel::host {

class DamageLog {
 public:
  static constexpr size_t kMaxRects = 8;

  void add(const Rect& rect) {
    if (rect.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (rects_.size() < kMaxRects) {
      rects_.push_back(rect);
      return;
    }
    Rect& box = rects_[0];
    for (const Rect& other : rects_) box = bounding(box, other);
    box = bounding(box, rect);
    rects_.resize(1);
  }

  // Hands what was written over to `into` (replacing what it held) and
  // starts afresh.
  void take(std::vector<Rect>& into) {
    into.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    into.swap(rects_);
  }

 private:
  static Rect bounding(const Rect& a, const Rect& b) {
    return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
            std::max(a.bottom, b.bottom)};
  }

  std::mutex mutex_;
  std::vector<Rect> rects_;
};

}  // namespace zel::host

#endif
