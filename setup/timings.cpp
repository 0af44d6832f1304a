/*
 * Holds the setup waits in one process-wide object; a scoped override saves the old values and
 * puts them back when destroyed.
 */
#include "setup/timings.h"

namespace torvel::setup {

namespace {
SetupTimings& current() {
  static SetupTimings timings;
  return timings;
}
}  // namespace

const SetupTimings& setup_timings() { return current(); }

ScopedSetupTimings::ScopedSetupTimings(const SetupTimings& timings) : saved_(current()) { current() = timings; }
ScopedSetupTimings::~ScopedSetupTimings() { current() = saved_; }

}  // namespace torvel::setup
