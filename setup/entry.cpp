/*
 * Turns the command line into one mode, runs it and makes an exit code of its result or exception.
 * The arguments are stored first, because the flag tests in the modes read them from there. The
 * larger flows are reached through one replaceable table of functions, which leaves the modes here
 * with locking, cancellation and error records. Window, automatic and block preparation runs share
 * one path that takes the setup lock before anything else.
 */
#include "setup/entry.h"

#include <cstdio>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include "bootstrap/seed.h"
#include "bootstrap/transport.h"
#include "common/tempfile.h"
#include "installation/roots.h"
#include "platform/named.h"
#include "platform/process.h"
#include "platform/system.h"
#include "setup/args.h"
#include "setup/cancel.h"
#include "setup/connector_worker.h"
#include "engine/failures.h"
#include "engine/files.h"
#include "engine/handoff.h"
#include "engine/health.h"
#include "engine/staging.h"
#include "engine/uninstall.h"
#include "engine/update.h"
#include "setup/setup_lock.h"
#include "setup/setup_window.h"
#include "setup/timings.h"
#include "setup/uninstall_window.h"

namespace torvel::setup {

// Each row supplies name, display name, action, profile and remote address as $rule[0] to
// $rule[4]. The rule of the same name is removed before it is created, so a second run leaves one
// copy; SilentlyContinue covers the first run, when there is none to remove.
const char* const LAN_FIREWALL_SCRIPT =
    "\n $ErrorActionPreference='Stop'"
    "\n foreach($rule in @(@('QEL-Torvel-Private-LAN','Torvel local network dashboards','Allow','Private','LocalSubnet'),"
    "@('QEL-Torvel-Public-LAN-Block','Torvel block public network dashboards','Block','Public','Any'))){"
    "\n Get-NetFirewallRule -Name $rule[0] -ErrorAction SilentlyContinue | Remove-NetFirewallRule"
    "\n New-NetFirewallRule -Name $rule[0] -DisplayName $rule[1] -Direction Inbound -Action $rule[2] -Enabled True "
    "-Profile $rule[3] -Protocol TCP -LocalPort 38530 -RemoteAddress $rule[4] -Program Any|Out-Null"
    "\n }";

using engine::write_file_checked;

namespace {

// Built at the first call, so it does not depend on the order in which static objects are
// initialised.
ModeSteps& current_steps() {
  static ModeSteps steps = default_mode_steps();
  return steps;
}

void show_box(const char* text) {
  try {
    platform::message_box(text, BOX_CAPTION, platform::BoxStyle::Error);
  } catch (...) {
    // Nothing is left to tell the user through.
  }
}

int report_fatal_error(const Error& error) {
  std::string line = error.render() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  // These runs report through standard error and the exit code alone; a box would hold them up
  // until somebody answered it.
  if (has_flag("--automatic") || has_flag("--prepare-blocks") || has_flag("--worker")) return 1;
  show_box(error.has(ErrorKind::SimHubSelectionUnavailable) ? SIMHUB_BOX_TEXT : SETUP_BOX_TEXT);
  return 1;
}

int run_uninstall_launcher() {
  try {
    TempDir folder(system_temp_dir(), "QEL-Torvel-Uninstall-");
    folder.keep();  // the copy runs from it after this process has ended
    fs::path copy = folder.path() / "QEL.Torvel.Uninstall.exe";
    fs::copy_file(platform::current_executable(), copy);
    platform::SpawnOptions command;
    command.program = copy;
    // The copy must get exactly this one argument: dispatch opens the uninstall window only then,
    // and with more it would come back here and launch another copy.
    command.args = {"--uninstall-worker"};
    command.working_dir = folder.path();
    command.detached = true;
    platform::Process::spawn(command);  // handles closed at once, never awaited
    return 0;
  } catch (...) {
    show_box(UNINSTALL_BOX_TEXT);
    return 1;
  }
}

void configure_lan_firewall() {
  auto command = installation::powershell_command();
  command.args.emplace_back(LAN_FIREWALL_SCRIPT);
  engine::run_with_timeout(command, setup_timings().firewall_limit);
}

void run_prepare_blocks(const InstallContext& context) {
  std::optional<platform::NamedEvent> created;
  try {
    created.emplace(platform::NamedEvent::create(CANCEL_PREPARATION_EVENT));
  } catch (const Error&) {
    fail("cancel event");
  }
  CancelEventHandle event(std::move(*created));
  CancelFlag flag = new_cancel_flag();
  // Detached because the read may still be blocked when the preparation ends; the thread's own
  // copy of the flag keeps it alive until then.
  if (has_flag("--watch-stdin")) std::thread(watch_stdin, flag).detach();
  try {
    mode_steps().prepare_blocks(context, make_cancel_test(flag, event));
  } catch (...) {
    event.close();
    throw;
  }
  event.close();
}


void run_automatic_mode(const InstallContext& context) {
  try {
    mode_steps().automatic_update(context);
  } catch (...) {
    Error error = current_exception_as_error();
    // Retryable download errors leave no record, so a passing network problem does not mark this
    // version as failed. Errors already recorded are not written twice.
    if (!mode_steps().is_retryable_download_error(error) && !error.has(ErrorKind::FailureRecorded)) {
      // The product reads these to tell the user; a failed write must not hide the error itself.
      ignore_failure([&] { write_file_checked(context.updates / engine::kAutomaticErrorFile, error.render()); });
      // Wrapped separately from the write above, so it is tried even when that one fails.
      ignore_failure([&] { write_file_checked(context.updates / engine::kFailedVersionFile, bootstrap::SETUP_VERSION); });
    }
    throw error;
  }
}

void run_setup_mode() {
  std::optional<platform::NamedMutex> lock;
  try {
    // Comes before the profile is resolved, since that can already create folders.
    lock.emplace(acquire_setup_lock());
  } catch (const Error& error) {
    // The profile has not been resolved at this point, so it is done here just to know where to
    // record the failure. An error in doing so is dropped, and the lock error is the one rethrown.
    if (has_flag("--automatic")) {
      try {
        InstallContext context = resolve_profile();
        mode_steps().record_busy_automatic_failure(context, error);
      } catch (...) {
      }
    }
    throw;
  }
  // From here on an error releases the lock on its way out, before it is reported.
  InstallContext context = resolve_profile();
  if (has_flag("--prepare-blocks")) {
    run_prepare_blocks(context);
  } else if (has_flag("--automatic")) {
    run_automatic_mode(context);
  } else {
    mode_steps().setup_window(std::move(context));
  }
  lock->release();
}

int dispatch() {
  const Arguments& args = process_arguments();
  if (has_flag("--uninstall") || has_flag("--uninstall-worker")) {
    // The count includes the program's own name, so {program, "--uninstall-worker"} opens the
    // window, while "--uninstall" or any extra argument goes to the launcher. Both return their
    // own exit code; the modes below report failure by throwing.
    if (args.size() == 2 && args[1] == "--uninstall-worker") return mode_steps().uninstall_window();
    return run_uninstall_launcher();
  }
  if (has_flag("--configure-lan-updates")) {
    configure_lan_firewall();
  } else if (!has_flag("--worker")) {
    run_setup_mode();
  } else {
    mode_steps().connector_worker();
  }
  return 0;
}

}  // namespace

ModeSteps default_mode_steps() {
  ModeSteps steps;
  steps.uninstall_window = [] { return run_uninstall_window({engine::uninstall_product, show_uninstall_window}); };
  steps.connector_worker = [] { run_connector_worker(); };
  steps.setup_window = [](InstallContext context) { run_setup_window(context, default_setup_window_parts()); };
  steps.automatic_update = [](InstallContext context) { engine::run_automatic_update(std::move(context), std::nullopt); };
  steps.prepare_blocks = [](const InstallContext& context, CancelTest cancel) {
    engine::stage_release_payload(context, true, cancel);
  };
  steps.record_busy_automatic_failure = engine::record_busy_automatic_failure;
  steps.is_retryable_download_error = bootstrap::is_retryable_download_error;
  return steps;
}

const ModeSteps& mode_steps() { return current_steps(); }

// The exchange installs the new table for the whole process and keeps the former one, so nested
// scopes unwind to the table each of them found.
ScopedModeSteps::ScopedModeSteps(ModeSteps steps) : saved_(std::exchange(current_steps(), std::move(steps))) {}
ScopedModeSteps::~ScopedModeSteps() { current_steps() = std::move(saved_); }

int run_main(int argc, char** argv) {
  set_process_arguments(Arguments(argv, argv + argc));
  try {
    return dispatch();
  } catch (...) {
    return report_fatal_error(current_exception_as_error());
  }
}

}  // namespace torvel::setup
