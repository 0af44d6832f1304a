#include "platform/named.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/error.h"
#include "platform/linux/internal.h"

namespace torvel::platform {

using detail::Fd;
namespace fs = std::filesystem;

namespace {

// "Local\QEL.Torvel.Setup.UI" -> "Local%5CQEL.Torvel.Setup.UI": letters, digits, '.', '-' and
// '_' stay, every other byte is escaped, so distinct names never share a file.
std::string escape_name(const std::string& name) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

fs::path object_file(std::string_view kind, const std::string& name) {
  if (name.empty()) fail("empty object name");
  return detail::root_dir("objects") / (std::string(kind) + "-" + escape_name(name));
}

char read_state(int fd) {
  char c = 0;
  for (;;) {
    ssize_t n = ::pread(fd, &c, 1, 0);
    if (n >= 0) return n == 1 ? c : '0';
    if (errno != EINTR) fail_os(errno);
  }
}

void write_state(int fd, char c) {
  while (::pwrite(fd, &c, 1, 0) != 1)
    if (errno != EINTR) fail_os(errno);
}

}  // namespace

// ---- mutex: held = an exclusive flock on its file. The first byte says whether the holder
// released it ('0') or still owns it ('1'); finding '1' when the lock is granted means the holder
// ended without releasing: abandoned. Within this process, as on Windows, the owner is a thread:
// every handle of one name shares one state (one descriptor holds the flock), a wait on the owning
// thread succeeds again (recursion), a wait on another thread waits, a release from another thread
// fails with "not owner", and a thread that ends while it owns the mutex leaves it abandoned.

namespace {

struct MutexState {
  std::mutex guard;
  Fd fd;
  bool owned = false;
  std::thread::id owner;
  int depth = 0;
};

std::mutex registry_guard;
std::map<fs::path, std::weak_ptr<MutexState>>& registry() {
  static std::map<fs::path, std::weak_ptr<MutexState>> states;
  return states;
}

// The mutexes the calling thread owns; those still owned when it ends are left abandoned: the
// flock goes, the '1' stays for the next owner to see.
struct OwnedByThread {
  std::vector<std::shared_ptr<MutexState>> states;
  ~OwnedByThread() {
    for (auto& state : states) {
      std::lock_guard lock(state->guard);
      if (!state->owned || state->owner != std::this_thread::get_id()) continue;
      state->owned = false;
      state->depth = 0;
      ::flock(state->fd.get(), LOCK_UN);
    }
  }
  void forget(const std::shared_ptr<MutexState>& state) { std::erase(states, state); }
};
thread_local OwnedByThread owned_by_thread;

// Ends ownership (called with the state's guard held).
void unlock_owned(MutexState& state) {
  state.owned = false;
  state.depth = 0;
  write_state(state.fd.get(), '0');
  if (::flock(state.fd.get(), LOCK_UN) != 0) fail_os(errno);
}

}  // namespace

struct NamedMutex::Impl {
  std::shared_ptr<MutexState> state;
};

NamedMutex::NamedMutex(const std::string& name) : impl_(std::make_unique<Impl>()) {
  fs::path file = object_file("mutex", name);
  std::lock_guard lock(registry_guard);
  std::erase_if(registry(), [](const auto& entry) { return entry.second.expired(); });
  auto& known = registry()[file];
  impl_->state = known.lock();
  if (impl_->state) return;
  auto state = std::make_shared<MutexState>();
  state->fd = Fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (state->fd.get() < 0) fail_os(errno);
  known = state;
  impl_->state = std::move(state);
}

namespace {

// Closing a handle on the owning thread gives the mutex up; on any other thread it changes nothing.
void release_if_owned_here(const std::shared_ptr<MutexState>& state) {
  if (!state) return;
  std::lock_guard lock(state->guard);
  if (!state->owned || state->owner != std::this_thread::get_id()) return;
  try {
    unlock_owned(*state);
  } catch (...) {
  }
  owned_by_thread.forget(state);
}

}  // namespace

NamedMutex::~NamedMutex() {
  if (impl_) release_if_owned_here(impl_->state);
}

NamedMutex::NamedMutex(NamedMutex&&) noexcept = default;
NamedMutex& NamedMutex::operator=(NamedMutex&& o) noexcept {
  if (this != &o) {
    if (impl_) release_if_owned_here(impl_->state);
    impl_ = std::move(o.impl_);
  }
  return *this;
}

WaitResult NamedMutex::wait(std::chrono::milliseconds limit) {
  if (!impl_ || !impl_->state) return WaitResult::Failed;
  MutexState& state = *impl_->state;
  const std::thread::id me = std::this_thread::get_id();
  {
    std::lock_guard lock(state.guard);
    if (state.owned && state.owner == me) {
      ++state.depth;
      return WaitResult::Acquired;
    }
  }
  bool failed = false;
  bool abandoned = false;
  bool got = detail::poll_until(
      [&] {
        std::lock_guard lock(state.guard);
        if (state.owned) return false;  // another thread of this process owns it
        if (::flock(state.fd.get(), LOCK_EX | LOCK_NB) != 0) {
          if (errno != EWOULDBLOCK && errno != EINTR) failed = true;
          return failed;
        }
        try {
          abandoned = read_state(state.fd.get()) == '1';
          write_state(state.fd.get(), '1');
        } catch (const Error&) {
          ::flock(state.fd.get(), LOCK_UN);
          failed = true;
          return true;
        }
        state.owned = true;
        state.owner = me;
        state.depth = 1;
        return true;
      },
      limit);
  if (failed) return WaitResult::Failed;
  if (!got) return WaitResult::TimedOut;
  owned_by_thread.states.push_back(impl_->state);
  return abandoned ? WaitResult::Abandoned : WaitResult::Acquired;
}

void NamedMutex::release() {
  if (!impl_ || !impl_->state) fail("not owner");
  std::lock_guard lock(impl_->state->guard);
  MutexState& state = *impl_->state;
  if (!state.owned || state.owner != std::this_thread::get_id()) fail("not owner");
  if (--state.depth > 0) return;
  unlock_owned(state);
  owned_by_thread.forget(impl_->state);
}

// ---- event: the first byte of its file holds the state. Every open handle holds a shared
// open-file-description lock on the file, so "does it exist" means "does anyone hold a lock". The
// first holder takes the lock exclusively, resets the state and turns the lock into a shared one
// (the conversion is atomic).

struct NamedEvent::Impl {
  Fd fd;
};

namespace {

struct flock whole_file(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  return fl;
}

bool try_lock(int fd, short type) {
  struct flock fl = whole_file(type);
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
    if (errno == EAGAIN || errno == EACCES) return false;
    if (errno != EINTR) fail_os(errno);
  }
}

void lock_wait(int fd, short type) {
  struct flock fl = whole_file(type);
  while (::fcntl(fd, F_OFD_SETLKW, &fl) != 0)
    if (errno != EINTR) fail_os(errno);
}

bool held_by_anyone(int fd) {
  struct flock fl = whole_file(F_WRLCK);
  while (::fcntl(fd, F_OFD_GETLK, &fl) != 0)
    if (errno != EINTR) fail_os(errno);
  return fl.l_type != F_UNLCK;
}

}  // namespace

