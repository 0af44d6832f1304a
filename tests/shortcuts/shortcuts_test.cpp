// Launcher and uninstaller copies, the uninstall entry, and the two PowerShell scripts as the fake
// PowerShell receives them. The pin rules run inside the registration script on Windows only; here
// the script text, its inputs and the program's answer to each exit code are what is proven.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/shortcuts.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "tests/primitives/fixture.h"
#include "tests/support/fake_powershell.h"
#include "tests/support/killpoints.h"

namespace torvel::engine {
namespace {

using namespace std::chrono_literals;
using torvel::testing::error_of;
using torvel::testing::get;
using torvel::testing::put;

// Written out here on their own, so that a change to the program's copies shows.
const std::string kRegistration = R"(
 $ErrorActionPreference='Stop'
 $root=$env:TORVEL_PROGRAMS
 $exe=Join-Path $root 'QEL Torvel.exe'
 $shell=New-Object -ComObject WScript.Shell
 function Save-TorvelLink($link) {
 $link.TargetPath=$exe
 $link.WorkingDirectory=$root
 $link.IconLocation="$exe,0"
 $link.Save()
 }
 $menu=$env:TORVEL_MENU_LINK
 Save-TorvelLink ($shell.CreateShortcut($menu))
 $pins=Join-Path ([Environment]::GetFolderPath('ApplicationData')) 'Microsoft\Internet Explorer\Quick Launch\User Pinned\TaskBar'

if(Test-Path -LiteralPath $pins) {
    $failed=$false
    foreach($f in Get-ChildItem -LiteralPath $pins -Filter '*.lnk' -File -Force) {
        try {
            # WScript.Shell also returns an empty target for an unreadable link.
            $probe=[IO.File]::Open($f.FullName,'Open','Read','ReadWrite, Delete')
            $probe.Dispose()
            $link=$shell.CreateShortcut($f.FullName)
            $target=$link.TargetPath
            if($target -notmatch ('^'+[regex]::Escape($root)+'\\(?:Current|[0-9]+\.[0-9]+\.[0-9]+)\\QEL Torvel\.exe$')){continue}
            $working=$link.WorkingDirectory
            $icon=$link.IconLocation
            $link.TargetPath=$exe
            if($working -eq [IO.Path]::GetDirectoryName($target)){$link.WorkingDirectory=$root}
            if($icon -match ('^"?'+[regex]::Escape($target)+'"?(,-?\d+)?$')){
                $link.IconLocation=$exe+$(if($Matches[1]){$Matches[1]}else{',0'})
            }
            $link.Save()
        } catch {$failed=$true}
    }
    if($failed){exit 4}
}
exit 0)";

// The script deletes the menu link only if its target is the launcher in the given root. A link
// that points elsewhere, such as to an install in another folder, stays.
const std::string kRollback = R"(
$ErrorActionPreference='Stop'
$link=(New-Object -ComObject WScript.Shell).CreateShortcut($env:TORVEL_MENU_LINK)
if($link.TargetPath -eq (Join-Path $env:TORVEL_PROGRAMS 'QEL Torvel.exe')){
    Remove-Item -LiteralPath $env:TORVEL_MENU_LINK
})";

using platform::Hive;
using platform::RegistryKey;
using platform::View;
using Values = std::vector<std::pair<std::string, platform::RegistryValue>>;

class Shortcuts : public torvel::testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    platform.install_fake_powershell();
    // The profile lies on drive E:, so the entry's paths have a Windows text of their own.
    platform::set_drive({.letter = 'E', .root = dir(), .type = platform::DriveType::Fixed, .file_system = "NTFS"});
    context.base = dir() / "base";
    context.local = context.base / "QEL Torvel";
    context.default_root = context.base / "Programs" / "QEL Torvel";
    context.root = context.default_root;
    context.updates = context.local / "Updates";
    context.default_profile = true;
    fs::create_directories(context.root);
  }
  // A version folder with the launcher and uninstaller the release carries.
  void version(const std::string& name, bool launcher = true, bool uninstaller = true) {
    const auto resources = context.root / name / "resources";
    fs::create_directories(resources);
    if (launcher) put(resources / "QEL.Torvel.Launcher.exe", "launcher " + name);
    if (uninstaller) put(resources / "QEL.Torvel.Uninstall.exe", "uninstaller " + name);
  }
  static testkit::PowerShellAnswer answer(const std::string& script, int exit_code) {
    testkit::PowerShellAnswer a;
    a.expect_script = script;
    a.exit_code = exit_code;
    return a;
  }
  static bool key_exists() { return RegistryKey::exists(Hive::CurrentUser, View::Bits64, UNINSTALL_KEY_PATH); }
  fs::path link() const { return start_menu_link_path(); }
  // The uninstall entry of a version, in the order its values are written.
  Values entry_values(const std::string& version) const {
    return {
        {"DisplayName", std::string("QEL Torvel")},
        {"DisplayVersion", version},
        {"Publisher", std::string("QEL Torvel")},
        {"URLInfoAbout", std::string(PRODUCT_WEB_ADDRESS)},
        // Windows reads these: the Windows text of each path.
        {"InstallLocation", std::string("E:\\base\\Programs\\QEL Torvel")},
        {"DisplayIcon", std::string("E:\\base\\Programs\\QEL Torvel\\QEL Torvel.exe")},
        {"UninstallString", std::string("\"E:\\base\\Programs\\QEL Torvel\\Uninstall.exe\" --uninstall")},
        {"NoModify", std::uint32_t{1}},
        {"NoRepair", std::uint32_t{1}},
    };
  }

  InstallContext context;
};

