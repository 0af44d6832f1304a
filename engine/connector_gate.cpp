/*
 * Lets an unelevated setup program and its elevated worker signal each other through files in a
 * gate folder. launch_connector_worker creates `waiting` and `ready`, starts the launcher and
 * polls until await_gate_activation, on the worker's side, has locked `ready`. The setup program
 * then either calls activate_connector, which creates `activate` and waits for the exit code, or
 * release_connector_worker, whose removal of the folder cancels the worker. An error the worker
 * leaves in the folder has to be read before the folder goes.
 */
#include "engine/connector_gate.h"

#include <algorithm>
#include <limits>
#include <thread>

#include "common/encoding.h"
#include "common/error.h"
#include "engine/files.h"
#include "engine/health.h"
#include "engine/simhub.h"
#include "installation/probe.h"
#include "installation/roots.h"
#include "platform/fs.h"

namespace torvel::engine {

// The approval line is printed only after Start-Process has returned. A declined prompt makes it
// fail, and the Stop preference then ends the script without that line. Afterwards the script
// stays alive as long as the worker and passes on its exit code, so the launcher's state stands
// for the worker's.
const char* const ELEVATION_LAUNCHER_SCRIPT =
    "\n $ErrorActionPreference='Stop'"
    "\n $p=Start-Process -FilePath $env:TORVEL_SETUP -ArgumentList "
    "@('--worker','--root',$env:TORVEL_ROOT,'--local-data',$env:TORVEL_LOCAL,'--activation-gate',$env:TORVEL_GATE,"
    "'--approval-parent',$env:TORVEL_PARENT) -Verb RunAs -PassThru -WindowStyle Hidden"
    "\n [Console]::Out.WriteLine('approved')"
    "\n [Console]::Out.Flush()"
    "\n $p.WaitForExit()"
    "\n exit $p.ExitCode";

namespace {

using installation::probe_path;

constexpr std::size_t WORKER_ERROR_LIMIT = 4096;

void create_empty(const fs::path& path) { platform::File::open(path, platform::OpenMode::CreateNew).close(); }

// `message` over the worker's own error, when it left one.
Error worker_error(const fs::path& gate, std::string message) {
  // Stays empty when the file is missing, blank or unreadable; the caller's message is then used
  // alone, so reading the details cannot hide the main failure.
  std::optional<std::string> line;
  try {
    fs::path file = gate / WORKER_ERROR_FILE;
    if (probe_path(file)) {
      platform::File in = platform::File::open(file, platform::OpenMode::Read);
      std::string bytes(WORKER_ERROR_LIMIT, '\0');
      // At most WORKER_ERROR_LIMIT bytes are read. A longer text may be cut inside a character,
      // which the lenient decoding below tolerates.
      bytes.resize(in.read_at(0, bytes.data(), bytes.size()));
      while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.pop_back();
      if (!bytes.empty()) line = utf8_lenient(bytes);
    }
  } catch (const Error&) {
  }
  if (!line) return Error(std::move(message));
  return std::move(Error(*line).context(std::move(message)));
}

// One line through a buffer of APPROVAL_LINE_BUFFER bytes; what came before the end of output
// when no line end arrives.
std::string read_approval_line(platform::PipeEnd& out) {
  std::string line;
  char buffer[APPROVAL_LINE_BUFFER];
  // A pipe may deliver the line in pieces, so reading goes on until a line end, the end of output
  // or a full buffer. "appr" followed by "oved\r\n" still gives one line.
  while (line.size() < APPROVAL_LINE_BUFFER) {
    std::size_t n = out.read(buffer, std::min(sizeof buffer, APPROVAL_LINE_BUFFER - line.size()));
    if (n == 0) break;
    line.append(buffer, n);
    if (auto end = line.find('\n'); end != std::string::npos) {
      line.resize(end + 1);
      break;
    }
  }
  return line;
}

}  // namespace

ConnectorWorker launch_connector_worker(const installation::InstallContext& context, const fs::path& simhub,
                                        const StatusReporter& progress) {
  if (progress) progress("Approve the Windows prompt to update SimHub.");
  ActivationGate gate(context.updates, "connector-");
  // Both files must exist before the launcher starts: the worker opens `ready` and treats a
  // missing `waiting` as a cancellation.
  create_empty(gate.path() / "waiting");
  platform::File ready = platform::File::open(gate.path() / "ready", platform::OpenMode::CreateNew);

  platform::SpawnOptions command = installation::powershell_command();
  command.env_changes["TORVEL_SETUP"] = platform::current_executable().string();
  command.env_changes["TORVEL_ROOT"] = encode_path_argument(simhub);
  command.env_changes["TORVEL_LOCAL"] = encode_path_argument(context.base);
  command.env_changes["TORVEL_GATE"] = encode_path_argument(gate.path());
  command.env_changes["TORVEL_PARENT"] = std::to_string(platform::current_pid());
  command.stdout_mode = platform::Stdio::Pipe;
  command.args.emplace_back(ELEVATION_LAUNCHER_SCRIPT);
  platform::Process launcher = platform::Process::spawn(command);

  {
    platform::PipeEnd out = std::move(launcher.stdout_pipe());
    if (!out.is_open()) fail("approval output");
    // Output that ends without a line gives an empty text and so also counts as a cancellation.
    if (trim_white_space(read_approval_line(out)) != "approved") fail("connector approval cancelled");
  }
  if (progress) progress("Closing SimHub\u2026");
  for (;;) {
    // Asked before the lock, so a launcher that has already ended is reported as stopped. The
    // error is built while the gate folder still exists, because its text comes from there.
    if (launcher.try_wait()) {
      restart_simhub_if_closed(simhub);
      throw worker_error(gate.path(), "worker stopped before migration")
          .context("close SimHub before migrating", ErrorKind::SimHubNotClosed);
    }
    if (probe_file_locked(ready)) {
      ready.close();
      return ConnectorWorker{std::move(launcher), std::move(gate)};
    }
    std::this_thread::sleep_for(gate_timings().poll);
  }
}

void activate_connector(ConnectorWorker&& worker, const fs::path& updates, const fs::path& simhub) {
  ConnectorWorker held = std::move(worker);  // gone, with the gate folder, on every path
  // A worker that is already gone would never see `activate`, so its own error is reported here
  // instead of a failed migration.
  if (held.launcher.try_wait()) throw worker_error(held.gate.path(), "connector worker exited");
  create_empty(held.gate.path() / "activate");
  if (!held.launcher.wait().success()) throw worker_error(held.gate.path(), "connector migration failed");
  // The migration has succeeded by now, so a marker that cannot be removed does not turn it into a
  // failure.
  try {
    remove_file_if_present(pending_connector_marker_path(updates, simhub));
  } catch (const Error&) {
  }
}

void release_connector_worker(std::optional<ConnectorWorker>&& worker) {
  // Moving out of an optional leaves it engaged, hence the reset, which shows the caller that no
  // worker is held. The worker itself goes when this function returns.
  std::optional<ConnectorWorker> released = std::move(worker);
  worker.reset();
}

void await_gate_activation(const fs::path& gate, std::uint32_t setup_pid) {
  platform::Process setup;
  try {
    setup = platform::Process::open(setup_pid);
  } catch (const Error&) {
    fail("missing Setup process");
  }
  // The gate folder is the user's to write: a link at `ready` would have this elevated process
  // open and lock a file of someone else's choosing.
  probe_path(gate / "ready");
  // Read and write: an exclusive byte-range lock needs a handle open for writing here.
  platform::File ready = platform::File::open(gate / "ready", platform::OpenMode::ReadWrite);
  // Locking the whole range is the signal launch_connector_worker polls for. It lasts as long as
  // this handle, that is until the function returns or throws.
  ready.lock_range(0, std::numeric_limits<std::uint64_t>::max(), true);
  for (;;) {
    if (!probe_path(gate / "waiting")) fail("desktop activation cancelled");
    // Starts as true so that a failed wait counts as an ended setup process and the worker does
    // not go on unattended. The wait also serves as the pause between two looks at the gate.
    bool ended = true;
    try {
      ended = setup.wait_for(gate_timings().poll).has_value();
    } catch (const Error&) {
    }
    if (ended) fail("desktop activation cancelled");
    if (probe_path(gate / "activate")) return;
  }
}

void leave_worker_error(const fs::path& gate, const std::string& rendered) {
  try {
    if (!probe_path(gate / "waiting")) return;  // no setup program waits for it
    write_file_checked(gate / WORKER_ERROR_FILE, rendered + "\n");
  } catch (const Error&) {
  }
}

}  // namespace torvel::engine
