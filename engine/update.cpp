#include "engine/update.h"

#include <utility>

#include "bootstrap/seed.h"
#include "common/error.h"
#include "engine/commit.h"
#include "engine/component_lock.h"
#include "engine/connector_gate.h"
#include "engine/failures.h"
#include "engine/files.h"
#include "engine/handoff.h"
#include "engine/health.h"
#include "engine/iracing.h"
#include "engine/journal.h"
#include "engine/leftovers.h"
#include "engine/relocation.h"
#include "engine/shortcuts.h"
#include "engine/shutdown.h"
#include "engine/simhub.h"
#include "engine/staging.h"
#include "engine/uninstall.h"
#include "engine/versions.h"
#include "installation/args.h"
#include "installation/paths.h"
#include "installation/probe.h"
#include "installation/roots.h"
#include "platform/process.h"

namespace torvel::engine {

namespace {

const std::string kVersion(bootstrap::SETUP_VERSION);

// One run: which mode, what it holds and what it has collected so far.
class UpdateRun {
 public:
  UpdateRun(InstallContext context, const std::optional<UpdateRequest>& request)
      : context_(std::move(context)), request_(request ? &*request : nullptr) {}

  std::string run();

 private:
  bool automatic() const { return request_ == nullptr; }
  bool drive_chosen() const { return request_ && !request_->drive.empty(); }
  void status(const std::string& text) const {
    if (request_ && request_->progress) request_->progress(text);
  }
  // For the steps that post their own texts.
  StatusReporter reporter() const {
    return [this](const std::string& text) { status(text); };
  }

  // Failures before anything of the installation changes: recorded for the product in automatic
  // mode only (the setup worker logs them interactively).
  template <class F>
  decltype(auto) before_change(F&& step) {
    return on_failure(std::forward<F>(step), [this](Error& error) {
      if (automatic()) recorded(error);
    });
  }
  // Failures once the product may have been stopped: an empty relocation goes again, the failure
  // is recorded in both modes and SimHub is started again when the import had closed it.
  template <class F>
  decltype(auto) after_change(F&& step) {
    return on_failure(std::forward<F>(step), [this](Error& error) { failed_after_change(error); });
  }
  void failed_after_change(Error& error) {
    if (drive_chosen()) {
      try {
        undo_empty_relocation(context_);
      } catch (...) {
        error.context("drive cleanup failed: " + current_exception_as_error().render());
      }
    }
    if (automatic()) {
      recorded(error);
    } else {
      record_update_failure(context_, error, false);
    }
    drop_simhub_restart_guard(std::move(guard_));
  }
  // Writes the automatic failure files and says so on the error, so the entry does not again.
  void recorded(Error& error) const {
    record_update_failure(context_, error, true);
    error.mark(ErrorKind::FailureRecorded);
  }

  void check_root();
  void guard_mode();
  void start_product();

