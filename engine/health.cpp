#include "engine/health.h"

#include <thread>

#include "common/encoding.h"
#include "common/error.h"

namespace torvel::engine {

platform::SpawnOptions desktop_command(const fs::path& base, const fs::path& executable) {
  fs::path folder = executable.parent_path();
  if (folder.empty() || folder == executable) fail("missing desktop");
  platform::SpawnOptions command;
  command.program = executable;
  command.working_dir = folder;
  command.no_console_window = true;
  command.env_changes["LOCALAPPDATA"] = base.string();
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

}  // namespace torvel::engine
