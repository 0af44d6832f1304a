/*
 * Closes SimHub, runs the staged release's own migration as a child process, and starts SimHub
 * again afterwards. The import first picks the migration's flag from the state on disk, then
 * writes the pending marker, and only then spawns the worker, so an interrupted run leaves its
 * marker for the next one to read. Any `Error` during the import starts SimHub at once; on success
 * the returned folder is there for arming the restart guard, whose destructor starts it. Folder
 * paths reach the PowerShell scripts through an environment variable.
 */
#include "engine/legacy.h"

#include <system_error>

#include "common/error.h"
#include "engine/files.h"
#include "engine/health.h"
#include "engine/simhub.h"
#include "installation/probe.h"
#include "installation/roots.h"

namespace torvel::engine {

// Processes are found by bare name, so the image path decides: a program of the same name running
// from another folder is left alone. The repeated `WaitForExit(0)` tells a process that has just
// ended, whose module can't be read, from a live one that refuses the query. Each match gets 10 s
// to close its window, then is killed and gets 10 s more; exit 1 means it still runs.
const char* const SIMHUB_CLOSE_SCRIPT =
    "\n $ErrorActionPreference='Stop'"
    "\n foreach($exe in @('SimHubWPF.exe','QEL.Torvel.OverlayHost\\QEL.Torvel.OverlayHost.exe','QEL.Torvel.Host\\QEL.Torvel.Host.exe')){"
    "\n $path=Join-Path $env:TORVEL_HUB $exe"
    "\n foreach($p in [Diagnostics.Process]::GetProcessesByName([IO.Path]::GetFileNameWithoutExtension($exe))){"
    "\n if($p.WaitForExit(0)){continue}"
    "\n try { $image=$p.MainModule.FileName } catch { if($p.WaitForExit(0)){continue}; throw }"
    "\n if($exe -eq 'SimHubWPF.exe' -and !$image){if($p.WaitForExit(0)){continue};exit 1}"
    "\n if($image -eq $path){"
    "\n $null=$p.CloseMainWindow()"
    "\n if(!$p.WaitForExit(10000)){$p.Kill();if(!$p.WaitForExit(10000)){exit 1}}"
    "\n }"
    "\n }"
    "\n }";

// The check goes by process name only, so a SimHub running from any other folder also prevents the
// start.
const char* const SIMHUB_RESTART_SCRIPT =
    "\n $ErrorActionPreference='Stop'"
    "\n if (!(Get-Process -Name SimHubWPF -ErrorAction SilentlyContinue)) {"
    "\n   Start-Process -FilePath (Join-Path $env:TORVEL_HUB 'SimHubWPF.exe') -WorkingDirectory $env:TORVEL_HUB"
    "\n }"
    "\n ";

namespace {

platform::SpawnOptions simhub_script(const fs::path& simhub, const char* script) {
  platform::SpawnOptions command = installation::powershell_command();
  command.env_changes["TORVEL_HUB"] = simhub.string();
  command.args.emplace_back(script);
  return command;
}

bool metadata_readable(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

}  // namespace

void close_simhub_processes(const fs::path& simhub) {
  run_with_timeout(simhub_script(simhub, SIMHUB_CLOSE_SCRIPT), gate_timings().close_limit);
}

void start_simhub(const fs::path& simhub) {
  // Failures stop here because of the callers: one is a destructor, where an escaping exception
  // ends the process, the other a catch block about to rethrow the import's own error.
  try {
    platform::SpawnOptions command;
    command.program = simhub / SIMHUB_EXE;
    command.working_dir = simhub;
    command.detached = true;
    platform::Process::spawn(command);
  } catch (const Error&) {
  }
}

void restart_simhub_if_closed(const fs::path& simhub) {
  platform::SpawnOptions command = simhub_script(simhub, SIMHUB_RESTART_SCRIPT);
  try {
    // Waits for the script, whose exit code is not looked at.
    platform::Process::spawn(command).wait();
  } catch (const Error&) {
  }
}

SimHubRestartGuard::~SimHubRestartGuard() {
  // The guard's move constructor empties its source, so only the last holder starts SimHub; a
  // plain move of the optional would leave both engaged and start it twice.
  if (folder_) start_simhub(*folder_);
}

// Takes the folder over into a local that is destroyed on return, so SimHub starts now and the
// caller's emptied guard does nothing later.
void drop_simhub_restart_guard(SimHubRestartGuard&& guard) { SimHubRestartGuard dropped(std::move(guard)); }

MigrationCommand build_migration_command(const installation::InstallContext& context, const fs::path& staged,
                                         const fs::path& simhub, bool version_installed) {
  MigrationCommand out;
  out.command = desktop_command(context.base, staged / "desktop" / "QEL Torvel.exe");
  out.command.args = {"--qel-migrate-only", "--qel-migrate-root", encode_path_argument(simhub)};
  const bool first_import_pending = read_pending_connector_marker(context.updates, simhub);
  const char* flag = nullptr;
  // The first matching case wins. An installed version skips the copy even when a marker is
  // pending; a pending first import is retried before the completed-migration check can skip it.
  // With no version, marker or completed migration, an unreadable binding file or an old plugin
  // DLL makes it a first import, which passes no copy flag.
  if (version_installed) {
    flag = "--qel-skip-legacy-copy";
  } else if (first_import_pending) {
    flag = "--qel-retry-legacy-copy";
    out.first_import = true;
  } else if (has_completed_migration(context.local, simhub)) {
    flag = "--qel-skip-legacy-copy";
  } else if (!metadata_readable(context.local / "Data" / "connector-binding.txt")) {
    out.first_import = true;
  } else if (exists_following_links(simhub / "QEL.Torvel.dll") || exists_following_links(simhub / "QEL.Core.dll")) {
    out.first_import = true;
  } else {
    flag = "--qel-skip-legacy-copy";
  }
  if (flag) out.command.args.emplace_back(flag);
  return out;
}

fs::path import_legacy_data(const installation::InstallContext& context, const fs::path& staged, const fs::path& simhub,
                            bool version_installed, const StatusReporter& progress) {
  if (progress) progress("Moving your previous SimHub setup\u2026");
  try {
    MigrationCommand migration = build_migration_command(context, staged, simhub, version_installed);
    // Comes after the command is built, since building it reads this same marker, and before the
    // spawn, so that a first import cut short is still on record as one.
    write_file_checked(pending_connector_marker_path(context.updates, simhub),
                       migration.first_import ? PendingConnectorMarker::FIRST_IMPORT : SETUP_VERSION_TEXT);
    if (!platform::Process::spawn(migration.command).wait().success()) fail("legacy data migration failed");
    // A successful exit code alone is not enough: the worker must also have left its binding file.
    if (!installation::probe_path(context.local / "Data" / "connector-binding.txt")) fail("missing connector binding");
  } catch (const Error&) {
    start_simhub(simhub);  // the worker closed it
    throw;
  }
  return simhub;
}

}  // namespace torvel::engine
