#pragma once
// The activation gate between the setup program and its elevated connector worker: a folder
// "connector-XXXXXX" in the profile's updates folder with the files `waiting`, `ready` and
// `activate`, a byte-range lock on `ready`, one output line of the elevation launcher and its exit
// code. Both sides poll every GateTimings::poll.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/tempfile.h"
#include "engine/legacy.h"
#include "installation/context.h"
#include "platform/process.h"

namespace torvel::engine {

namespace fs = std::filesystem;

// The launcher script; its inputs come through the five TORVEL_* variables.
extern const char* const ELEVATION_LAUNCHER_SCRIPT;
inline constexpr std::size_t APPROVAL_LINE_BUFFER = 8192;
// The worker's error, one line, left in the gate folder before it exits early: the setup program
// puts it under its own texts, which would otherwise hide it.
inline constexpr const char* WORKER_ERROR_FILE = "worker-error.txt";

// The gate folder, removed with its contents when released.
using ActivationGate = TempDir;

// The running elevated worker as the setup program holds it. Members go in reverse order: the
// gate folder first (the worker's signal), then the launcher's handles (never killed or awaited).
struct ConnectorWorker {
  platform::Process launcher;
  ActivationGate gate;
};

// Starts the elevation launcher, reads its approval line and waits until the worker has closed
// SimHub and locked `ready` ("connector approval cancelled"; "close SimHub before migrating:
// worker stopped before migration" when the launcher ends first, SimHub started again unless it
// runs).
ConnectorWorker launch_connector_worker(const installation::InstallContext& context, const fs::path& simhub,
                                        const StatusReporter& progress);
// Lets the worker go on and waits for it ("connector worker exited", "connector migration
// failed"); removes the pending-connector marker once it succeeded. The gate goes on every path.
void activate_connector(ConnectorWorker&& worker, const fs::path& updates, const fs::path& simhub);
// Removes the gate (the worker then ends by itself) and closes the launcher's handles.
void release_connector_worker(std::optional<ConnectorWorker>&& worker);

// The worker's side: locks `ready` and waits for `activate` ("missing Setup process"; "desktop
// activation cancelled" when `waiting` is gone or the setup process ends).
void await_gate_activation(const fs::path& gate, std::uint32_t setup_pid);
// The worker's early error, left for the setup program; never fails.
void leave_worker_error(const fs::path& gate, const std::string& rendered);

}  // namespace torvel::engine
