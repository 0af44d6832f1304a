#pragma once
// Uninstall and the cleanup steps it is made of: which folders, files, shortcuts, taskbar pins,
// autostart values and registry keys of the product go, which stay, and in which order. Also the
// block-store pruning, the all-or-nothing removal of installation files and the rule that tells
// the product's own executables, which other steps use.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/seam.h"
#include "platform/registry.h"

namespace torvel::engine {

namespace fs = std::filesystem;

// Under the current user (the uninstall key's path is UNINSTALL_KEY_PATH of engine/shortcuts.h).
inline constexpr const char* RUN_KEY_PATH = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* STARTUP_APPROVED_RUN_KEY_PATH =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
inline constexpr const char* AUTOSTART_VALUE_NAME = "QEL Torvel";
inline constexpr const char* UNINSTALL_ERROR_FILE = "uninstall-error.txt";  // in Logs of the local data folder

// The script that reads the targets of the links named in TORVEL_LINKS.
extern const char* const LINK_TARGETS_SCRIPT;

struct UninstallTimings {
  // Both locks are held while the link-reading script runs; a hung PowerShell must not keep them.
  std::chrono::milliseconds link_script_limit{std::chrono::minutes(5)};
};
inline Seam<UninstallTimings> uninstall_timings_seam;
using ScopedUninstallTimings = ScopedSeam<UninstallTimings, uninstall_timings_seam>;

// Removes the whole product for the real user profile (its folders come from the known folders).
// True when everything was removed; false when a step failed, whose error chain is then in
// `Logs\uninstall-error.txt` of the local data folder (written once the component lock is free).
bool uninstall_product();

// Empties every pack folder of `Updates/blocks` in the local data folder that the keep list does
// not name: its block files and `archive.zip` go, anything else stays, and the folder goes once
// empty. Entries of other names are left alone.
void prune_block_store(const fs::path& local, const std::vector<std::string>& keep);

// Opens every present file first (delete access; "read-only installation file" for a read-only
// one) and removes them in order only when all opened, so a refusal removes none of them.
void delete_installation_files(const std::vector<fs::path>& paths);

// Whether a path names one of the product's executables: `QEL Torvel.exe` (ASCII case ignored) in
// the default root or the installation root, or in a version folder or `Current` of the
// installation root. Compared as text, nothing is resolved.
bool is_product_executable_path(const fs::path& path, const fs::path& root, const fs::path& default_root);

// The folders of the root to remove (version, staging and repair folders, each checked to hold no
// link), after checking that `Current` is absent, an empty folder or a junction to one of them.
std::vector<fs::path> plan_root_cleanup(const fs::path& root);

// Removes the Start-menu links and taskbar pins whose target is one of the product's executables.
void remove_product_shortcuts(const fs::path& root, const fs::path& default_root, const fs::path& roaming);
// Removes the autostart value (and its StartupApproved twin) when it starts one of them.
void remove_autostart_entry(const fs::path& root, const fs::path& default_root);
// Component folders and receipts, setup copies and staging folders, the block store, client bundles.
void remove_update_state(const fs::path& local);
// The uninstaller (and, for a relocated root, the second launcher and the drive markers).
void remove_root_files(const fs::path& root, const fs::path& default_root);
// For a holder of the component lock other than the uninstall, before it writes to either root: an
// uninstall stopped after it renamed the drive marker left only the id and the empty drive root,
// which go now with the renamed marker (one naming a drive root that holds another id just goes),
// so no later uninstall follows it past an installation made since. A failure (the drive
// unavailable, a file in use) is thrown with the marker kept.
void finish_abandoned_removal(const fs::path& default_root);

void delete_autostart_value(platform::RegistryKey& key);
// The uninstall key, which must have no subkeys.
void delete_uninstall_key();
// The uninstall key with everything below it.
void delete_uninstall_tree();

}  // namespace torvel::engine
