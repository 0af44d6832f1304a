/*
 * Lays out a user profile in the test's platform folders and fills version folders with copies of
 * one fake program under three executable names. The constructor installs no version; a test calls
 * install_version for each one it needs, and the last call that activates decides which is
 * current.
 */
#include "tests/support/installed_product.h"

#include "common/json.h"
#include "engine/versions.h"
#include "tests/support/file_bytes.h"

namespace torvel::testkit {

InstalledProductTest::InstalledProductTest() : fake(platform.folder("fake")) {
  context.base = platform.folder("LocalAppData");
  context.local = context.base / "QEL Torvel";
  context.updates = context.local / "Updates";
  context.default_root = context.base / "Programs" / "QEL Torvel";
  context.root = context.default_root;
  context.default_profile = false;
  fs::create_directories(context.updates);
  fs::create_directories(context.root);
  write_all(fake.scenario_file, json::Value{{"log", fake.log.string()}}.dump());  // logs, behaves well
}

fs::path InstalledProductTest::install_version(const std::string& version, bool activate) {
  fs::path folder = context.root / version;
  fs::create_directories(folder / "resources" / "QEL.Torvel.Host");
  fs::create_directories(folder / "resources" / "QEL.Torvel.OverlayHost");
  const fs::path fake_program = test_program("fake_product");
  const auto options = fs::copy_options::overwrite_existing;
  fs::copy_file(fake_program, folder / "QEL Torvel.exe", options);
  fs::copy_file(fake_program, folder / "resources" / "QEL.Torvel.Host" / "QEL.Torvel.Host.exe", options);
  fs::copy_file(fake_program, folder / "resources" / "QEL.Torvel.OverlayHost" / "QEL.Torvel.OverlayHost.exe", options);
  // Activation follows the copies, so a failed copy throws before the active version changes.
  if (activate) engine::set_active_version(context.root, version);
  return folder;
}

}  // namespace torvel::testkit
