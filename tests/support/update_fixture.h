#pragma once
// A profile with the fake product installed (or not), the seed release's packs in the offline
// payload folder of a test profile, and what the update runs leave behind; for the update run in
// this process, through the built program, and through the setup window's worker.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/support/installed_product.h"
#include "tests/support/loopback_server.h"
#include "tests/support/release_builder.h"
#include "tests/support/release_server.h"

namespace torvel::testkit {

namespace fs = std::filesystem;

// The release server with the seed release's packs, for a default profile (whose offline payload
// folder lies beside the running program, where the tests put nothing).
struct ReleaseServer {
  ReleaseServer(const fs::path& folder, const BuiltRelease& release);
  NoProxyEnvironment no_proxy;
  TestCa ca;
  LoopbackServer server;
  bootstrap::ScopedConnectTo route;
};

class UpdateTest : public InstalledProductTest {
 protected:
  UpdateTest();

  // Stage folders left in the updates folder.
  std::vector<fs::path> stage_folders() const;
  // The pack folders of the block cache.
  std::vector<fs::path> cached_packs() const;
  fs::path blocks() const { return context.updates / "blocks"; }
  fs::path updates_file(const std::string& name) const { return context.updates / name; }
  // The product's desktop program started without arguments from the version folder, as a user
  // (or the update run) starts it: the start events of the fake product.
  std::vector<json::Value> desktop_starts(const std::string& version) const;
  // Starts the installed product as the user would and leaves it running.
  platform::Process start_installed_product() const;

  fs::path setup_folder = platform.folder("setup");
  BuiltRelease release;  // the seed release, its packs also in the offline payload folder
  ScopedEnv smoke{"QEL_UPDATE_SMOKE_SETUP_PATH", (setup_folder / "Torvel Setup.exe").string()};
};

// An interactive run as the setup window starts it: the fake PowerShell, the Logs folder the
// failure log goes to, and the program's arguments those of the setup program.
class InteractiveUpdateTest : public UpdateTest {
 protected:
  InteractiveUpdateTest();
  ~InteractiveUpdateTest() override;
};

}  // namespace torvel::testkit