TEST_F(Shortcuts, ScriptsAreByteForByte) {
  // The comparison is exact, so the newline after the opening of the raw string and every indent
  // count too.
  EXPECT_EQ(SHORTCUT_REGISTRATION_SCRIPT, kRegistration);
  EXPECT_EQ(SHORTCUT_ROLLBACK_SCRIPT, kRollback);
  EXPECT_EQ(UNINSTALL_KEY_PATH, std::string("Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QEL Torvel"));
}

TEST_F(Shortcuts, DefaultProfileCopiesWritesTheEntryAndRunsTheScript) {
  version("0.7.4");
  testkit::write_powershell_scenario({answer(kRegistration, 0)});
  EXPECT_TRUE(register_shortcuts(context, "0.7.4"));

  EXPECT_EQ(get(context.root / "QEL Torvel.exe"), "launcher 0.7.4");
  EXPECT_EQ(get(context.root / "Uninstall.exe"), "uninstaller 0.7.4");
  auto key = RegistryKey::open(Hive::CurrentUser, View::Bits64, UNINSTALL_KEY_PATH);
  const Values expected = entry_values("0.7.4");
  EXPECT_EQ(key.value_names().size(), expected.size());
  for (const auto& [name, value] : expected) EXPECT_EQ(key.value(name), std::optional(value)) << name;

  auto calls = testkit::read_powershell_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].script_matched, true);
  EXPECT_TRUE(calls[0].errors.empty());
  EXPECT_EQ(calls[0].env.at("TORVEL_PROGRAMS"), context.root.string());
  EXPECT_EQ(calls[0].env.at("TORVEL_MENU_LINK"), link().string());
  EXPECT_TRUE(fs::is_directory(link().parent_path()));
}

TEST_F(Shortcuts, ExitCodesOfTheRegistrationScript) {
  struct Case {
    int exit_code;
    std::optional<bool> answer;  // nullopt: "shortcut failed"
  };
  // Code 4 is the script's own answer when the menu link was saved but at least one taskbar pin
  // could not be handled; that is a false result and not an error. The script never chooses 7 or
  // 1, and such codes become an exception.
  for (const Case& c : {Case{0, true}, Case{4, false}, Case{7, std::nullopt}, Case{1, std::nullopt}}) {
    SCOPED_TRACE(c.exit_code);
    version("0.7.4");
    testkit::write_powershell_scenario({answer(kRegistration, c.exit_code)});
    if (c.answer) {
      EXPECT_EQ(register_shortcuts(context, "0.7.4"), *c.answer);
    } else {
      EXPECT_EQ(error_of([&] { register_shortcuts(context, "0.7.4"); }), "shortcut failed");
    }
  }
}

TEST_F(Shortcuts, HungScriptEndsAtTheDeadline) {
  version("0.7.4");
  auto hang = answer(kRegistration, 0);
  // The exit code 0 in this answer is never reached, so the result must come from the deadline and
  // differ from "shortcut failed".
  hang.hang = true;
  testkit::write_powershell_scenario({hang});
  // The shortened limit must be in force before the call, otherwise the test would wait for the
  // full five minutes.
  ScopedShortcutTimings quick({.script_limit = 300ms});
  EXPECT_EQ(error_of([&] { register_shortcuts(context, "0.7.4"); }), "operation timed out");
}

// The test above replaces the limit, so the value used outside tests is checked separately.
TEST_F(Shortcuts, RealScriptDeadline) { EXPECT_EQ(ShortcutTimings{}.script_limit, std::chrono::minutes(5)); }

TEST_F(Shortcuts, NonDefaultProfileCopiesOnly) {
  // Without the default profile the two programs are still copied and the answer is true, but
  // nothing outside the root is touched: no registry key, no script and no Start menu folder.
  context.default_profile = false;
  version("0.7.4");
  EXPECT_TRUE(register_shortcuts(context, "0.7.4"));
  EXPECT_EQ(get(context.root / "QEL Torvel.exe"), "launcher 0.7.4");
  EXPECT_EQ(get(context.root / "Uninstall.exe"), "uninstaller 0.7.4");
  EXPECT_FALSE(key_exists());
  EXPECT_TRUE(testkit::read_powershell_calls().empty());
  EXPECT_FALSE(fs::exists(link().parent_path()));
}

