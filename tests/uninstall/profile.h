/*
 * Builds a complete simulated installation for the uninstall to remove, and states what must be
 * left of it afterwards. SetUp points the known folders and a simulated drive D at test folders;
 * build_profile then fills them with files, links and registry values, and expect_removed compares
 * the result name by name. A test chooses the layout before it calls build_profile, which sets
 * context.root accordingly. Product items are mixed with foreign ones throughout, so removing too
 * much shows up just like removing too little.
 */
#pragma once
// A full profile for the uninstall: installed versions with the fake product, `Current`,
// receipts, a block store with foreign files, Start-menu links and pins, autostart values and the
// uninstall key, in the default or a relocated layout. The local data folder is the user's
// LocalAppData known folder, so the routine finds it as it finds the real one.
#include <string>
#include <vector>

#include "engine/component_lock.h"
#include "engine/shortcuts.h"
#include "engine/uninstall.h"
#include "engine/versions.h"
#include "installation/roots.h"
#include "platform/system.h"
#include "tests/support/fake_powershell.h"
#include "tests/support/installed_product.h"
#include "tests/uninstall/fixture.h"

namespace torvel::testing {

using testkit::PowerShellAnswer;

// Default keeps the installation root under local app data; Relocated puts it on the simulated
// drive D and leaves marker files and a launcher in the default folder.
enum class Layout { Default, Relocated };

class UninstallProfile : public testkit::InstalledProductTest {
 protected:
  void SetUp() override {
    platform.install_fake_powershell();
    // The uninstall takes no paths and finds the profile through the known folders. Without this
    // redirection it would look somewhere other than in the tree that build_profile fills.
    platform::set_known_folder(platform::KnownFolder::LocalAppData, context.base);
    L = context.base;
    R = platform::known_folder(platform::KnownFolder::RoamingAppData);
    D = context.local;
    DR = context.default_root;
    drive = platform.root() / "drives" / "D";
    fs::create_directories(drive);
    // Gives the letter D a backing folder, so that the "D:" written into the drive marker of a
    // relocated layout can be resolved.
    platform::set_drive({.letter = 'D', .root = drive, .type = platform::DriveType::Fixed, .file_system = "NTFS"});
    menu = R / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "QEL Torvel.lnk";
    pins = R / "Microsoft" / "Internet Explorer" / "Quick Launch" / "User Pinned" / "TaskBar";
  }

  // Read when the profile is built, so changing layout after build_profile has no effect on files
  // already laid out.
  bool relocated() const { return layout == Layout::Relocated; }

  // Everything an installed product leaves in a profile. With `real_programs` the version folders
  // hold the fake product (so it can run); without, small files stand for it.
  void build_profile(bool real_programs = true) {
    if (relocated()) {
      context.root = drive / "Programs" / "QEL Torvel";
      fs::create_directories(context.root);
      // The two markers belong together: the new root carries the id, and the default folder
      // carries the drive followed by the same id, here "D:" and kHex32.
      put(context.root / installation::INSTALL_ID_FILE, kHex32);
      put(DR / installation::INSTALL_DRIVE_FILE, std::string("D:") + kHex32);
      put(DR / "QEL Torvel.exe", "launcher");
    } else {
      context.root = DR;
    }
    fs::path root = context.root;
    // The order matters for the small-file variant: every pass sets its version active, so 0.7.4
    // ends up as the active one and 0.7.3 as an older version beside it.
    for (const char* version : {"0.7.3", "0.7.4"}) {
      if (real_programs) {
        install_version(version);
      } else {
        put(root / version / "QEL Torvel.exe", version);
        put(root / version / "resources" / "QEL.Torvel.Host" / "QEL.Torvel.Host.exe", version);
        engine::set_active_version(root, version);
      }
    }
    put(root / "QEL Torvel.exe", "launcher");
    put(root / "Uninstall.exe", "uninstaller");
    put(root / (std::string(".stage-") + kHex32) / "file");
    put(root / (std::string(".repair-") + kHex32) / "unconfirmed" / "file");
    put(root / "pending-activation.sha256", kHex64);

    fs::path updates = D / "Updates";
    fs::path components = updates / "components";
    for (const char* name : {"host", "client", "runtime", "health"}) put(components / name / "file");
    put(components / "receipt.json");
    put(components / "full-0.7.4-receipt.json");
    put(updates / "pending-activation.json", "{}");
    put(updates / "QEL-Torvel-0.7.5-Setup.exe");
    put(updates / (std::string("auto-stage-") + kHex32) / "file");
    put(updates / kHex32 / "QEL-Torvel-Setup.exe");
    put(updates / "automatic-update-preferences.json", "{}");
    put(updates / "data-backups" / "b1" / "manifest.json");
    // The first pack holds nothing but a block and its archive, so it must vanish entirely. The
    // second also holds foreign.txt and must survive with that file alone.
    put(updates / "blocks" / std::string(64, 'a') / std::string(64, 'b'));
    put(updates / "blocks" / std::string(64, 'a') / "archive.zip");
    put(updates / "blocks" / std::string(64, 'c') / std::string(64, 'd'));
    put(updates / "blocks" / std::string(64, 'c') / "foreign.txt");
    put(updates / "blocks" / "foreign" / std::string(64, 'e'));
    put(D / "ClientBundles" / "bundle" / "file");
    put(D / "Data" / "settings.json");
    // What killed writes leave: the program's own go, the one in the user's Data stays.
    put(root / ".tmpAb12Cd", "partial copy");
    put(updates / ".tmpEf34Gh", "partial state");
    put(updates / "data-backups" / "b1" / ".tmpIj56Kl");
    put(D / "Data" / ".tmpMn78Op", "the product's own, perhaps");
    put(D / "Logs" / "setup-error.log");

    // These links are plain text files that contain their target's path, not real shell links.
    // They cover three targets in the installation, namely the launcher, `Current` and a version
    // folder, and one pin outside it that must stay.
    put(menu, (root / "QEL Torvel.exe").string());
    put(engine::start_menu_link_path(), (root / "Current" / "QEL Torvel.exe").string());
    put(pins / "Torvel.lnk", (root / "0.7.4" / "QEL Torvel.exe").string());
    put(pins / "Other.lnk", "/other/app.exe");
    // Prepares the fake PowerShell for the script that reads link targets, which the uninstall
    // needs to tell the product's pins from others.
    PowerShellAnswer reader;
    reader.expect_script = engine::LINK_TARGETS_SCRIPT;
    reader.link_targets = true;
    testkit::write_powershell_scenario({reader});

    user_key(engine::RUN_KEY_PATH).set_string("QEL Torvel", "\"" + (root / "QEL Torvel.exe").string() + "\" --autostart");
    user_key(engine::RUN_KEY_PATH).set_string("Other", "other.exe");
    user_key(engine::STARTUP_APPROVED_RUN_KEY_PATH).set_string("QEL Torvel", "approved");
    auto key = user_key(engine::UNINSTALL_KEY_PATH);
    key.set_string("InstallLocation", platform::windows_path_text(root));  // as the entry is written
    key.set_string("DisplayVersion", "0.7.4");
    // The subkey makes a plain deletion of the uninstall key fail, so the key can go only if its
    // whole tree is removed.
    user_key(std::string(engine::UNINSTALL_KEY_PATH) + "\\Sub").set_string("x", "y");
  }

