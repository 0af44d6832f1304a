#pragma once
// Turning a staged release into the installed, active version, and undoing a failed activation.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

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

// The state of one activation, shared by the commit, the activation and its rollback.
struct ActivationPlan {
  installation::InstallContext context;
  // The elevated worker waiting for this activation and the SimHub folder it works on; consumed by
  // activate_version.
  std::optional<ConnectorWorker> connector;
  std::optional<fs::path> simhub;
  bool had_target = false;   // the version folder existed before the commit (a repair)
  fs::path version_folder;   // <root>\0.7.4
  fs::path repair;           // <root>\.repair-<id>
  fs::path repair_previous;  // <repair>\previous
  fs::path app;              // <stage>\app
  bool receipt_existed = false;
  fs::path receipt;       // Updates\components\receipt.json
  fs::path full_receipt;  // Updates\components\full-0.7.4-receipt.json
  // The full receipt goes back to receipt.json on rollback.
  bool use_full_receipt = false;
  fs::path root;
  std::optional<PreviousVersion> previous;  // absent for a first installation
};

// Moves the staged `desktop` tree into the programs root, stops the product, writes the journal
// (when there is a previous version) and activates the setup's version; a failed activation is
// rolled back, and a rollback that fails itself is returned under IncompleteInstallRollback. The
// connector worker is always consumed.
void commit_staged_payload(const installation::InstallContext& context, const fs::path& stage,
                           const std::optional<PreviousVersion>& previous, std::optional<ConnectorWorker> connector,
                           const std::optional<fs::path>& simhub);

// Swaps the version folder in, switches `Current`, moves the receipt aside, proves that the
// version starts, registers it and lets the connector worker go on. True when every taskbar pin was
// updated. A failed registration or connector step first removes what the registration created.
bool activate_version(ActivationPlan& plan);

// Puts back folders, `Current`, receipt and data after a failed activation (the first error of
// folder, receipt and data steps wins), then registers the previous version again and removes the
// repair folder; the journal is cleared last, so a run killed here is completed by recovery.
void roll_back_activation(ActivationPlan& plan);

// The worker with its SimHub folder; a worker without a folder is released and nothing returned.
std::optional<std::pair<ConnectorWorker, fs::path>> connector_activation_context(std::optional<ConnectorWorker> connector,
                                                                                const std::optional<fs::path>& simhub);

// Removes the ".stage-" and ".repair-" folders (32 lower-case hex digits) a killed run left in the
// root, unless an activation is pending (its repair folder belongs to the recovery). Never fails:
// a folder that cannot go now is tried again by the next run.
void remove_abandoned_commit_folders(const fs::path& root);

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
