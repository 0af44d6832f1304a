/*
 * Swaps a staged release into the install root and takes the swap back when it fails.
 * commit_staged_payload moves the stage into the root, fills an ActivationPlan and, when there is
 * a previous version, opens the journal; activate_version then renames and registers, and
 * roll_back_activation reads the same plan to undo it. The plan's flags record what existed before
 * and what has been moved, so they must stay in step with the disk. The journal stands until the
 * activation succeeds or the rollback gets through, which lets a later run recover a killed one.
 */
#include "engine/commit.h"

#include <exception>
#include <system_error>
#include <vector>

#include "bootstrap/seed.h"
#include "common/encoding.h"
#include "engine/backups.h"
#include "engine/files.h"
#include "engine/health.h"
#include "engine/journal.h"
#include "engine/shortcuts.h"
#include "engine/shutdown.h"
#include "engine/uninstall.h"
#include "engine/versions.h"
#include "installation/paths.h"
#include "installation/probe.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "platform/system.h"

namespace torvel::engine {

using bootstrap::SETUP_VERSION;
using installation::probe_entry;
using installation::probe_path;

namespace {

constexpr std::string_view kStagePrefix = ".stage-";
constexpr std::string_view kRepairPrefix = ".repair-";

// ".stage-" or ".repair-" and exactly 32 lower-case hexadecimal digits.
bool is_commit_folder_name(std::string_view name) {
  // Whole trees are deleted on the strength of this test, so a folder somebody named ".repair-old"
  // must not match.
  for (std::string_view prefix : {kStagePrefix, kRepairPrefix})
    if (name.starts_with(prefix) && is_lower_hex(name.substr(prefix.size()), 32)) return true;
  return false;
}

// A folder of the root under a fresh random name, which must not exist yet.
fs::path create_commit_folder(const fs::path& root, std::string_view prefix) {
  fs::path folder = root / (std::string(prefix) + random_hex_id());
  // A false return means the folder was already there. Taking it over would mix this commit with
  // foreign files, so it counts as an error.
  if (!platform::create_directory(folder)) throw os_error(static_cast<int>(std::errc::file_exists));
  return folder;
}

// Cleanup must neither replace the error being reported nor fail a commit that has succeeded. A
// folder left behind is picked up later by remove_abandoned_commit_folders.
void remove_tree_quietly(const std::optional<fs::path>& folder) noexcept {
  if (!folder) return;
  try {
    remove_tree_checked(*folder);
  } catch (...) {
  }
}

std::optional<fs::path> canonical_or_none(const fs::path& path) noexcept {
  try {
    return platform::canonical_path(path);
  } catch (...) {
    return std::nullopt;
  }
}

platform::RegistryKey open_uninstall_key() {
  return platform::RegistryKey::open(platform::Hive::CurrentUser, platform::View::Bits64, UNINSTALL_KEY_PATH);
}

// What the registration of an activation created, so that a failed one can take it away again.
struct NewRegistration {
  std::vector<fs::path> files;
  bool key_absent = false;
  std::optional<fs::path> link;
};

// Has to run before register_shortcuts, because it records what is absent. Whatever exists at this
// moment is not listed, and the undo leaves it alone.
NewRegistration note_new_registration(const ActivationPlan& plan) {
  const InstallContext& context = plan.context;
  NewRegistration created;
  for (const fs::path& file :
       {context.root / kProductExe, context.default_root / kProductExe, context.root / "Uninstall.exe"})
    if (!probe_path(file)) created.files.push_back(file);
  if (!context.default_profile) return created;
  try {
    open_uninstall_key();
  } catch (const Error& e) {
    // Any other failure to open the key leaves this false, so an unreadable entry counts as
    // existing and is not deleted by the undo.
    created.key_absent = e.has(ErrorKind::NotFound);
  }
  fs::path link = start_menu_link_path();
  // Starts as true so that a failed stat counts as an existing link, which the undo then leaves in
  // place.
  bool exists = true;
  try {
    exists = platform::stat_no_follow(link).exists;
  } catch (const Error&) {
  }
  if (!exists) created.link = link;
  return created;
}

void undo_new_registration(const ActivationPlan& plan, const NewRegistration& created) {
  for (const fs::path& file : created.files) remove_file_if_present(file);
  if (created.key_absent) {
    std::optional<std::string> location;
    try {
      location = open_uninstall_key().string_value("InstallLocation");
    } catch (const Error&) {
    }
    // The entry goes only if it names this root. One that points at another installation, or whose
    // location cannot be read, is kept.
    if (location && install_location_equals(location, plan.root)) delete_uninstall_key();
  }
  if (created.link) roll_back_start_menu_link(*created.link, plan.root);
}

// Every version folder but the setup's own, once the setup's version is the one installed and
// `Current` points at it. Nothing here fails the commit.
void prune_other_versions(const fs::path& root, const fs::path& version_folder) noexcept {
  try {
    if (find_installed_version(root) != std::optional<std::string>(SETUP_VERSION)) return;
    if (!current_points_to(canonical_or_none(root / kCurrentName), version_folder)) return;
    for (const fs::path& entry : list_folder(root)) {
      const std::string name = entry.filename().string();
      if (!is_version_name(name) || name == SETUP_VERSION) continue;
      // The inner handler keeps one stubborn folder from ending the loop; the remaining versions
      // are still tried.
      try {
        if (!platform::stat_no_follow(entry).directory) continue;
        remove_tree_checked(entry);
      } catch (const Error&) {
      }
    }
  } catch (...) {
  }
}

}  // namespace

// Copies the contents of the source, not the folder itself: desktop/a/b.dll ends as app/a/b.dll.
// The destination must exist already, while a subfolder that is already there stops the copy.
void copy_tree_verified(const fs::path& source, const fs::path& destination) {
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) throw os_error(ec.value());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw os_error(ec.value());
    entries.push_back(it->path());
  }
  if (ec) throw os_error(ec.value());
  for (const auto& entry : entries) {
    fs::path target = destination / entry.filename();
    auto info = installation::probe_entry(entry);
    if (!info) fail("missing source");
    if (info->directory) {
      if (!platform::create_directory(target)) throw os_error(static_cast<int>(std::errc::file_exists));
      copy_tree_verified(entry, target);
    } else {
      copy_file_verified(entry, target);
    }
  }
}

