// A value or the negative errno value that says why there is none: what a
// factory that can fail returns.
#ifndef ZEL_COMMON_RESULT_H
#define ZEL_COMMON_RESULT_H

#include <optional>
#include <utility>

namespace zel {

// A failure's status, a negative errno value: `return Failure{-errno};`.
struct Failure {
  int status;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  // A failure is never taken for success: a status of 0 or above reads -1.
  Result(Failure failure) : status_(failure.status < 0 ? failure.status : -1) {}

  bool ok() const { return value_.has_value(); }
  // 0 with a value, else the failure's negative status.
  int status() const { return status_; }

  // The value; only after ok().
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }

 private:
  std::optional<T> value_;
  int status_ = 0;
};

}  // namespace zel

#endif
