// An uninstall of a relocated installation stopped just after it renamed the drive marker, then a
// first installation into the default root, then an uninstall: nothing of either installation is
// left, and the user's Data stays.
#include <gtest/gtest.h>

#include "engine/relocation.h"
#include "engine/shortcuts.h"
#include "engine/uninstall.h"
#include "engine/update.h"
#include "installation/roots.h"
#include "platform/fs.h"
#include "platform/mutation.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "tests/support/error_text.h"
#include "tests/support/fake_powershell.h"
#include "tests/support/file_bytes.h"
#include "tests/support/update_fixture.h"

namespace torvel::engine {
namespace {

using testkit::error_of;

// Fails every mutating call once the renamed marker exists: the uninstall stops at the first call
// after the rename.
fs::path g_renamed_marker;
bool fail_after_rename(platform::Mutation) {
  std::error_code ec;
  return fs::exists(g_renamed_marker, ec);
}

class ReinstallKillPoints : public testkit::InteractiveUpdateTest {
 protected:
  ReinstallKillPoints() {
    platform::set_drive({'D', drive_d, platform::DriveType::Fixed, "NTFS"});
    platform::set_known_folder(platform::KnownFolder::LocalAppData, context.base);
    context.default_profile = true;  // the uninstall entry and the Start-menu link
    testkit::PowerShellAnswer relocation;
    relocation.match = "TORVEL_NEW_ROOT";
    relocation.expect_script = RELOCATION_SCRIPT;
    relocation.create_folder = "TORVEL_NEW_ROOT";
    testkit::PowerShellAnswer link;
    link.match = "TORVEL_MENU_LINK";
    link.expect_script = SHORTCUT_REGISTRATION_SCRIPT;
    link.action = "save-link";
    testkit::PowerShellAnswer reader;
    reader.match = "TORVEL_LINKS";
    reader.expect_script = LINK_TARGETS_SCRIPT;
    reader.link_targets = true;
    testkit::write_powershell_scenario({reader, link, relocation});
  }

  std::string install(const std::string& drive) {
    UpdateRequest request;
    request.drive = drive;
    return error_of([&] { run_automatic_update(context, request); });
  }
  static bool uninstall_entry() {
    return platform::RegistryKey::exists(platform::Hive::CurrentUser, platform::View::Bits64, UNINSTALL_KEY_PATH);
  }
  std::string record() const { return testkit::read_all(context.local / "Logs" / UNINSTALL_ERROR_FILE); }

  fs::path drive_d = platform.folder("drive-d");
  fs::path drive_root = drive_d / "Programs" / "QEL Torvel";
  testkit::ReleaseServer packs{platform.folder("tls"), release};
};

TEST_F(ReinstallKillPoints, AnUninstallStoppedAfterTheMarkerRenameLeavesNothingOnceTheNextInstallIsUninstalled) {
  const fs::path data = context.local / "Data" / "Profiles" / "mine.json";
  fs::create_directories(data.parent_path());
  testkit::write_all(data, "{}");

  ASSERT_EQ(install("D"), "<no error>");
  ASSERT_EQ(installation::resolve_install_root(context.default_root), drive_root);
  ASSERT_TRUE(uninstall_entry());

  g_renamed_marker = context.default_root / installation::REMOVED_DRIVE_FILE;
  platform::set_mutation_observer(&fail_after_rename);
  EXPECT_FALSE(uninstall_product());
  platform::set_mutation_observer(nullptr);
  // The window the fault lives in: the entry and the uninstaller gone, the drive root still named.
  ASSERT_TRUE(fs::exists(g_renamed_marker));
  ASSERT_TRUE(fs::exists(drive_root / installation::INSTALL_ID_FILE));
  ASSERT_FALSE(uninstall_entry());
  ASSERT_EQ(installation::resolve_install_root(context.default_root), context.default_root);

  // A first installation into the default root takes away what the stopped uninstall left.
  ASSERT_EQ(install(""), "<no error>");
  EXPECT_FALSE(fs::exists(g_renamed_marker));
  EXPECT_FALSE(fs::exists(drive_root));
  ASSERT_TRUE(fs::exists(context.default_root / "Uninstall.exe"));
  ASSERT_TRUE(uninstall_entry());
  const fs::path link = start_menu_link_path();
  ASSERT_TRUE(fs::exists(link));

  ASSERT_TRUE(uninstall_product()) << record();
  EXPECT_FALSE(fs::exists(context.default_root));
  EXPECT_FALSE(fs::exists(drive_d / "Programs" / "QEL Torvel"));
  EXPECT_FALSE(uninstall_entry());
  EXPECT_FALSE(fs::exists(link));
  EXPECT_EQ(testkit::read_all(data), "{}");
}

}  // namespace
}  // namespace torvel::engine
