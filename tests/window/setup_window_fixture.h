#pragma once
// A simulated user session for the setup window: the default profile on drive C, SimHub folders
// with or without the older plugin, an installed version, further drives, and the command line
// the decisions read.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/system.h"
#include "setup/profile.h"
#include "tests/support/platform_fixture.h"

namespace torvel::window_test {

namespace fs = std::filesystem;

class SetupSession : public testkit::PlatformTest {
 public:
  void SetUp() override;
  void TearDown() override;

  // The stored command line: the program path, then `args`.
  void use_arguments(const std::vector<std::string>& args);
  // "--root" and the Base64 of the folder's path.
  static std::vector<std::string> root_option(const fs::path& folder);

  // C:\<name> holding SimHubWPF.exe, and the older plugin's library when `legacy`.
  fs::path make_simhub(const std::string& name, bool legacy) const;
  void install_version(const std::string& version) const;
  void add_drive(char letter, platform::DriveType type, const std::string& file_system) const;
  static void write(const fs::path& path, const std::string& bytes);

  setup::InstallContext context;
  fs::path drive_c;
};

}  // namespace torvel::window_test
