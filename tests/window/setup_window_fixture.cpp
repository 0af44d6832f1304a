/*
 * Builds the simulated installation state that the setup decisions read: files under drive C and
 * the profile, extra drives, and the stored command line. SetUp resolves the profile into the
 * context, and the helpers that install a version write below its root, so they work only after
 * it.
 */
#include "tests/window/setup_window_fixture.h"

#include <fstream>

#include "common/encoding.h"
#include "setup/args.h"

namespace torvel::window_test {

void SetupSession::SetUp() {
  drive_c = platform::drive('C')->root;
  // Stored before the profile is resolved, so no option of another test is in place at that
  // moment.
  use_arguments({});
  context = setup::resolve_profile();
}

// The command line outlives the fixture object, so it is put back to the bare program name.
void SetupSession::TearDown() { setup::set_process_arguments({"torvel-setup"}); }

void SetupSession::use_arguments(const std::vector<std::string>& args) {
  setup::Arguments all{"torvel-setup"};
  all.insert(all.end(), args.begin(), args.end());
  setup::set_process_arguments(std::move(all));
}

std::vector<std::string> SetupSession::root_option(const fs::path& folder) {
  return {"--root", base64_encode(folder.string())};
}

void SetupSession::write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

fs::path SetupSession::make_simhub(const std::string& name, bool legacy) const {
  fs::path folder = drive_c / name;
  write(folder / "SimHubWPF.exe", "simhub");
  if (legacy) write(folder / "QEL.Torvel.dll", "plugin");
  return folder;
}

void SetupSession::install_version(const std::string& version) const {
  write(context.root / version / "QEL Torvel.exe", "product");
  write(context.root / "active-version.txt", version + "\r\n");
}

void SetupSession::add_drive(char letter, platform::DriveType type, const std::string& file_system) const {
  fs::path root = platform.folder(std::string("drive-") + letter);
  platform::set_drive({letter, root, type, file_system});
}

}  // namespace torvel::window_test
