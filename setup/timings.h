#pragma once
// Every wait of the process entry in one place, with the real values as defaults. Tests replace
// them for their own process with ScopedSetupTimings; nothing outside a test can change them.
#include <chrono>

#include "common/seam.h"

namespace torvel::setup {

struct SetupTimings {
  // Setup lock: the normal wait, and the wait after a running preparation was told to stop.
  std::chrono::milliseconds lock_wait{5'000};
  std::chrono::milliseconds lock_wait_after_cancel{130'000};
  // The firewall script's limit.
  std::chrono::milliseconds firewall_limit{10'000};
};

inline Seam<SetupTimings> setup_timings_seam;
inline SetupTimings setup_timings() { return setup_timings_seam.get(); }
using ScopedSetupTimings = ScopedSeam<SetupTimings, setup_timings_seam>;

}  // namespace torvel::setup