// Both sides are resolved, so a junction compares equal to the folder it leads to. Anything
// unresolvable answers false, which prune_other_versions and roll_back_activation take as a reason
// to leave things alone.
bool current_points_to(const std::optional<fs::path>& canonical_current, const fs::path& folder) {
  if (!canonical_current) return false;
  try {
    return installation::paths_equal(*canonical_current, platform::canonical_path(folder));
  } catch (const Error&) {
    return false;
  }
}

bool install_location_equals(const std::optional<std::string>& install_location, const fs::path& root) {
  // The entry holds the Windows text of its root.
  return install_location && installation::paths_equal(fs::path(*install_location), platform::windows_path_text(root));
}

// An empty result means the rollback worked and the caller throws the activation error as it is.
// Otherwise the rollback's failure is carried on, with the activation error as its context.
std::optional<Error> wrap_activation_failure(const std::optional<Error>& rollback_failure, const Error& activation) {
  if (!rollback_failure) return std::nullopt;
  Error wrapped = *rollback_failure;
  wrapped.context("activation failed: " + activation.render());
  return wrapped;
}

std::optional<std::pair<ConnectorWorker, fs::path>> connector_activation_context(std::optional<ConnectorWorker> connector,
                                                                                const std::optional<fs::path>& simhub) {
  // A worker is passed on only together with a path; without the path it is released here instead
  // of being dropped.
  if (!connector) return std::nullopt;
  if (!simhub) {
    release_connector_worker(std::move(connector));
    return std::nullopt;
  }
  return std::pair<ConnectorWorker, fs::path>(std::move(*connector), *simhub);
}

StagedPayload require_stage(std::optional<StagedPayload> staged) {
  if (!staged) fail("missing stage");
  return std::move(*staged);
}

