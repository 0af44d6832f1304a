/*
 * Gives engine tests a folder layout under the test platform's known folders and lets them plant
 * SimHub installs as files and registry entries. SetUp runs first, since make_simhub builds on the
 * drive root it stores.
 */
#include "tests/support/simhub_fixture.h"

#include <algorithm>
#include <fstream>

#include "common/error.h"
#include "engine/simhub.h"
#include "platform/system.h"

namespace torvel::testkit {

void SimHubTest::SetUp() {
  drive_c_ = platform::drive('C').value().root;
  fs::create_directories(drive_c_);
  context.base = platform::known_folder(platform::KnownFolder::LocalAppData);
  context.local = context.base / "QEL Torvel";
  context.updates = context.local / "Updates";
  context.default_root = context.base / "Programs" / "QEL Torvel";
  context.root = context.default_root;
  fs::create_directories(context.updates);
}

fs::path SimHubTest::make_simhub(const std::string& relative) const {
  std::string generic = relative;
  // Backslashes become slashes so that a Windows-style relative path splits into folders on other
  // systems too.
  std::ranges::replace(generic, '\\', '/');
  fs::path folder = drive_c_ / generic;
  fs::create_directories(folder);
  // The program file holds placeholder text, so it can be found but not run.
  write(folder / std::string(engine::SIMHUB_EXE), "simhub");
  return folder;
}

void SimHubTest::seed_uninstall_entry(platform::View view, const std::string& key, const std::string& display_name,
                                      const std::optional<std::string>& location) {
  std::string path = std::string(engine::SIMHUB_UNINSTALL_KEY) + "\\" + key;
  platform::registry_seed_local_machine(view, path, "DisplayName", display_name);
  // Without a location the value is left absent, which differs from an empty one.
  if (location) platform::registry_seed_local_machine(view, path, "InstallLocation", *location);
}

void SimHubTest::write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) fail("cannot write " + path.string());
}

}  // namespace torvel::testkit
