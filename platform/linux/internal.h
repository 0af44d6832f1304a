#pragma once
// Helpers shared by the Linux implementation of the platform seam. Private to platform/linux.
#include <chrono>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/system.h"

namespace torvel::platform::detail {

namespace fs = std::filesystem;

// Owns a file descriptor; closes it on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  int get() const noexcept { return fd_; }
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() noexcept;

 private:
  int fd_ = -1;
};

// read(2) and a whole write, interrupted calls repeated; failures thrown as OS errors.
std::size_t read_fd(int fd, void* data, std::size_t n);
void write_all_fd(int fd, const void* data, std::size_t n);

// A folder under the platform root, created with its parents when missing.
fs::path root_dir(std::string_view sub);

// Whole-file read; NotFound when missing.
std::string read_file(const fs::path& path);
// Writes a new file beside the target, flushes it and renames it over the target.
void write_file_atomic(const fs::path& target, std::string_view bytes);

// Appends bytes to a file, created when missing.
void append_file(const fs::path& path, std::string_view bytes);

// Holds an exclusive (or shared) flock on a lock file for the scope; blocks until granted.
class ScopedFileLock {
 public:
  ScopedFileLock(const fs::path& lock_file, bool exclusive);
  ~ScopedFileLock() = default;
  ScopedFileLock(const ScopedFileLock&) = delete;

 private:
  Fd fd_;
};

// A JSON state file of the platform root, guarded by "<file>.lock" so that processes sharing the
// root never lose each other's writes. A missing file reads as an empty object.
nlohmann::json load_state(const fs::path& file);
// Reads, lets `change` edit, and writes the state back atomically, all under the exclusive lock.
void update_state(const fs::path& file, const std::function<void(nlohmann::json&)>& change);

// Sleeps in small steps until `done` answers true or the limit passes; the steps grow from 1 ms
// to NamedWaitTiming::max_poll_step so a short wait answers quickly and a long one does not spin.
template <class F>
bool poll_until(F&& done, std::chrono::milliseconds limit);

void sleep_step(int step);  // the n-th pause of a poll loop

// A deadline `limit` from now; a limit beyond a year counts as a year, so "wait forever" values
// cannot overflow the clock, and a negative one as zero.
std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds limit);

template <class F>
bool poll_until(F&& done, std::chrono::milliseconds limit) {
  auto deadline = deadline_after(limit);
  for (int step = 0;; ++step) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    sleep_step(step);
  }
}

// Shows the box as a dialog and waits for the answer; nullopt when this session has no display
// (DISPLAY and WAYLAND_DISPLAY unset, or the display refuses us).
std::optional<BoxAnswer> show_dialog(const std::string& text, const std::string& caption, BoxStyle style);

}  // namespace torvel::platform::detail