bool activate_version(ActivationPlan& plan) {
  const InstallContext& context = plan.context;
  std::optional<ConnectorWorker> connector = std::move(plan.connector);
  // A moved-from optional still holds a value, so without the reset the plan would seem to own a
  // worker.
  plan.connector.reset();
  NewRegistration created;
  try {
    // The new launcher only once the journal stands: the rollback and the recovery both register
    // the previous version again, which brings its launcher back.
    if (plan.previous) copy_launcher(context, plan.app / "resources");
    // Frees the name for the next rename, which refuses an existing target. When the setup's
    // version is already there, it goes to "previous" in the repair folder, and "app" from the
    // stage folder takes its place.
    if (plan.had_target) platform::rename_no_replace(plan.version_folder, plan.repair_previous);
    platform::rename_no_replace(plan.app, plan.version_folder);
    if (plan.receipt_existed) {
      platform::rename_replace(plan.receipt, plan.full_receipt);
      // Set after the rename, so that a failed rename does not make the rollback fetch a receipt
      // that was never moved.
      plan.use_full_receipt = true;
    }
    set_active_version(plan.root, SETUP_VERSION);
    check_startup_health(context);
    created = note_new_registration(plan);
  } catch (...) {
    release_connector_worker(std::move(connector));
    throw;
  }

  bool pins = false;
  try {
    // The inner handler covers the registration alone. After it the worker is handed on through
    // connector_activation_context, and this function no longer has it to release.
    try {
      pins = register_shortcuts(context, std::string(SETUP_VERSION));
    } catch (...) {
      release_connector_worker(std::move(connector));
      throw;
    }
    if (auto worker = connector_activation_context(std::move(connector), plan.simhub))
      activate_connector(std::move(worker->first), context.updates, worker->second);
  } catch (...) {
    Error failure = current_exception_as_error();
    undo_new_registration(plan, created);
    throw failure;
  }

  // Clearing comes last: as long as the journal stands, a killed run counts as unfinished and goes
  // to recovery.
  if (plan.previous) clear_activation_journal(plan.root, context.local);
  return pins;
}

void roll_back_activation(ActivationPlan& plan) {
  const InstallContext& context = plan.context;
  // A running product could keep files open in the folders about to be renamed. If this throws,
  // the rollback ends before it has moved anything.
  shut_down_product(plan.root, context.local);

  // Keeps a failure in its slot instead of throwing, so the receipt and the user data are still
  // put back after the folder part has failed.
  auto step = [](std::optional<Error>& slot, auto&& action) {
    try {
      action();
    } catch (...) {
      slot = current_exception_as_error();
    }
  };

  std::optional<Error> folder_error;
  step(folder_error, [&] {
    // The disk decides here, not had_target: that flag is set before the activation starts, which
    // may have failed with the old folder still in its place.
    if (probe_path(plan.repair_previous)) {
      park_candidate_version(plan.root, SETUP_VERSION, plan.repair);
      platform::rename_no_replace(plan.repair_previous, plan.version_folder);
    }
  });
  // Skipped after a folder error, since the active version must not be pointed at a folder that
  // did not come back.
  if (!folder_error) {
    step(folder_error, [&] {
      if (plan.previous) {
        set_active_version(plan.root, plan.previous->version);
        return;
      }
      const fs::path current = plan.root / kCurrentName;
      // The junction is resolved through the version folder, so this has to happen before that
      // folder is parked below; afterwards the comparison would answer false and the junction
      // would stay.
      if (current_points_to(canonical_or_none(current), plan.version_folder)) platform::remove_junction(current);
      remove_file_if_present(plan.root / kActiveVersionFile);
    });
  }
  // Going from 1.0 to 2.0 with no 2.0 folder beforehand, the new 2.0 is parked. If the previous
  // version is itself 2.0, the folder stays, because it has just been made active again.
  if (!folder_error && !plan.had_target && (!plan.previous || plan.previous->version != SETUP_VERSION))
    step(folder_error, [&] { park_candidate_version(plan.root, SETUP_VERSION, plan.repair); });

  std::optional<Error> receipt_error;
  step(receipt_error, [&] {
    // The flag covers a receipt the activation moved aside and a full receipt found at the start
    // when there was no plain one. With neither, a receipt that was not there before is removed,
    // and one that never moved stays.
    if (plan.use_full_receipt)
      platform::rename_replace(plan.full_receipt, plan.receipt);
    else if (!plan.receipt_existed)
      remove_file_if_present(plan.receipt);
  });

  std::optional<Error> data_error;
  if (plan.previous)
    step(data_error, [&] { restore_data_backup(context.local, SETUP_VERSION, plan.previous->backup); });

  // Thrown only now that the three parts have been tried, the folder error first. Leaving here
  // keeps both the journal and the repair folder for the recovery.
  if (folder_error) throw *folder_error;
  if (receipt_error) throw *receipt_error;
  if (data_error) throw *data_error;

  // The registration while the journal still stands: a run killed here is finished by the next
  // run's recovery instead of leaving the rejected version's launcher behind. The parked folder
  // only after the clear: while the seal stands, the next recovery would put the data backup back
  // over whatever the user changed since; a repair folder left by a kill is swept as abandoned.
  if (plan.previous) {
    try {
      register_shortcuts(context, plan.previous->version);
    } catch (...) {
    }
    clear_activation_journal(plan.root, context.local);
  }
  remove_tree_quietly(plan.repair);
}

