#include "engine/health.h"

#include <optional>
#include <system_error>
#include <thread>

#include "bootstrap/seed.h"
#include "common/encoding.h"
#include "common/error.h"
#include "engine/backups.h"
#include "engine/files.h"
#include "engine/shutdown.h"
#include "engine/versions.h"
#include "installation/paths.h"
#include "installation/probe.h"
#include "installation/roots.h"
#include "platform/fs.h"

namespace torvel::engine {

using bootstrap::SETUP_VERSION;

platform::SpawnOptions desktop_command(const fs::path& base, const fs::path& executable) {
  fs::path folder = executable.parent_path();
  if (folder.empty() || folder == executable) fail("missing desktop");
  platform::SpawnOptions command;
  command.program = executable;
  command.working_dir = folder;
  command.no_console_window = true;
  command.env_changes["LOCALAPPDATA"] = base.string();
  // An empty optional marks a variable for removal, as opposed to one set to an empty text.
  for (const char* name : kDesktopRemovedVariables) command.env_changes[name] = std::nullopt;
  return command;
}

std::string encode_path_argument(const fs::path& path) {
  const std::string& text = path.native();
  if (!is_valid_utf8(text)) fail("non-unicode path");
  return base64_encode(text);
}

void run_with_timeout(const platform::SpawnOptions& command, std::chrono::milliseconds limit) {
  auto process = platform::Process::spawn(command);
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The exit is checked before the deadline, so a process that ends during the last sleep still
    // counts. With a 250 ms limit and 100 ms polling the sleeps are about 100, 100 and 50 ms.
    if (auto status = process.try_wait()) {
      if (status->success()) return;
      fail("process failed: " + status->render());
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(health_timings().command_poll, deadline - now));
  }
  process.kill();
  process.wait();
  fail("operation timed out");
}

namespace {

using Clock = std::chrono::steady_clock;

// The readiness file as text; nullopt while it is missing or unreadable (not written yet).
std::optional<std::string> read_readiness(const fs::path& file) {
  try {
    std::string bytes = installation::read_state_file(file);
    if (!is_valid_utf8(bytes)) return std::nullopt;
    return bytes;
  } catch (const Error&) {
    return std::nullopt;
  }
}

void check_active_is_setup_version(const fs::path& root) {
  std::string active = utf8_strict(installation::read_state_file(root / kActiveVersionFile));
  bool matches = trim_white_space(active) == SETUP_VERSION;
  fs::path current = platform::canonical_path(root / kCurrentName / kProductExe);
  fs::path candidate = platform::canonical_path(root / std::string(SETUP_VERSION) / kProductExe);
  if (!matches || !installation::paths_equal(current, candidate))
    fail("active version does not match startup candidate");
}

}  // namespace

void check_startup_health(const InstallContext& context) {
  check_active_is_setup_version(context.root);
  fs::path readiness = context.updates / ("ready-" + std::string(SETUP_VERSION) + "-" + random_hex_id() + ".txt");
  fs::path logs = context.local / "Logs";
  if (!installation::probe_path(logs)) platform::create_directory(logs);

  platform::SpawnOptions command;
  command.program = context.root / kCurrentName / kProductExe;
  command.args = {"--qel-install-health"};
  command.working_dir = context.root / kCurrentName;
  command.env_changes["QEL_UPDATE_READINESS_PATH"] = readiness.string();
  command.env_changes["QEL_UPDATE_DIAGNOSTICS_PATH"] = (logs / "update-startup.log").string();
  auto process = platform::Process::spawn(command);

  const auto timings = health_timings();
  auto deadline = Clock::now() + timings.ready_limit;
  bool ready = false;
  for (;;) {
    std::optional<platform::ExitStatus> status = process.try_wait();
    if (!ready) {
      if (auto text = read_readiness(readiness)) {
        std::string_view trimmed = trim_white_space(*text);
        bool complete = !trimmed.empty() && (status || text->ends_with('\n') || trimmed == SETUP_VERSION);
        if (complete && trimmed != SETUP_VERSION) {
          try {
            process.kill();
          } catch (const Error&) {
          }
          process.wait();
          fail("wrong startup version");
        }
        if (complete) {
          ready = true;
          deadline = Clock::now() + timings.exit_limit;
        }
      }
    }
    if (status) {
      if (!status->success() || !ready) fail("startup not confirmed: " + status->render());
      shut_down_product(context.root, context.local);
      remove_file_if_present(readiness);
      return;
    }
    if (Clock::now() > deadline) {
      process.kill();
      process.wait();
      fail("startup timed out");
    }
    std::this_thread::sleep_for(timings.health_poll);
  }
}

fs::path run_update_preflight(const InstallContext& context, const fs::path& stage) {
  fs::path receipt = context.updates / ("preflight-" + random_hex_id() + ".txt");
  auto command = desktop_command(context.base, stage / "desktop" / kProductExe);
  command.args = {"--qel-update-preflight", "--local-data",     encode_path_argument(context.base),
                  "--target-version",       std::string(SETUP_VERSION), "--backup-receipt",
                  encode_path_argument(receipt)};
  std::optional<Error> run_error, read_error;
  try {
    run_with_timeout(command, health_timings().preflight_limit);
  } catch (const Error& e) {
    run_error = e;
  }
  std::string text;
  try {
    text = utf8_strict(installation::read_state_file(receipt));
  } catch (const Error& e) {
    read_error = e;
  }
  remove_file_if_present(receipt);
  if (run_error) throw *run_error;
  if (read_error) throw *read_error;
  fs::path backup(std::string(trim_white_space(text)));
  verify_data_backup(context.local, SETUP_VERSION, backup);
  return backup;
}

}  // namespace torvel::engine
