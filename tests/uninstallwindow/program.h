#pragma once
// The built program as the uninstall entry starts it: a full installed profile whose
// `Uninstall.exe` is the setup program itself, run with `--uninstall` in a session with a
// temporary folder of its own.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/process.h"
#include "tests/uninstall/profile.h"

namespace torvel::testing {

class UninstallProgram : public UninstallProfile {
 protected:
  void SetUp() override {
    UninstallProfile::SetUp();
    temp = platform.folder("tmp");
  }

  // The profile with the setup program as its uninstaller, as an installation leaves it.
  void install() {
    build_profile();
    fs::copy_file(TORVEL_SETUP_EXE, uninstaller(), fs::copy_options::overwrite_existing);
  }
  fs::path uninstaller() const { return context.root / "Uninstall.exe"; }

  platform::SpawnOptions command(const fs::path& program, const std::vector<std::string>& args) const {
    platform::SpawnOptions options;
    options.program = program;
    options.args = args;
    options.env_changes["TMPDIR"] = temp.string();
    return options;
  }

  // The launcher's folders in the temporary folder, and what else is there.
  std::vector<std::string> temp_entries() const { return names_in(temp); }
  std::vector<fs::path> copies() const {
    std::vector<fs::path> found;
    for (const auto& name : temp_entries())
      if (name.starts_with("QEL-Torvel-Uninstall-")) found.push_back(temp / name / "QEL.Torvel.Uninstall.exe");
    return found;
  }

  // What an installation that was not touched still has.
  void expect_installed() const {
    EXPECT_TRUE(present(context.root / "0.7.4" / "QEL Torvel.exe"));
    EXPECT_TRUE(present(uninstaller()));
    EXPECT_TRUE(present(menu));
    EXPECT_TRUE(user_key_exists(engine::UNINSTALL_KEY_PATH));
    EXPECT_TRUE(user_key(engine::RUN_KEY_PATH).value("QEL Torvel"));
  }

  fs::path temp;
};

}  // namespace torvel::testing