void commit_staged_payload(const installation::InstallContext& context, const fs::path& stage,
                           const std::optional<PreviousVersion>& previous, std::optional<ConnectorWorker> connector,
                           const std::optional<fs::path>& simhub) {
  const fs::path& root = context.root;
  std::optional<fs::path> stage_folder;
  std::optional<fs::path> repair_folder;
  ActivationPlan plan;
  try {
    // A rollback that would stop at a link in the user data leaves the run stuck on recovery; found
    // now, nothing has changed yet.
    if (previous) check_data_restorable(context.local, SETUP_VERSION, previous->backup);
    const fs::path desktop = stage / "desktop";
    check_tree_without_links(desktop);
    create_folder_chain(root);
    // The stage folder lies inside the root, so a slow copy from another drive is over before the
    // swap, and the swap itself is a rename within the root.
    stage_folder = create_commit_folder(root, kStagePrefix);
    const fs::path app = *stage_folder / "app";
    try {
      platform::rename_no_replace(desktop, app);
    } catch (const Error&) {
      // Another drive: the tree is copied and every file compared instead.
      platform::create_directory(app);
      copy_tree_verified(desktop, app);
    }
    require_product_stopped(root, context.local);
    repair_folder = create_commit_folder(root, kRepairPrefix);

    const fs::path components = context.updates / "components";
    plan.receipt = components / "receipt.json";
    plan.full_receipt = components / ("full-" + std::string(SETUP_VERSION) + "-receipt.json");
    plan.receipt_existed = probe_path(plan.receipt);
    const auto full = probe_entry(plan.full_receipt);
    // Example: updating from 1.0 with no receipt.json but a regular full receipt named after the
    // setup's version gives true, and that file becomes the component source for the journal.
    plan.use_full_receipt = !plan.receipt_existed && previous && previous->version != SETUP_VERSION && full &&
                            full->regular;
    plan.version_folder = root / SETUP_VERSION;
    plan.had_target = probe_path(plan.version_folder);
    if (plan.had_target) check_tree_without_links(plan.version_folder);

    if (previous) {
      std::optional<fs::path> component_source;
      if (plan.receipt_existed)
        component_source = plan.receipt;
      else if (plan.use_full_receipt)
        component_source = plan.full_receipt;
      // The journal is opened before the first rename of the activation. On a first install there
      // is no version to return to, so none is made.
      begin_activation(context, previous->version, previous->backup, *repair_folder, component_source,
                       plan.had_target);
    }

    plan.context = context;
    plan.connector = std::move(connector);
    plan.simhub = simhub;
    plan.repair = *repair_folder;
    // Just a name so far. The folder appears when activate_version moves the old version into it,
    // and roll_back_activation tests for exactly that.
    plan.repair_previous = *repair_folder / "previous";
    plan.app = app;
    plan.root = root;
    plan.previous = previous;
  } catch (...) {
    release_connector_worker(std::move(connector));
    remove_tree_quietly(repair_folder);
    remove_tree_quietly(stage_folder);
    throw;
  }

  bool pins = false;
  try {
    pins = activate_version(plan);
  } catch (...) {
    const Error activation = current_exception_as_error();
    std::optional<Error> rollback_failure;
    try {
      roll_back_activation(plan);
    } catch (...) {
      rollback_failure = current_exception_as_error();
    }
    // The repair folder is not removed here: after a failed rollback it may hold the only copy of
    // the replaced version. A successful rollback has already removed it.
    remove_tree_quietly(stage_folder);
    if (auto wrapped = wrap_activation_failure(rollback_failure, activation))
      throw incomplete_install_rollback(std::move(*wrapped));
    throw activation;
  }

  // The other versions go only when register_shortcuts answered true; on false they stay on disk.
  if (pins) prune_other_versions(root, plan.version_folder);
  remove_tree_quietly(repair_folder);
  remove_tree_quietly(stage_folder);
}

void remove_abandoned_commit_folders(const fs::path& root) {
  try {
    // While the seal stands, a recovery may still need what lies in a repair folder, so nothing is
    // swept.
    if (!probe_path(root) || probe_path(root / kSealFile)) return;
    for (const fs::path& entry : list_folder(root))
      if (is_commit_folder_name(entry.filename().string())) remove_tree_quietly(entry);
  } catch (...) {
  }
}

}  // namespace torvel::engine
