#pragma once
// Turning a staged release into the installed, active version, and undoing a failed activation.
// So far: the pieces the commit and its rollback are made of.
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"

namespace torvel::engine {

namespace fs = std::filesystem;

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
