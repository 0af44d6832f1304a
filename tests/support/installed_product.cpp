/*
 * Prepares an empty profile in the test's platform folders and fills it with fake versions on
 * request; the constructor installs none, so a test calls install_version for each it needs.
 */
#include "tests/support/installed_product.h"

#include "common/json.h"
#include "tests/support/file_bytes.h"
#include "tests/support/fake_versions.h"

namespace torvel::testkit {

InstalledProductTest::InstalledProductTest() : fake(platform.folder("fake")) {
  context.base = platform.folder("LocalAppData");
  context.local = context.base / "QEL Torvel";
  context.updates = context.local / "Updates";
  context.default_root = context.base / "Programs" / "QEL Torvel";
  // The root equals the default one, yet default_profile is set to false separately.
  context.root = context.default_root;
  context.default_profile = false;
  fs::create_directories(context.updates);
  fs::create_directories(context.root);
  // Only the log path is given, with no role behaviours.
  write_all(fake.scenario_file, json::Value{{"log", fake.log.string()}}.dump());  // logs, behaves well
}

fs::path InstalledProductTest::install_version(const std::string& version, bool activate) {
  return install_fake_version(context.root, version, test_program("fake_product"), activate);
}

}  // namespace torvel::testkit
