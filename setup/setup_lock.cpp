#include "setup/setup_lock.h"

#include <optional>

#include "common/error.h"
#include "setup/cancel.h"
#include "setup/timings.h"

namespace torvel::setup {

platform::NamedMutex acquire_setup_lock() {
  bool preparation_running = false;
  std::optional<platform::NamedEvent> event;
  try {
    event.emplace(platform::NamedEvent::open(CANCEL_PREPARATION_EVENT));
  } catch (const Error&) {
    // No preparation holds the event (or it cannot be reached): nothing to stop.
  }
  if (event) {
    preparation_running = true;
    try {
      event->set();
    } catch (const Error&) {
      // The preparation then runs to its end; the longer wait still covers it.
    }
    event.reset();
  }
  std::optional<platform::NamedMutex> mutex;
  try {
    mutex.emplace(SETUP_UI_MUTEX);
  } catch (const Error&) {
    fail("missing setup mutex");
  }
  const auto& timings = setup_timings();
  platform::WaitResult result = platform::WaitResult::Failed;
  try {
    result = mutex->wait(preparation_running ? timings.lock_wait_after_cancel : timings.lock_wait);
  } catch (const Error&) {
    result = platform::WaitResult::Failed;
  }
  if (result == platform::WaitResult::Acquired || result == platform::WaitResult::Abandoned) return std::move(*mutex);
  fail("setup busy");
}

}  // namespace torvel::setup
