/*
 * Lays out a version folder in which one fake program stands in for the desktop program and both
 * hosts, then optionally makes that version the active one.
 */
#include "tests/support/fake_versions.h"

#include "engine/versions.h"

namespace torvel::testkit {

namespace fs = std::filesystem;

fs::path install_fake_version(const fs::path& root, const std::string& version, const fs::path& fake_program,
                              bool activate) {
  fs::path folder = root / version;
  fs::create_directories(folder / "resources" / "QEL.Torvel.Host");
  fs::create_directories(folder / "resources" / "QEL.Torvel.OverlayHost");
  const auto options = fs::copy_options::overwrite_existing;
  // Overwriting lets a test install the same version twice.
  fs::copy_file(fake_program, folder / "QEL Torvel.exe", options);
  fs::copy_file(fake_program, folder / "resources" / "QEL.Torvel.Host" / "QEL.Torvel.Host.exe", options);
  fs::copy_file(fake_program, folder / "resources" / "QEL.Torvel.OverlayHost" / "QEL.Torvel.OverlayHost.exe", options);
  // Activation comes last, so a copy that throws leaves the active version as it was.
  if (activate) engine::set_active_version(root, version);
  return folder;
}

}  // namespace torvel::testkit
