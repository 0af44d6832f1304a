#pragma once
// The one routine behind every install, update and repair: silent when the running product
// hands over to the setup program, interactive when the setup window asks for an install.
#include <filesystem>
#include <optional>
#include <string>

#include "engine/integrations.h"
#include "engine/legacy.h"
#include "installation/context.h"

namespace torvel::engine {

namespace fs = std::filesystem;

// The interactive request of an install run.
struct UpdateRequest {
  std::string drive;                         // empty, or the drive letter chosen in the window
  std::optional<fs::path> legacy_folder;     // SimHub folder with a plugin installation to migrate
  std::optional<Integrations> integrations;  // absent when the page sent none
  StatusReporter progress;                   // posts one status text to the window; never fails
};

// The notes of a successful run, appended in this order.
inline constexpr const char* NOTE_INTEGRATIONS = "Check integration updates in Settings. ";
inline constexpr const char* NOTE_IRACING =
    "For overlays, turn off Full Screen and Border in iRacing, then restart the simulator.";
inline constexpr const char* NOTE_START = "Setup couldn\xe2\x80\x99t open Torvel. Open Torvel from the Start menu.";

// The notes text: the failed steps' notes without a separator, one blank between the iRacing and
// the start note so the sentences never run together.
std::string update_notes(bool integrations_failed, bool iracing_failed, bool start_failed);

// Whether a run of the setup's version may go on over the installed version (none: a first
// installation; older: an update; this very text, interactively: a repair). Fails with
// AlreadyCurrent for this version in automatic mode and with "newer version already installed"
// for a newer or differently spelled equal one; a version text that does not parse fails with the
// parser's error.
void check_installed_version(const std::optional<std::string>& installed, bool automatic);

// Without a request: the automatic update, every failure recorded for the product. With one: the
// install run of the setup worker. Answers the notes of a successful run (possibly empty).
std::string run_automatic_update(installation::InstallContext context, const std::optional<UpdateRequest>& request);

}  // namespace torvel::engine
