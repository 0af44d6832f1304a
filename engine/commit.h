#pragma once
// Turning a staged release into the installed, active version, and undoing a failed activation.
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"
#include "engine/connector_gate.h"
#include "engine/staging.h"
#include "installation/context.h"

namespace torvel::engine {

namespace fs = std::filesystem;

// The version active before the run and the user-data backup the preflight named for it.
struct PreviousVersion {
  std::string version;
  fs::path backup;
};

// Moves the staged `desktop` tree into the programs root, stops the product, writes the journal
// (when there is a previous version) and activates the setup's version; a failed activation is
// rolled back, and a rollback that fails itself is returned under IncompleteInstallRollback. The
// connector worker is always consumed.
void commit_staged_payload(const installation::InstallContext& context, const fs::path& stage,
                           const std::optional<PreviousVersion>& previous, std::optional<ConnectorWorker> connector,
                           const std::optional<fs::path>& simhub);

// The staged release, or "missing stage" when staging gave none.
StagedPayload require_stage(std::optional<StagedPayload> staged);

// Copies a tree entry by entry: folders made afresh (an existing one fails), files copied over
// any existing destination and compared by SHA-256 ("copy mismatch"); a link anywhere is
// "unexpected link", an entry that vanished while copying "missing source".
void copy_tree_verified(const fs::path& source, const fs::path& destination);

// Whether the canonical `Current` (when known) is the folder's canonical path; false when either
// is unknown.
bool current_points_to(const std::optional<fs::path>& canonical_current, const fs::path& folder);

// Whether the uninstall entry's `InstallLocation` (when it could be read) names the root.
bool install_location_equals(const std::optional<std::string>& install_location, const fs::path& root);

// Nothing when the rollback succeeded; else the rollback's error under "activation failed: "
// followed by the activation error's whole chain.
std::optional<Error> wrap_activation_failure(const std::optional<Error>& rollback_failure, const Error& activation);

}  // namespace torvel::engine
