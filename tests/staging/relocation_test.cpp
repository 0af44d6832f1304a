// Installation root relocation onto another fixed NTFS drive, with the fake PowerShell making the
// protected folder.
#include "engine/relocation.h"

#include <gtest/gtest.h>

#include "common/error.h"
#include "installation/roots.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "tests/support/error_text.h"
#include "tests/support/fake_powershell.h"
#include "tests/support/file_bytes.h"
#include "tests/support/platform_fixture.h"

namespace torvel::engine {
namespace {

namespace fs = std::filesystem;
using testkit::error_of;
using testkit::read_all;
using testkit::write_all;

// Simulates a machine whose drive D is a folder of the test, with a context that has not been
// relocated: root equals default_root. Tests call the relocation directly and then compare the
// context, the files on both sides and the recorded PowerShell calls.
class Relocation : public testkit::PlatformTest {
 protected:
  Relocation() {
    platform.install_fake_powershell();
    platform::set_drive({'D', drive_d, platform::DriveType::Fixed, "NTFS"});
    context.base = platform.folder("profile");
    context.local = context.base / "QEL Torvel";
    context.default_root = context.base / "Programs" / "QEL Torvel";
    context.root = context.default_root;
    context.updates = context.local / "Updates";
  }

  // Prepares one answer for the fake PowerShell. It demands the exact relocation script, and
  // create_folder holds the name of the environment variable, not a path. Exit code and folder
  // vary separately, so a script can fail after it has made the folder.
  void script_creates_folder(int exit_code = 0, bool create = true) {
    testkit::PowerShellAnswer answer;
    answer.expect_script = RELOCATION_SCRIPT;
    answer.exit_code = exit_code;
    if (create) answer.create_folder = "TORVEL_NEW_ROOT";
    testkit::write_powershell_scenario({answer});
  }

