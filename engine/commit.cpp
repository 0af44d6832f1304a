/*
 * Holds the steps for copying a release tree and for judging and reporting an activation. The copy
 * recurses through folders and stops at the first error, leaving what it has already copied in
 * place.
 */
#include "engine/commit.h"

#include <system_error>
#include <vector>

#include "engine/files.h"
#include "installation/paths.h"
#include "installation/probe.h"
#include "platform/fs.h"

namespace torvel::engine {

void copy_tree_verified(const fs::path& source, const fs::path& destination) {
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) throw os_error(ec.value());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw os_error(ec.value());
    entries.push_back(it->path());
  }
  // A failed increment can end the loop without reaching the check inside it, and a partial
  // listing would then be copied as if complete.
  if (ec) throw os_error(ec.value());
  for (const auto& entry : entries) {
    fs::path target = destination / entry.filename();
    auto info = installation::probe_entry(entry);
    if (!info) fail("missing source");
    if (info->directory) {
      // A false result means the folder was already there; failing keeps the copy from mixing with
      // older contents.
      if (!platform::create_directory(target)) throw os_error(static_cast<int>(std::errc::file_exists));
      copy_tree_verified(entry, target);
    } else {
      copy_file_verified(entry, target);
    }
  }
}

bool current_points_to(const std::optional<fs::path>& canonical_current, const fs::path& folder) {
  if (!canonical_current) return false;
  try {
    return installation::paths_equal(*canonical_current, platform::canonical_path(folder));
  } catch (const Error&) {
    // A folder whose canonical path cannot be found counts as not current instead of failing the
    // caller.
    return false;
  }
}

bool install_location_equals(const std::optional<std::string>& install_location, const fs::path& root) {
  return install_location && installation::paths_equal(fs::path(*install_location), root);
}

std::optional<Error> wrap_activation_failure(const std::optional<Error>& rollback_failure, const Error& activation) {
  if (!rollback_failure) return std::nullopt;
  // Works on a copy, so the caller's rollback error stays without the added context.
  Error wrapped = *rollback_failure;
  wrapped.context("activation failed: " + activation.render());
  return wrapped;
}

}  // namespace torvel::engine
