#pragma once
// The process entry: picks one mode from the command line and owns the exit code.
#include <functional>
#include <string>

#include "common/cancel.h"
#include "common/error.h"
#include "setup/profile.h"

namespace torvel::setup {

// Returns the process's exit code: 0 when the mode completed, 1 when it failed.
int run_main(int argc, char** argv);

// The flows of other parts of the program that the modes hand over to. Each is wired to its flow
// where that flow exists; the others fail with "... is not available in this build". Test
// programs replace them with ScopedModeSteps to drive a mode without the whole flow behind it.
struct ModeSteps {
  std::function<int()> uninstall_window;  // takes the setup lock itself; returns the exit code
  std::function<void()> connector_worker;
  std::function<void(InstallContext)> setup_window;
  std::function<void(InstallContext)> automatic_update;
  // Fills the block cache only; stops with its cancellation error when the test answers true.
  std::function<void(const InstallContext&, CancelTest)> prepare_blocks;
  std::function<void(const InstallContext&, const Error&)> record_busy_automatic_failure;  // never fails
  std::function<bool(const Error&)> is_retryable_download_error;
};

ModeSteps default_mode_steps();
const ModeSteps& mode_steps();

class ScopedModeSteps {
 public:
  explicit ScopedModeSteps(ModeSteps steps);
  ~ScopedModeSteps();
  ScopedModeSteps(const ScopedModeSteps&) = delete;
  ScopedModeSteps& operator=(const ScopedModeSteps&) = delete;

 private:
  ModeSteps saved_;
};

// The firewall script run by --configure-lan-updates (it takes no inputs).
extern const char* const LAN_FIREWALL_SCRIPT;

inline constexpr const char* UNINSTALL_BOX_TEXT = "Torvel could not open uninstall. Close Torvel setup and try again.";
inline constexpr const char* SIMHUB_BOX_TEXT =
    "Setup couldn\u2019t find the selected SimHub installation. Check the folder and reopen Setup.";
inline constexpr const char* SETUP_BOX_TEXT =
    "Torvel couldn\u2019t open Setup. Close any other installer and try again. If the problem continues, check that "
    "Microsoft Edge WebView2 Runtime is installed.";
inline constexpr const char* BOX_CAPTION = "Torvel";

}  // namespace torvel::setup