NamedEvent NamedEvent::create(const std::string& name) {
  fs::path file = object_file("event", name);
  Fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (fd.get() < 0) fail_os(errno);
  if (try_lock(fd.get(), F_WRLCK)) {
    write_state(fd.get(), '0');  // a new event: whatever a former one left is gone
    lock_wait(fd.get(), F_RDLCK);
  } else {
    lock_wait(fd.get(), F_RDLCK);
  }
  NamedEvent e;
  e.impl_ = std::make_unique<Impl>();
  e.impl_->fd = std::move(fd);
  return e;
}

NamedEvent NamedEvent::open(const std::string& name) {
  fs::path file = object_file("event", name);
  Fd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) throw Error("the event does not exist", ErrorKind::NotFound, ENOENT);
    fail_os(errno);
  }
  if (!held_by_anyone(fd.get())) throw Error("the event does not exist", ErrorKind::NotFound, ENOENT);
  lock_wait(fd.get(), F_RDLCK);
  NamedEvent e;
  e.impl_ = std::make_unique<Impl>();
  e.impl_->fd = std::move(fd);
  return e;
}

NamedEvent::~NamedEvent() = default;
NamedEvent::NamedEvent(NamedEvent&&) noexcept = default;
NamedEvent& NamedEvent::operator=(NamedEvent&&) noexcept = default;

void NamedEvent::set() {
  if (!impl_) fail("event not open");
  write_state(impl_->fd.get(), '1');
}

void NamedEvent::reset() {
  if (!impl_) fail("event not open");
  write_state(impl_->fd.get(), '0');
}

WaitResult NamedEvent::wait(std::chrono::milliseconds limit) {
  if (!impl_) return WaitResult::Failed;
  try {
    int fd = impl_->fd.get();
    return detail::poll_until([&] { return read_state(fd) == '1'; }, limit) ? WaitResult::Acquired : WaitResult::TimedOut;
  } catch (const Error&) {
    return WaitResult::Failed;
  }
}

}  // namespace torvel::platform
