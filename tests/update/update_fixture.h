#pragma once
// A profile with the fake product installed (or not), the seed release's packs in the offline
// payload folder of a test profile, and what the update runs leave behind.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/support/installed_product.h"
#include "tests/support/loopback_server.h"
#include "tests/support/release_builder.h"
#include "tests/support/release_server.h"

namespace torvel::update_test {

namespace fs = std::filesystem;

// The release server with the seed release's packs, for a default profile (whose offline payload
// folder lies beside the running program, where the tests put nothing).
struct ReleaseServer {
  ReleaseServer(const fs::path& folder, const testkit::BuiltRelease& release);
  testkit::NoProxyEnvironment no_proxy;
  testkit::TestCa ca;
  testkit::LoopbackServer server;
  bootstrap::ScopedConnectTo route;
};

class UpdateTest : public testkit::InstalledProductTest {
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
  testkit::BuiltRelease release;  // the seed release, its packs also in the offline payload folder
  testkit::ScopedEnv smoke{"QEL_UPDATE_SMOKE_SETUP_PATH", (setup_folder / "Torvel Setup.exe").string()};
};

}  // namespace torvel::update_test