// The uninstall entry does not depend on the launcher and is written first. Without a launcher the
// link would have no target, so the script is not started and the answer is false.
TEST_F(Shortcuts, NoLauncherAnswersFalseAfterWritingTheEntry) {
  version("0.7.4", /*launcher=*/false);
  EXPECT_FALSE(register_shortcuts(context, "0.7.4"));
  EXPECT_TRUE(key_exists());
  EXPECT_TRUE(testkit::read_powershell_calls().empty());
}

TEST_F(Shortcuts, LauncherGoesToBothRootsAndNeedsTheDefaultRoot) {
  version("0.7.4");
  // The root moves away from the default one, so version() is called again to create the release
  // folder under the new root. The launcher must then appear in both places.
  context.root = dir() / "drive-d" / "QEL Torvel";
  version("0.7.4");
  copy_launcher(context, context.root / "0.7.4" / "resources");
  EXPECT_EQ(get(context.root / "QEL Torvel.exe"), "launcher 0.7.4");
  EXPECT_EQ(get(context.default_root / "QEL Torvel.exe"), "launcher 0.7.4");

  // The default root stays missing until version() is called again below, after context.root has
  // been pointed at it.
  fs::remove_all(context.default_root);
  EXPECT_NE(error_of([&] { copy_launcher(context, context.root / "0.7.4" / "resources"); }), "");

  // The same folder written with other separators is one root: one copy.
  context.root = context.default_root;
  version("0.7.4");
  InstallContext same = context;
  // The added separators make the two paths differ as text while they name the same folder.
  same.default_root = context.default_root.string() + "//";
  // The old copy is removed so that the check below can only pass through a new one.
  fs::remove(context.root / "QEL Torvel.exe");
  copy_launcher(same, context.root / "0.7.4" / "resources");
  EXPECT_EQ(get(context.root / "QEL Torvel.exe"), "launcher 0.7.4");
}

// An entry without a program to run would leave an uninstall command that does nothing. With no
// uninstaller in the release and none in the root, no key is written.
TEST_F(Shortcuts, EntryNeedsAnUninstallerInTheRoot) {
  version("0.7.4", true, /*uninstaller=*/false);
  write_uninstall_entry(context, "0.7.4", context.root / "0.7.4" / "resources" / "QEL.Torvel.Uninstall.exe");
  EXPECT_FALSE(key_exists());
  EXPECT_FALSE(fs::exists(context.root / "Uninstall.exe"));

  // An uninstaller already in the root is enough for the entry, and it is kept as it was when the
  // release brings none.
  put(context.root / "Uninstall.exe", "earlier uninstaller");
  write_uninstall_entry(context, "0.7.4", context.root / "0.7.4" / "resources" / "QEL.Torvel.Uninstall.exe");
  EXPECT_TRUE(key_exists());
  EXPECT_EQ(get(context.root / "Uninstall.exe"), "earlier uninstaller");
}

TEST_F(Shortcuts, RollBackOfTheStartMenuLink) {
  // Absent: no script runs.
  roll_back_start_menu_link(link(), context.root);
  EXPECT_TRUE(testkit::read_powershell_calls().empty());

  // The content need not be a real shortcut, because the engine only looks at whether the file
  // exists and leaves reading it to the script.
  put(link(), "shortcut");
  testkit::write_powershell_scenario({answer(kRollback, 0)});
  roll_back_start_menu_link(link(), context.root);
  auto calls = testkit::read_powershell_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].script_matched, true);
  EXPECT_EQ(calls[0].env.at("TORVEL_MENU_LINK"), link().string());
  EXPECT_EQ(calls[0].env.at("TORVEL_PROGRAMS"), context.root.string());

  // The fake does not delete the link, so this second call finds it again and reaches the script,
  // whose exit code 1 becomes an error.
  testkit::write_powershell_scenario({answer(kRollback, 1)});
  EXPECT_EQ(error_of([&] { roll_back_start_menu_link(link(), context.root); }), "shortcut rollback failed");

  // The file has to go first, since a symbolic link cannot be created over an existing name. The
  // engine must refuse the link instead of passing it to the script.
  fs::remove(link());
  fs::create_directory_symlink(dir(), link());
  EXPECT_EQ(error_of([&] { roll_back_start_menu_link(link(), context.root); }), "unexpected link");
}

TEST_F(Shortcuts, ProfileWithoutProgramsFolder) {
  version("0.7.4");
  // With no Programs folder there is no place for the menu link. That is reported as an error,
  // unlike the false answer for a missing launcher.
  platform::remove_known_folder(platform::KnownFolder::Programs);
  EXPECT_EQ(error_of([&] { register_shortcuts(context, "0.7.4"); }), "profile unavailable");
}

