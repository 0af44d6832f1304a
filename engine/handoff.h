#pragma once
// The handoff from the running product to the setup program in automatic mode: proof that this is
// the program the product handed over to, the recorder for a run that cannot even start, and the
// record of a completed automatic update.
#include <chrono>
#include <filesystem>

#include "common/error.h"
#include "common/seam.h"
#include "installation/context.h"

namespace torvel::engine {

namespace fs = std::filesystem;
using installation::InstallContext;

inline constexpr const char* kLastAutomaticUpdateFile = "last-automatic-update.json";

struct UpdateTimings {
  std::chrono::milliseconds parent_wait{30'000};
  std::chrono::milliseconds parent_wait_with_nonce{90'000};
  int busy_attempts = 20;
  std::chrono::milliseconds busy_pause{250};
};
inline Seam<UpdateTimings> update_timings_seam;
inline UpdateTimings update_timings() { return update_timings_seam.get(); }
using ScopedUpdateTimings = ScopedSeam<UpdateTimings, update_timings_seam>;

// Proves that this is the setup program the product handed over to, and that the product is gone.
void verify_update_handoff(const InstallContext& context);
// Records a failure that kept an automatic run from starting; never fails. True when the failure
// files are written; false when nothing is: with a nonce on the command line, or when this is not
// the product's hand-over.
bool record_busy_automatic_failure(const InstallContext& context, const Error& error);
// last-automatic-update.json, then the failed-version marker removed.
void write_last_automatic_update(const fs::path& updates);

}  // namespace torvel::engine
