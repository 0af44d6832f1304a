#include "engine/failures.h"

#include <string>

#include "bootstrap/seed.h"
#include "bootstrap/transport.h"
#include "common/encoding.h"
#include "common/error.h"
#include "engine/files.h"
#include "engine/shutdown.h"
#include "engine/versions.h"
#include "installation/paths.h"
#include "installation/probe.h"
#include "installation/roots.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace torvel::engine {

using bootstrap::SETUP_VERSION;

namespace {

// The first transient download failure of this version writes only the retry marker; true when
// it did, so the failed-version marker waits for a second one.
bool record_first_transient_failure(const fs::path& updates) {
  fs::path marker = updates / kDownloadRetryFile;
  bool present = false;
  if (!ignore_failure([&] { present = installation::probe_path(marker); })) return false;
  if (present) {
    std::string text;
    if (!ignore_failure([&] { text = installation::read_receipt_text(marker); })) return false;
    if (text == SETUP_VERSION) return false;  // compared raw: a second failure of this version
  }
  return ignore_failure([&] { write_file_checked(marker, SETUP_VERSION); });
}

bool should_relaunch(const InstallContext& context, const Error& error, bool automatic) {
  if (error.has(ErrorKind::IncompleteInstallRollback)) return false;
  if (!automatic) return true;
  std::optional<std::string> installed;
  ignore_failure([&] { installed = find_installed_version(context.root); });
  if (installed == SETUP_VERSION) return error.has(ErrorKind::AlreadyCurrent);
  return true;
}

void relaunch_installed_product(const InstallContext& context) {
  require_product_stopped(context.root, context.local);
  fs::path root = installation::resolve_install_root(context.root);
  std::string version(trim_white_space(installation::read_receipt_text(root / kActiveVersionFile)));
  if (!is_version_name(version)) fail("invalid version");
  fs::path folder = root / version;
  fs::path exe = folder / kProductExe;
  if (!installation::probe_path(folder)) fail("desktop unavailable");
  auto entry = installation::probe_entry(exe);
  if (!entry || !entry->regular) fail("desktop unavailable");
  fs::path current = root / kCurrentName;
  auto seen = platform::stat_no_follow(current);
  if (seen.exists) {
    if (!seen.reparse_point ||
        !installation::paths_equal(platform::canonical_path(current), platform::canonical_path(folder)))
      fail("unexpected active directory");
  }
  platform::SpawnOptions command;
  command.program = exe;
  command.working_dir = folder;
  command.detached = true;
  ignore_failure([&] { platform::Process::spawn(command); });
}

}  // namespace

void record_update_failure(const InstallContext& context, const Error& error, bool automatic) noexcept {
  std::string text;
  if (!ignore_failure([&] { text = error.render(); })) return;
  if (automatic) ignore_failure([&] { write_file_checked(context.updates / kAutomaticErrorFile, text); });
  bool retry_recorded = automatic && bootstrap::is_retryable_download_error(error) && record_first_transient_failure(context.updates);
  if (!retry_recorded) ignore_failure([&] { write_file_checked(context.updates / kFailedVersionFile, SETUP_VERSION); });
  // The log goes only where the Logs folder already is; this recorder creates no folder.
  ignore_failure([&] {
    if (installation::probe_path(context.local / "Logs")) write_file_checked(context.local / kSetupErrorLog, text);
  });
  if (should_relaunch(context, error, automatic)) ignore_failure([&] { relaunch_installed_product(context); });
}

void clear_download_retry_marker(const fs::path& updates) noexcept {
  ignore_failure([&] { remove_file_if_present(updates / kDownloadRetryFile); });
}

}  // namespace torvel::engine