  // What a complete uninstall leaves.
  void expect_removed() const {
    // Both possible roots are checked whatever the layout; in the default one the folder on the
    // drive was never created and the check holds trivially.
    EXPECT_FALSE(present(DR));
    EXPECT_FALSE(present(drive / "Programs" / "QEL Torvel"));
    // names_in gives an empty list for a missing folder too, so Programs may be either empty or
    // gone.
    EXPECT_EQ(names_in(L / "Programs"), std::vector<std::string>{});
    EXPECT_EQ(names_in(D), (std::vector<std::string>{"Data", "Logs", "Updates"}));
    EXPECT_TRUE(present(D / "Logs" / "setup-error.log"));
    EXPECT_EQ(names_in(D / "Data"), (std::vector<std::string>{".tmpMn78Op", "settings.json"}));
    EXPECT_EQ(names_in(D / "Updates" / "data-backups" / "b1"), std::vector<std::string>{"manifest.json"});
    EXPECT_EQ(names_in(D / "Updates"), (std::vector<std::string>{"automatic-update-preferences.json", "blocks",
                                                                 "components", "data-backups"}));
    // build_profile writes no activation.lock itself; taking the component lock creates the file,
    // and it is meant to outlive the uninstall.
    EXPECT_EQ(names_in(D / "Updates" / "components"), std::vector<std::string>{"activation.lock"});
    EXPECT_EQ(names_in(D / "Updates" / "blocks"), (std::vector<std::string>{std::string(64, 'c'), "foreign"}));
    EXPECT_EQ(names_in(D / "Updates" / "blocks" / std::string(64, 'c')), std::vector<std::string>{"foreign.txt"});
    EXPECT_FALSE(present(menu));
    EXPECT_EQ(names_in(pins), std::vector<std::string>{"Other.lnk"});
    // user_key creates a missing key, so this holds whether the value or the entire key is gone.
    // The uninstall key needs user_key_exists instead, as opening it would bring it back.
    EXPECT_FALSE(user_key(engine::RUN_KEY_PATH).value("QEL Torvel"));
    EXPECT_TRUE(user_key(engine::RUN_KEY_PATH).value("Other"));
    EXPECT_FALSE(user_key(engine::STARTUP_APPROVED_RUN_KEY_PATH).value("QEL Torvel"));
    EXPECT_FALSE(user_key_exists(engine::UNINSTALL_KEY_PATH));
  }

  // The file in which a failed uninstall leaves its error. Tests add its text to their own failure
  // message.
  fs::path record() const { return D / "Logs" / engine::UNINSTALL_ERROR_FILE; }

  // googletest makes a new fixture object for every test, so a layout set in one test does not
  // carry over to the next.
  Layout layout = Layout::Default;
  fs::path L, R, D, DR, drive, menu, pins;
};

}  // namespace torvel::testing
