/*
 * Gives the Linux platform code its descriptor ownership, whole-file reads and writes, locked JSON
 * state and timed pauses. A state update takes the exclusive lock, parses the file, lets the
 * caller edit the value, then writes a temporary file and renames it over the old one; a load
 * takes the shared lock and only parses. OS failures leave as exceptions, and the Fd destructor
 * then closes what was open.
 */
#include "platform/linux/internal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <thread>

#include "common/encoding.h"
#include "common/error.h"
#include "platform/named.h"
#include "platform/root.h"

namespace torvel::platform::detail {

Fd::~Fd() { reset(); }

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void Fd::reset() noexcept {
  // close is not repeated after EINTR: Linux has already freed the number, and another thread may
  // have received it.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::size_t read_fd(int fd, void* data, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(fd, data, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) fail_os(errno);
  }
}

void write_all_fd(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t put = ::write(fd, p, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      fail_os(errno);
    }
    p += put;
    n -= static_cast<std::size_t>(put);
  }
}

fs::path root_dir(std::string_view sub) {
  fs::path dir = platform_root() / fs::path(sub);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) fail_os("cannot create " + dir.string(), ec.value());
  return dir;
}

std::string read_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) fail_os(errno);
  std::string out;
  char buffer[8192];
  while (std::size_t n = read_fd(fd.get(), buffer, sizeof buffer)) out.append(buffer, n);
  return out;
}

void write_file_atomic(const fs::path& target, std::string_view bytes) {
  // The temporary file sits in the target's own folder because rename cannot cross file systems.
  fs::path temp = target.parent_path() / (".tmp" + random_alnum(6));
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.get() < 0) fail_os(errno);
  try {
    write_all_fd(fd.get(), bytes.data(), bytes.size());
    // Flushing before the rename keeps the target name from pointing at contents that have not
    // reached the disk.
    if (::fsync(fd.get()) != 0) fail_os(errno);
  } catch (...) {
    fd.reset();
    ::unlink(temp.c_str());
    throw;
  }
  fd.reset();
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    // Saved first, since unlink may overwrite errno.
    int err = errno;
    ::unlink(temp.c_str());
    fail_os(err);
  }
}

void append_file(const fs::path& path, std::string_view bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
  if (fd.get() < 0) fail_os(errno);
  write_all_fd(fd.get(), bytes.data(), bytes.size());
}

ScopedFileLock::ScopedFileLock(const fs::path& lock_file, bool exclusive)
    : fd_(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
  if (fd_.get() < 0) fail_os("cannot open " + lock_file.string(), errno);
  while (::flock(fd_.get(), exclusive ? LOCK_EX : LOCK_SH) != 0) {
    if (errno != EINTR) fail_os("cannot lock " + lock_file.string(), errno);
  }
}

// The lock lives in a separate file because each write replaces the state file's inode; a lock on
// the state file itself would stay with the old inode.
static fs::path lock_of(const fs::path& file) { return fs::path(file.string() + ".lock"); }

static nlohmann::json parse_state(const fs::path& file) {
  std::string text;
  try {
    text = read_file(file);
  } catch (const Error& e) {
    if (e.has(ErrorKind::NotFound)) return nlohmann::json::object();
    throw;
  }
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) fail("damaged platform state: " + file.string());
  return value;
}

nlohmann::json load_state(const fs::path& file) {
  ScopedFileLock lock(lock_of(file), false);
  return parse_state(file);
}

// The callback must not load or update the same file: its second open of the lock file would wait
// for the lock held here. If it throws, the file stays as it was.
void update_state(const fs::path& file, const std::function<void(nlohmann::json&)>& change) {
  ScopedFileLock lock(lock_of(file), true);
  nlohmann::json value = parse_state(file);
  change(value);
  std::string text;
  try {
    text = value.dump(1);
  } catch (const nlohmann::json::exception&) {
    fail("platform state text is not valid utf-8");
  }
  write_file_atomic(file, text + "\n");
}

std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds limit) {
  constexpr std::chrono::milliseconds kYear = std::chrono::hours(24 * 365);
  if (limit > kYear) limit = kYear;
  if (limit < std::chrono::milliseconds::zero()) limit = std::chrono::milliseconds::zero();
  return std::chrono::steady_clock::now() + limit;
}

void sleep_step(int step) {
  long long cap = named_wait_timing().max_poll_step.count();
  // With a cap of 50, step 3 sleeps 8 ms and step 6 sleeps 50 instead of 64; the step < 10 test
  // also keeps the shift in range.
  long long ms = step < 10 ? 1LL << step : cap;  // 1, 2, 4, ... up to the cap
  if (ms > cap) ms = cap;
  if (ms < 1) ms = 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace torvel::platform::detail