  // Entries of D:\Programs (the drive root and any staging folder).
  std::vector<std::string> programs_entries() const {
    std::vector<std::string> out;
    std::error_code ec;
    // A missing Programs folder gives an empty list, not an exception.
    for (const auto& e : fs::directory_iterator(drive_d / "Programs", ec)) out.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted before tests compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path drive_d = platform.folder("drive-d");
  fs::path drive_root = drive_d / "Programs" / "QEL Torvel";
  installation::InstallContext context;
};

// Pins the script character by character, with its line breaks and leading spaces. The other tests
// expect the same constant from the fake, so they would not notice a change to it. The script
// turns off inherited access rules and grants full control to the current user, S-1-5-18 (the
// local system) and S-1-5-32-544 (the administrators group).
TEST(RelocationScript, IsTheFixedText) {
  EXPECT_EQ(std::string(RELOCATION_SCRIPT),
            "\n $ErrorActionPreference='Stop'"
            "\n $acl=New-Object System.Security.AccessControl.DirectorySecurity"
            "\n $acl.SetAccessRuleProtection($true,$false)"
            "\n foreach($sid in @([Security.Principal.WindowsIdentity]::GetCurrent().User,[Security.Principal."
            "SecurityIdentifier]::new('S-1-5-18'),[Security.Principal.SecurityIdentifier]::new('S-1-5-32-544'))){"
            "\n $acl.AddAccessRule([Security.AccessControl.FileSystemAccessRule]::new($sid,'FullControl',"
            "'ContainerInherit,ObjectInherit','None','Allow'))"
            "\n }"
            "\n [IO.Directory]::CreateDirectory($env:TORVEL_NEW_ROOT,$acl)|Out-Null"
            "\n ");
}

TEST_F(Relocation, MovesTheRootToTheDrive) {
  script_creates_folder();
  relocate_install_root(context, "D");
  EXPECT_EQ(context.root, drive_root);
  std::string id = read_all(drive_root / "install-id.txt");
  // The size is asserted first because the id is used below to build the expected marker and the
  // staging name.
  ASSERT_EQ(id.size(), 32u);
  // The two sides point at each other: the default root holds the drive letter, a colon and the
  // id, and the new root holds the same id in install-id.txt.
  EXPECT_EQ(read_all(context.default_root / "install-drive.txt"), "D:" + id);
  EXPECT_EQ(programs_entries(), std::vector<std::string>{"QEL Torvel"});
  std::vector<testkit::PowerShellCall> calls = testkit::read_powershell_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].script_matched, true);
  // The script makes a staging folder named "QEL Torvel." plus the id. The check above that only
  // "QEL Torvel" is left shows that the staging name is gone after success.
  EXPECT_EQ(calls[0].env.at("TORVEL_NEW_ROOT"), (drive_d / "Programs" / ("QEL Torvel." + id)).string());
  // A fresh lookup that starts from the default root has to follow the marker to the drive.
  EXPECT_EQ(installation::resolve_install_root(context.default_root), drive_root);
}

TEST_F(Relocation, RefusalsChangeNothing) {
  // The drive text is checked in steps: an empty or two-letter text gives "installation exists", a
  // lower-case letter gives "drive", and E, which the fixture never sets up, gives "drive
  // unavailable". For D, a marker or a launcher in the default root or an existing target folder
  // is enough to refuse.
  struct Case {
    std::string drive;
    std::function<void()> setup;
    std::string error;
  } cases[] = {
      {"", [] {}, "installation exists"},
      {"DE", [] {}, "installation exists"},
      {"d", [] {}, "drive"},
      {"E", [] {}, "drive unavailable"},
      {"D", [&] { write_all(context.default_root / "install-drive.txt", "D:x"); }, "installation exists"},
      {"D", [&] { write_all(context.default_root / "QEL Torvel.exe", "launcher"); }, "installation exists"},
      {"D", [&] { fs::create_directories(drive_root); }, "destination occupied"},
  };
  // A working answer is ready, so a refusal cannot come from a failing script.
  script_creates_folder();
  for (const Case& c : cases) {
    // Both Programs folders are cleared so that nothing from the previous case decides the next
    // one.
    fs::remove_all(context.base / "Programs");
    fs::remove_all(drive_d / "Programs");
    c.setup();
    // Taken after the setup step, because the last case creates the target folder itself and that
    // folder must stay.
    std::vector<std::string> before = programs_entries();
    EXPECT_EQ(error_of([&] { relocate_install_root(context, c.drive); }), c.error) << c.drive;
    EXPECT_EQ(programs_entries(), before) << c.drive;
    EXPECT_EQ(context.root, context.default_root);
  }
  // No case got as far as starting PowerShell.
  EXPECT_TRUE(testkit::read_powershell_calls().empty());
}

// Exit code and folder must both be right. The case {1, true} matters most for the cleanup: the
// script made the folder and then failed, so the folder has to be removed again.
TEST_F(Relocation, AScriptThatMakesNoFolderLeavesNothing) {
  struct Case {
    int exit_code;
    bool create;
  } cases[] = {{1, false}, {1, true}, {0, false}};
  for (const Case& c : cases) {
    script_creates_folder(c.exit_code, c.create);
    EXPECT_EQ(error_of([&] { relocate_install_root(context, "D"); }), "drive unavailable") << c.exit_code << c.create;
    EXPECT_TRUE(programs_entries().empty());
    EXPECT_FALSE(fs::exists(context.default_root / "install-drive.txt"));
  }
}

TEST_F(Relocation, AFailedDriveMarkerIsUndone) {
  script_creates_folder();
  // A dangling link passes the first check (nothing there to read) and is refused by the write.
  fs::create_directories(context.default_root);
  fs::create_symlink(context.base / "nowhere", context.default_root / "install-drive.txt");
  EXPECT_EQ(error_of([&] { relocate_install_root(context, "D"); }), "unexpected link");
  // The marker is written after the folder on the drive was made, so its failure has to take that
  // folder back as well.
  EXPECT_TRUE(programs_entries().empty());
  EXPECT_EQ(context.root, context.default_root);
}

// Walks one relocation through the states in which undo must leave it alone, and ends with the one
// it may remove: the context points at the relocated root and that root holds nothing but its
// marker.
TEST_F(Relocation, UndoRemovesOnlyAnEmptyRelocation) {
  script_creates_folder();
  // Equal roots: nothing to do.
  undo_empty_relocation(context);

  relocate_install_root(context, "D");
  installation::InstallContext elsewhere = context;
  elsewhere.root = platform.folder("another-root");
  undo_empty_relocation(elsewhere);  // another resolution: left alone
  EXPECT_TRUE(fs::exists(drive_root / "install-id.txt"));

  write_all(drive_root / "0.7.4" / "QEL Torvel.exe", "installed");
  undo_empty_relocation(context);  // more than the marker: left alone
  EXPECT_TRUE(fs::exists(context.default_root / "install-drive.txt"));
  // Brings the root back to the marker alone, so the next call may remove it.
  fs::remove_all(drive_root / "0.7.4");

  undo_empty_relocation(context);
  EXPECT_FALSE(fs::exists(drive_root));
  EXPECT_FALSE(fs::exists(context.default_root / "install-drive.txt"));
  // Only the marker goes from the default root; the folder itself stays.
  EXPECT_TRUE(fs::exists(context.default_root));
}

}  // namespace
}  // namespace torvel::engine
