#pragma once
// The legacy import (the new product's own migration of an older SimHub-plugin installation) and
// the SimHub process operations around it: closing SimHub before the SimHub folder changes and
// starting it again afterwards.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "common/seam.h"
#include "installation/context.h"
#include "platform/process.h"

namespace torvel::engine {

namespace fs = std::filesystem;

// A callable that posts one status text to the setup window.
using StatusReporter = std::function<void(const std::string&)>;

inline constexpr const char* SETUP_VERSION_TEXT = "0.7.4";

// Every wait of the gate and the SimHub scripts, with the real values as defaults.
struct GateTimings {
  std::chrono::milliseconds poll{100};           // both sides of the gate
  std::chrono::milliseconds close_limit{90'000};  // the SimHub close script
};
inline Seam<GateTimings> gate_timings_seam;
inline GateTimings gate_timings() { return gate_timings_seam.get(); }
using ScopedGateTimings = ScopedSeam<GateTimings, gate_timings_seam>;

// The Windows PowerShell scripts; inputs only through TORVEL_HUB.
extern const char* const SIMHUB_CLOSE_SCRIPT;
extern const char* const SIMHUB_RESTART_SCRIPT;

// Closes SimHub and the two product programs kept in the folder, when their image lies there
// ("process failed: {}", "operation timed out" after 90 s).
void close_simhub_processes(const fs::path& simhub);
// Starts the folder's SimHubWPF.exe without waiting; failures ignored.
void start_simhub(const fs::path& simhub);
// Starts SimHub from the folder unless a SimHubWPF process runs; only preparing Windows
// PowerShell can fail.
void restart_simhub_if_closed(const fs::path& simhub);

// Starts SimHub again when the run lets it go, once armed with the folder of a successful import.
class SimHubRestartGuard {
 public:
  SimHubRestartGuard() = default;
  ~SimHubRestartGuard();
  SimHubRestartGuard(SimHubRestartGuard&& other) noexcept : folder_(std::exchange(other.folder_, std::nullopt)) {}
  SimHubRestartGuard& operator=(SimHubRestartGuard&&) = delete;
  SimHubRestartGuard(const SimHubRestartGuard&) = delete;

  void arm(fs::path simhub) { folder_ = std::move(simhub); }
  const std::optional<fs::path>& folder() const noexcept { return folder_; }

 private:
  std::optional<fs::path> folder_;
};
void drop_simhub_restart_guard(SimHubRestartGuard&& guard);

struct MigrationCommand {
  platform::SpawnOptions command;
  bool first_import = false;
};
// "desktop/QEL Torvel.exe" of the staged release with --qel-migrate-only, --qel-migrate-root
// <encoded folder> and at most one of --qel-skip-legacy-copy and --qel-retry-legacy-copy.
MigrationCommand build_migration_command(const installation::InstallContext& context, const fs::path& staged,
                                         const fs::path& simhub, bool version_installed);

// Writes the folder's pending-connector marker, runs the migration and checks its binding file.
// Every failure starts SimHub again first. Returns the folder for the run's restart guard.
fs::path import_legacy_data(const installation::InstallContext& context, const fs::path& staged, const fs::path& simhub,
                            bool version_installed, const StatusReporter& progress = {});

}  // namespace torvel::engine
