/*
 * Makes an installed version reachable for the user. Registration copies launcher and uninstaller
 * from the version's `resources` folder into the root, writes the uninstall entry, and then lets a
 * PowerShell script save the Start-menu link and redirect taskbar pins. The files come first
 * because the links point at the root's launcher, not into a version folder. Uninstall entry and
 * links are made for the default profile only. The scripts take their inputs from two environment
 * variables and answer through the exit code, which the callers turn into a result or an error.
 */
#include "engine/shortcuts.h"

#include "common/error.h"
#include "engine/files.h"
#include "installation/paths.h"
#include "installation/probe.h"
#include "installation/roots.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/system.h"

#ifndef TORVEL_PRODUCT_WEB_ADDRESS
#error "TORVEL_PRODUCT_WEB_ADDRESS is a build setting of torvel_engine"
#endif

namespace torvel::engine {

// The menu link is saved first, and a failure there ends the script before any pin is looked at;
// failures on single pins are collected and give exit 4. Only pins aimed into `Current` or a
// numbered version folder change: `<root>\0.7.4\QEL Torvel.exe` becomes `<root>\QEL Torvel.exe`.
// The working directory moves only if it was that version folder, and the icon only if it came
// from the old target, keeping its index. Opening the file first makes an unreadable pin a failure
// instead of a foreign link to skip.
const char* const SHORTCUT_REGISTRATION_SCRIPT =
    "\n $ErrorActionPreference='Stop'"
    "\n $root=$env:TORVEL_PROGRAMS"
    "\n $exe=Join-Path $root 'QEL Torvel.exe'"
    "\n $shell=New-Object -ComObject WScript.Shell"
    "\n function Save-TorvelLink($link) {"
    "\n $link.TargetPath=$exe"
    "\n $link.WorkingDirectory=$root"
    "\n $link.IconLocation=\"$exe,0\""
    "\n $link.Save()"
    "\n }"
    "\n $menu=$env:TORVEL_MENU_LINK"
    "\n Save-TorvelLink ($shell.CreateShortcut($menu))"
    "\n $pins=Join-Path ([Environment]::GetFolderPath('ApplicationData')) 'Microsoft\\Internet Explorer\\Quick Launch\\User "
    "Pinned\\TaskBar'"
    "\n"
    "\nif(Test-Path -LiteralPath $pins) {"
    "\n    $failed=$false"
    "\n    foreach($f in Get-ChildItem -LiteralPath $pins -Filter '*.lnk' -File -Force) {"
    "\n        try {"
    "\n            # WScript.Shell also returns an empty target for an unreadable link."
    "\n            $probe=[IO.File]::Open($f.FullName,'Open','Read','ReadWrite, Delete')"
    "\n            $probe.Dispose()"
    "\n            $link=$shell.CreateShortcut($f.FullName)"
    "\n            $target=$link.TargetPath"
    "\n            if($target -notmatch ('^'+[regex]::Escape($root)+'\\\\(?:Current|[0-9]+\\.[0-9]+\\.[0-9]+)\\\\QEL "
    "Torvel\\.exe$')){continue}"
    "\n            $working=$link.WorkingDirectory"
    "\n            $icon=$link.IconLocation"
    "\n            $link.TargetPath=$exe"
    "\n            if($working -eq [IO.Path]::GetDirectoryName($target)){$link.WorkingDirectory=$root}"
    "\n            if($icon -match ('^\"?'+[regex]::Escape($target)+'\"?(,-?\\d+)?$')){"
    "\n                $link.IconLocation=$exe+$(if($Matches[1]){$Matches[1]}else{',0'})"
    "\n            }"
    "\n            $link.Save()"
    "\n        } catch {$failed=$true}"
    "\n    }"
    "\n    if($failed){exit 4}"
    "\n}"
    "\nexit 0";

// Compares the target before removing, so a link that points anywhere else by now is kept.
const char* const SHORTCUT_ROLLBACK_SCRIPT =
    "\n$ErrorActionPreference='Stop'"
    "\n$link=(New-Object -ComObject WScript.Shell).CreateShortcut($env:TORVEL_MENU_LINK)"
    "\nif($link.TargetPath -eq (Join-Path $env:TORVEL_PROGRAMS 'QEL Torvel.exe')){"
    "\n    Remove-Item -LiteralPath $env:TORVEL_MENU_LINK"
    "\n}";

const char* const UNINSTALL_KEY_PATH = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QEL Torvel";
const char* const PRODUCT_WEB_ADDRESS = TORVEL_PRODUCT_WEB_ADDRESS;

namespace {

constexpr const char* kLauncher = "QEL Torvel.exe";

bool is_file_following_links(const fs::path& path) {
  std::error_code ec;
  // With the error code overload, a missing file or a failed query gives false instead of an
  // exception.
  return fs::is_regular_file(path, ec);
}

// PowerShell with one script and the two variables the scripts read; the exit code it ended with.
std::uint32_t run_shortcut_script(const char* script, const fs::path& root, const fs::path& link) {
  auto command = installation::powershell_command();
  command.args.emplace_back(script);
  command.env_changes["TORVEL_PROGRAMS"] = root.string();
  command.env_changes["TORVEL_MENU_LINK"] = link.string();
  command.stdin_mode = platform::Stdio::Null;
  auto result = platform::run_captured(std::move(command), shortcut_timings().script_limit);
  // The top bit keeps a death by signal apart from the scripts' own codes: signal 4 becomes
  // 0x80000004 and can't pass for exit 4, the pin failure.
  if (result.status.signal) return 0x80000000u | static_cast<std::uint32_t>(*result.status.signal);
  return result.status.code;
}

}  // namespace

fs::path start_menu_link_path() {
  return installation::known_folder_path(platform::KnownFolder::Programs, installation::KnownFolderFlags::DontVerify) /
         "QEL Torvel.lnk";
}

void copy_launcher(const InstallContext& context, const fs::path& resources) {
  const auto launcher = resources / "QEL.Torvel.Launcher.exe";
  if (!is_file_following_links(launcher)) return;
  copy_file_verified(launcher, context.root / kLauncher);
  // When both roots are the same folder, the copy above has already served it.
  if (!installation::paths_equal(context.root, context.default_root)) {
    copy_file_verified(launcher, context.default_root / kLauncher);
  }
}

void write_uninstall_entry(const InstallContext& context, const std::string& version, const fs::path& uninstaller) {
  const auto destination = context.root / "Uninstall.exe";
  if (is_file_following_links(uninstaller)) copy_file_verified(uninstaller, destination);
  // The check is on the root's copy, not the source: a release without an uninstaller still gets
  // its entry if an earlier `Uninstall.exe` is there, and no entry is written that would name a
  // missing program.
  if (!context.default_profile || !is_file_following_links(destination)) return;
  auto key = platform::RegistryKey::create(platform::Hive::CurrentUser, platform::View::Bits64, UNINSTALL_KEY_PATH);
  key.set_string("DisplayName", "QEL Torvel");
  key.set_string("DisplayVersion", version);
  key.set_string("Publisher", "QEL Torvel");
  key.set_string("URLInfoAbout", PRODUCT_WEB_ADDRESS);
  // Windows reads these: each path as its Windows text.
  key.set_string("InstallLocation", platform::windows_path_text(context.root));
  key.set_string("DisplayIcon", platform::windows_path_text(context.root / kLauncher));
  // The path is quoted because it can contain spaces, and Windows runs this text as a command
  // line.
  key.set_string("UninstallString", "\"" + platform::windows_path_text(destination) + "\" --uninstall");
  // Tells Windows to offer neither Change nor Repair, leaving only the uninstall.
  key.set_dword("NoModify", 1);
  key.set_dword("NoRepair", 1);
}

bool register_shortcuts(const InstallContext& context, const std::string& version) {
  const auto resources = context.root / version / "resources";
  copy_launcher(context, resources);
  write_uninstall_entry(context, version, resources / "QEL.Torvel.Uninstall.exe");
  // Looks in the root, so a launcher copied by an earlier version counts even if this release
  // brought none.
  if (!is_file_following_links(context.root / kLauncher)) return false;
  if (!context.default_profile) return true;
  const auto link = start_menu_link_path();
  // A path that is its own parent is a bare root, which can't be the Programs folder.
  if (!link.has_parent_path() || link.parent_path() == link) fail("missing Programs directory");
  // The known folder was requested without verification, so it may not exist yet, and saving the
  // link needs it.
  create_folder_chain(link.parent_path());
  // Exit 4 comes only after the menu link was saved, so it is reported as false, not thrown; any
  // other code, including one made from a signal, is an error.
  switch (run_shortcut_script(SHORTCUT_REGISTRATION_SCRIPT, context.root, link)) {
    case 0:
      return true;
    case 4:
      return false;
    default:
      fail("shortcut failed");
  }
}

void roll_back_start_menu_link(const fs::path& link, const fs::path& root) {
  // Without a link there is nothing to take back, and PowerShell is not started.
  if (!installation::probe_path(link)) return;
  if (run_shortcut_script(SHORTCUT_ROLLBACK_SCRIPT, root, link) != 0) fail("shortcut rollback failed");
}

}  // namespace torvel::engine
