#pragma once
// The engine's conversations with the product's own executable: how a product executable is
// started for a hook, paths on command lines, running a command within a limit, the startup health
// check of a freshly activated version and the update preflight that has the new version back up
// the user's data.
#include <chrono>
#include <filesystem>
#include <string>

#include "common/seam.h"
#include "installation/context.h"
#include "platform/process.h"

namespace torvel::engine {

namespace fs = std::filesystem;
using installation::InstallContext;

// Every wait of this file, with the real values as defaults (tests shorten them).
struct HealthTimings {
  std::chrono::milliseconds command_poll{100};     // run_with_timeout's polling
  std::chrono::milliseconds health_poll{150};      // the health check's polling
  std::chrono::milliseconds ready_limit{60'000};   // from the start until readiness is seen
  std::chrono::milliseconds exit_limit{15'000};    // from readiness until the product exits
  std::chrono::milliseconds preflight_limit{120'000};
};
inline Seam<HealthTimings> health_timings_seam;
inline HealthTimings health_timings() { return health_timings_seam.get(); }
using ScopedHealthTimings = ScopedSeam<HealthTimings, health_timings_seam>;

// The variables a product executable started for a hook must not see.
inline constexpr const char* kDesktopRemovedVariables[] = {
    "QEL_DESKTOP_SMOKE",         "QEL_DESKTOP_TEST_ROOT",       "QEL_DEV_WORKSPACE_ROOT", "QEL_UPDATE_READINESS_PATH",
    "QEL_UPDATE_DIAGNOSTICS_PATH", "ELECTRON_RUN_AS_NODE", "NODE_OPTIONS"};

// A product executable, not yet started, for a hook that answers the setup program: its own folder
// as working folder, LOCALAPPDATA set to `base`, the seven variables above removed, no console
// window. Callers add the arguments. "missing desktop" for a path without a parent folder.
platform::SpawnOptions desktop_command(const fs::path& base, const fs::path& executable);

// Standard padded Base64 of the path's UTF-8 text, the form of every path on a command line
// ("non-unicode path").
std::string encode_path_argument(const fs::path& path);

// Starts the command and polls it until it exits: exit code 0 succeeds, any other status fails
// with "process failed: {status}". At the limit the process is killed and awaited, then
// "operation timed out".
void run_with_timeout(const platform::SpawnOptions& command, std::chrono::milliseconds limit);

// The freshly activated version must prove that it starts: `Current` must be the setup version,
// whose "QEL Torvel.exe --qel-install-health" writes "0.7.4" into the readiness file within 60 s
// and exits with code 0 within 15 s after that; then the product is shut down and the readiness
// file removed. "active version does not match startup candidate", "wrong startup version",
// "startup not confirmed: {status}", "startup timed out". The readiness file stays on failure.
void check_startup_health(const InstallContext& context);


}  // namespace torvel::engine