  InstallContext context_;
  const UpdateRequest* request_;
  std::optional<std::string> installed_;
  // Let go in reverse order when the run returns: the restart guard (SimHub started when armed),
  // then the staged folder, then the component lock.
  std::optional<platform::File> lock_;
  std::optional<StagedPayload> staged_;
  SimHubRestartGuard guard_;
  bool integrations_failed_ = false;
  bool iracing_failed_ = false;
  bool start_failed_ = false;
};

void UpdateRun::check_root() {
  auto resolve = [&] { return before_change([&] { return installation::resolve_install_root(context_.default_root); }); };
  fs::path resolved = resolve();
  if (!automatic() && installation::paths_equal(context_.root, context_.default_root) &&
      !installation::paths_equal(resolved, context_.root)) {
    // A relocated root left behind by an earlier attempt whose relocation could not be undone.
    InstallContext leftover = context_;
    leftover.root = resolved;
    undo_empty_relocation(leftover);
    resolved = resolve();
  }
  before_change([&] {
    if (!installation::paths_equal(resolved, context_.root)) fail("installation drive changed");
  });
}

void UpdateRun::guard_mode() {
  before_change([&] {
    if (automatic()) {
      verify_update_handoff(context_);
    } else if (installation::probe_path(context_.root / kSealFile)) {
      // The recovery below moves version folders the running product may hold open.
      shut_down_product(context_.root, context_.local);
    }
  });
}

void UpdateRun::start_product() {
  const fs::path current = context_.root / kCurrentName;
  platform::SpawnOptions command;
  command.program = current / kProductExe;
  command.working_dir = current;
  command.detached = true;  // never awaited; its handles go at once
  // The record goes first, so the product never starts before the completion it looks for is
  // on disk. A start that fails puts back what the record was before (or none), however far its
  // writing got; a record that cannot be kept aside is written only once the product started.
  const fs::path record = context_.updates / kLastAutomaticUpdateFile;
  std::optional<std::optional<std::string>> earlier;
  if (automatic()) {
    ignore_failure([&] {
      std::optional<std::string> bytes;
      if (installation::probe_path(record)) bytes = installation::read_state_file(record);
      earlier = std::move(bytes);
    });
    if (earlier) ignore_failure([&] { write_last_automatic_update(context_.updates); });
  }
  try {
    platform::Process::spawn(command);
  } catch (...) {
    Error error = current_exception_as_error();
    if (automatic()) {
      if (earlier) {
        ignore_failure([&] {
          if (*earlier) {
            write_file_checked(record, **earlier);
          } else {
            remove_file_if_present(record);
          }
        });
      }
      throw error;
    }
    ignore_failure([&] { write_file_checked(context_.local / kSetupErrorLog, error.render()); });
    start_failed_ = true;
    return;
  }
  if (automatic() && !earlier) ignore_failure([&] { write_last_automatic_update(context_.updates); });
}

std::string UpdateRun::run() {
  on_failure([&] { lock_.emplace(acquire_component_lock(context_.local)); },
             [&](Error& error) {
               // Recorded there; when not (a nonce, or no hand-over), the entry writes the files.
               if (automatic() && record_busy_automatic_failure(context_, error)) error.mark(ErrorKind::FailureRecorded);
             });

  check_root();
  guard_mode();
  before_change([&] {
    finish_abandoned_removal(context_.default_root);
    try {
      recover_pending_activation(context_);
    } catch (...) {
      throw incomplete_install_rollback(current_exception_as_error());
    }
    // Only now, with no activation pending, are leftover stage and repair folders abandoned.
    remove_abandoned_commit_folders(context_.root);
    // What stays now goes with a later run.
    ignore_failure([&] { remove_abandoned_run_leftovers(context_.root, context_.default_root, context_.local); });
  });

  installed_ = before_change([&] { return find_installed_version(context_.root); });
  before_change([&] { check_installed_version(installed_, automatic()); });

  status("Preparing installation files\xe2\x80\xa6");
  staged_.emplace(before_change([&] {
    return require_stage(stage_release_payload(context_, false, never_cancel()));
  }));
  const fs::path stage = staged_->path();
  if (installed_) {
    // The root's uninstaller comes from the new release; the entry keeps naming the installed
    // version until the activation says otherwise.
    before_change([&] {
      write_uninstall_entry(context_, *installed_, stage / "desktop/resources/QEL.Torvel.Uninstall.exe");
    });
  }

  std::optional<fs::path> simhub;
  if (request_) {
    if (request_->legacy_folder) simhub = require_legacy_installation(context_, *request_->legacy_folder);
    save_integrations(context_.updates, request_->integrations);
    if (!request_->drive.empty()) {
      if (installed_ || simhub || installation::has_flag("--ready")) fail("cannot move an installation");
      relocate_install_root(context_, request_->drive);
    }
    status("Checking your dashboards and settings\xe2\x80\xa6");
    after_change([&] { shut_down_product(context_.root, context_.local); });
  }

  std::optional<fs::path> backup;
  if (installed_ || !simhub) backup = after_change([&] { return run_update_preflight(context_, stage); });

  std::optional<ConnectorWorker> connector;
  if (simhub) {
    connector = after_change([&] { return launch_connector_worker(context_, *simhub, reporter()); });
    fs::path imported = after_change([&] {
      try {
        return import_legacy_data(context_, stage, *simhub, installed_.has_value(), reporter());
      } catch (...) {
        release_connector_worker(std::move(connector));
        throw;
      }
    });
    guard_.arm(imported);
  }

  status("Installing Torvel and checking startup\xe2\x80\xa6");
  std::optional<PreviousVersion> previous;
  if (installed_ && backup) previous = PreviousVersion{*installed_, *backup};
  after_change([&] { commit_staged_payload(context_, stage, previous, std::move(connector), simhub); });

  if (installed_ || (request_ && request_->legacy_folder)) {
    status("Checking installed integrations\xe2\x80\xa6");
    try {
      run_integration_setup(context_, !automatic());
    } catch (...) {
      const std::string text = kVersion + ": " + current_exception_as_error().render();
      ignore_failure([&] { write_file_checked(context_.local / "Logs/integration-update.log", text); });
      integrations_failed_ = true;
    }
  }

  if (!automatic() && context_.default_profile) {
    try {
      update_iracing_settings(!installed_ && !simhub);
    } catch (...) {
      iracing_failed_ = true;
    }
  }

  start_product();
  clear_download_retry_marker(context_.updates);
  ignore_failure([&] { prune_block_store(context_.local, {}); });
  return update_notes(integrations_failed_, iracing_failed_, start_failed_);
}

}  // namespace

void check_installed_version(const std::optional<std::string>& installed, bool automatic) {
  if (!installed) return;  // a first installation
  if (automatic && *installed == kVersion)
    fail("this version is already installed", ErrorKind::AlreadyCurrent);
  const Version have = parse_version(*installed);
  const Version want = parse_version(kVersion);
  if (have < want) return;  // an update
  if (have > want) fail("newer version already installed");
  // Equal numbers: only the exact spelling is this version, and only a window run repairs it.
  if (automatic || *installed != kVersion) fail("newer version already installed");
}

std::string update_notes(bool integrations_failed, bool iracing_failed, bool start_failed) {
  std::string notes;
  if (integrations_failed) notes += NOTE_INTEGRATIONS;
  if (iracing_failed) notes += NOTE_IRACING;
  if (iracing_failed && start_failed) notes += ' ';
  if (start_failed) notes += NOTE_START;
  return notes;
}

std::string run_automatic_update(installation::InstallContext context, const std::optional<UpdateRequest>& request) {
  return UpdateRun(std::move(context), request).run();
}

}  // namespace torvel::engine
