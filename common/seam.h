#pragma once
// A seam for waits and limits: the real values (T's defaults) unless a test has put others in
// place for a scope.
#include <mutex>
#include <optional>
#include <utility>

namespace torvel {

template <class T>
class Seam {
 public:
  T get() const {
    std::lock_guard lock(mutex_);
    return value_ ? *value_ : T{};
  }
  std::optional<T> exchange(std::optional<T> value) {
    std::lock_guard lock(mutex_);
    std::swap(value_, value);
    return value;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
};

// Puts `value` in place of the real values while it lives (tests only).
template <class T, Seam<T>& seam>
class ScopedSeam {
 public:
  explicit ScopedSeam(T value) : previous_(seam.exchange(std::move(value))) {}
  ~ScopedSeam() { seam.exchange(std::move(previous_)); }
  ScopedSeam(const ScopedSeam&) = delete;
  ScopedSeam& operator=(const ScopedSeam&) = delete;

 private:
  std::optional<T> previous_;
};

}  // namespace torvel
