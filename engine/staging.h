#pragma once
// The one place the engine calls payload preparation: the seed payload built into the program
// becomes a staged release folder of the setup's own version (or, prepare-only, a filled block
// cache), with an installed copy as a local block source, downgrades refused and the staged result
// checked before anyone commits it.
#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/cancel.h"
#include "common/tempfile.h"
#include "installation/context.h"

namespace torvel::engine {

namespace fs = std::filesystem;

// The files a staged release must hold, in the order they are checked.
inline constexpr std::array<std::string_view, 6> REQUIRED_RELEASE_FILES = {
    "desktop/QEL Torvel.exe",
    "desktop/resources/QEL.Torvel.Host/QEL.Torvel.Host.exe",
    "desktop/resources/QEL.Torvel.Connector.Install.exe",
    "connector/QEL.Torvel.Connector.dll",
    "desktop/resources/QEL.Torvel.Launcher.exe",
    "desktop/resources/QEL.Torvel.Uninstall.exe",
};

// The staged release folder; released unless kept, it is removed with everything in it.
using StagedPayload = TempDir;

// Staging mode: the checked staged folder inside `updates`. Prepare-only: nothing once every block
// is cached (stale cached packs of other releases are pruned first, a pruning error dropped).
// "downgrade", "invalid block cache", "installer path", "payload version", "incomplete release";
// preparation's own errors (its cancellation included) pass through.
std::optional<StagedPayload> stage_release_payload(const installation::InstallContext& context, bool prepare_only,
                                                   const CancelTest& cancel);

// "QEL-Torvel-0.7.4-Payload" beside the setup program (QEL_UPDATE_SMOKE_SETUP_PATH in a test
// profile stands for the program's path).
fs::path offline_payload_folder(const installation::InstallContext& context);

}  // namespace torvel::engine
