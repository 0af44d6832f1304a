#pragma once
// The ways a user reaches an installed version: the launcher copy in the installation root, the
// uninstaller and the per-user uninstall entry, the Start-menu shortcut and the taskbar pins.
#include <chrono>
#include <filesystem>
#include <string>

#include "common/seam.h"
#include "installation/context.h"

namespace torvel::engine {

namespace fs = std::filesystem;
using installation::InstallContext;

extern const char* const SHORTCUT_REGISTRATION_SCRIPT;
extern const char* const SHORTCUT_ROLLBACK_SCRIPT;
// Per-user uninstall entry under HKEY_CURRENT_USER.
extern const char* const UNINSTALL_KEY_PATH;
// The product's web address, a build setting.
extern const char* const PRODUCT_WEB_ADDRESS;

struct ShortcutTimings {
  // Both locks are held while the registration script runs; a hung PowerShell must not keep them.
  std::chrono::milliseconds script_limit{std::chrono::minutes(5)};
};
inline Seam<ShortcutTimings> shortcut_timings_seam;
inline ShortcutTimings shortcut_timings() { return shortcut_timings_seam.get(); }
using ScopedShortcutTimings = ScopedSeam<ShortcutTimings, shortcut_timings_seam>;

// QEL Torvel.lnk in the user's Programs known folder (not verified); "profile unavailable".
fs::path start_menu_link_path();

// Copies resources\QEL.Torvel.Launcher.exe to QEL Torvel.exe in the root (and in the default root
// when that is another folder); a missing launcher is no error.
void copy_launcher(const InstallContext& context, const fs::path& resources);
// Copies the uninstaller into the root and, for the default profile, writes the uninstall entry.
void write_uninstall_entry(const InstallContext& context, const std::string& version, const fs::path& uninstaller);
// Launcher, uninstaller, entry, then the Start-menu shortcut and the taskbar pins. True when every
// pin that belongs to the product was updated; false when one could not be or there is no launcher.
bool register_shortcuts(const InstallContext& context, const std::string& version);
// Removes a Start-menu shortcut an activation created, when it still points at the root's launcher.
void roll_back_start_menu_link(const fs::path& link, const fs::path& root);

}  // namespace torvel::engine
