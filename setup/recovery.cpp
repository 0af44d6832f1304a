/*
 * Runs a command to its end by polling, within a time limit.
 */
#include "setup/recovery.h"

#include <thread>

#include "common/error.h"
#include "setup/timings.h"

namespace torvel::setup {

void run_with_timeout(const platform::SpawnOptions& command, std::chrono::milliseconds limit) {
  auto process = platform::Process::spawn(command);
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Polled before the deadline is tested, so a process that ended during the last sleep still
    // counts as finished.
    if (auto status = process.try_wait()) {
      if (status->success()) return;
      fail("process failed: " + status->render());
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // The last sleep is cut to the time left.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(setup_timings().poll_interval, deadline - now));
  }
  process.kill();
  process.wait();
  fail("operation timed out");
}

}  // namespace torvel::setup