// A registry write that fails half way keeps what it already wrote: ended at each registry call
// in turn, the entry holds exactly the values set before it (in the order they are written, each
// with its type) and the older entry's values after it; nothing else changes.
class ShortcutsKillPoints : public Shortcuts {};

TEST_F(ShortcutsKillPoints, EntryEndedAtEachRegistryWriteKeepsTheValuesBefore) {
  const Values written = entry_values("0.7.4");
  struct Case {
    const char* name;
    std::optional<Values> before;  // the entry an earlier version left, if any
  };
  const std::vector<Case> cases = {
      {"first entry", std::nullopt},
      {"over an older entry",
       Values{{"DisplayName", std::string("QEL Torvel")},
              {"DisplayVersion", std::string("0.7.3")},
              {"InstallLocation", std::string("C:\\old")},
              {"NoModify", std::uint32_t{0}},
              {"Comments", std::string("left by hand")}}},
  };
  const std::string other_path = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Other Vendor";
  const fs::path store = platform.root() / "registry" / "current-user.json";
  // The uninstaller is already in the root and the release carries none: only registry calls.
  const fs::path no_source = context.root / "0.7.4" / "resources" / "QEL.Torvel.Uninstall.exe";
  put(context.root / "Uninstall.exe", "uninstaller");
  const testkit::SnapshotScope tree{{{"root", context.root}}, false};
  const testkit::Snapshot tree_before = testkit::take_snapshot(tree);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(store);
    auto other = RegistryKey::create(Hive::CurrentUser, View::Bits64, other_path);
    other.set_string("DisplayName", "Other Vendor");
    other.set_dword("NoModify", 7);
    if (c.before) {
      auto key = RegistryKey::create(Hive::CurrentUser, View::Bits64, UNINSTALL_KEY_PATH);
      for (const auto& [name, value] : *c.before) {
        if (const auto* s = std::get_if<std::string>(&value))
          key.set_string(name, *s);
        else
          key.set_dword(name, std::get<std::uint32_t>(value));
      }
    }
    const std::string saved = get(store);
    auto routine = [&] { write_uninstall_entry(context, "0.7.4", no_source); };

    const testkit::ChildRun whole = testkit::run_in_child(routine);
    ASSERT_FALSE(whole.error) << *whole.error;
    ASSERT_EQ(whole.mutations, 1 + written.size());  // the key, then one call per value

    for (std::uint64_t point = 1; point <= whole.mutations; ++point) {
      SCOPED_TRACE("ended at registry call " + std::to_string(point));
      put(store, saved);
      EXPECT_TRUE(testkit::run_in_child(routine, point).killed);

      // What the entry must hold: the older values, overwritten or joined by those set so far.
      std::map<std::string, platform::RegistryValue> expected;
      if (c.before)
        for (const auto& [name, value] : *c.before) expected[name] = value;
      const std::size_t done = point >= 2 ? point - 2 : 0;
      for (std::size_t i = 0; i < done; ++i) expected[written[i].first] = written[i].second;

      ASSERT_EQ(key_exists(), c.before.has_value() || point >= 2);
      if (key_exists()) {
        auto key = RegistryKey::open(Hive::CurrentUser, View::Bits64, UNINSTALL_KEY_PATH);
        std::map<std::string, platform::RegistryValue> actual;
        for (const auto& name : key.value_names()) actual[name] = *key.value(name);
        EXPECT_EQ(actual, expected);
      }
      auto other_now = RegistryKey::open(Hive::CurrentUser, View::Bits64, other_path);
      EXPECT_EQ(other_now.value_names(), (std::vector<std::string>{"DisplayName", "NoModify"}));
      EXPECT_EQ(other_now.value("DisplayName"), std::optional<platform::RegistryValue>(std::string("Other Vendor")));
      EXPECT_EQ(other_now.value("NoModify"), std::optional<platform::RegistryValue>(std::uint32_t{7}));
      EXPECT_EQ(RegistryKey::open(Hive::CurrentUser, View::Bits64, "Software").subkeys(),
                std::vector<std::string>{"Microsoft"});
      EXPECT_EQ(testkit::snapshot_difference(tree_before, testkit::take_snapshot(tree)), "");

      // The next run writes the whole entry over what the killed one left.
      ASSERT_FALSE(testkit::run_in_child(routine).error);
      auto key = RegistryKey::open(Hive::CurrentUser, View::Bits64, UNINSTALL_KEY_PATH);
      for (const auto& [name, value] : written) EXPECT_EQ(key.value(name), std::optional(value)) << name;
    }
  }
}

}  // namespace
}  // namespace torvel::engine
