/*
 * Builds the cancel test that a background preparation polls. It joins an in-process flag, set by
 * watch_stdin, with a named event, and answers true once either says stop. The handle and the
 * tests made from it share one State, so closing the handle is visible to all of them.
 */
#include "setup/cancel.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>

namespace torvel::setup {

// The mutex keeps close() from destroying the event while a test is waiting on it. An empty event
// means closed.
struct CancelEventHandle::State {
  std::mutex mutex;
  std::optional<platform::NamedEvent> event;

  bool signalled() {
    std::lock_guard lock(mutex);
    if (!event) return false;
    try {
      return event->wait(std::chrono::milliseconds(0)) == platform::WaitResult::Acquired;
    } catch (...) {
      return false;
    }
  }
};

CancelFlag new_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

CancelEventHandle::CancelEventHandle(platform::NamedEvent event) : state_(std::make_shared<State>()) {
  state_->event.emplace(std::move(event));
}

bool CancelEventHandle::signalled() const { return state_->signalled(); }

void CancelEventHandle::close() {
  std::lock_guard lock(state_->mutex);
  state_->event.reset();
}

bool is_preparation_cancelled(const CancelFlag& flag, const CancelEventHandle& event) {
  return flag->load() || event.signalled();
}

CancelTest make_cancel_test(const CancelFlag& flag, const CancelEventHandle& event) {
  return [flag, state = event.state_] { return flag->load() || state->signalled(); };
}

void watch_stdin(CancelFlag flag) {
  // Unbuffered, so exactly one byte is taken from the input.
  std::setvbuf(stdin, nullptr, _IONBF, 0);
  for (;;) {
    // Cleared first, so an EINTR left by an earlier call is not taken for this read's failure.
    errno = 0;
    int c = std::fgetc(stdin);
    if (c == EOF && std::ferror(stdin) && errno == EINTR) {
      std::clearerr(stdin);
      continue;
    }
    break;
  }
  flag->store(true);
}

}  // namespace torvel::setup
