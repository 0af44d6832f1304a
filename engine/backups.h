#pragma once
// User-data backups made by the product's preflight: the backup store `Updates\data-backups`, one
// folder per backup holding `manifest.json` and copies under `Data`. The setup program never writes
// a backup; it checks one before trusting it and puts the user's data back from it.
#include <array>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace torvel::engine {

namespace fs = std::filesystem;

// The data files a backup may hold besides the profile files, compared byte for byte.
inline constexpr std::array<std::string_view, 8> ALLOWED_BACKUP_FILES = {
    "dashboard-suite.json",       "dashboard-suite.yaml", "Profiles/profiles.json", "settings.yaml",
    "community-installations.json", "Sync/snapshot.json",   "Sync/snapshot-v2.json",  "Sync/snapshot-v2.json.backup",
};

inline constexpr std::size_t kMaxManifestBytes = 4194303;
inline constexpr std::size_t kMaxBackupFiles = 10000;
inline constexpr std::string_view kBackupStore = "data-backups";
inline constexpr std::string_view kManifestFile = "manifest.json";

// The product's description of one backup.
struct Manifest {
  std::string target_version;       // targetVersion
  std::vector<std::string> files;   // relative to Data, '/' as separator
};

// Object form (both keys required, a repeated key refused, others ignored) or array form; the
// reader's errors name "struct Manifest".
Manifest parse_manifest(std::string_view text);

// A profile file name: one or more ASCII letters, digits or '-', then ".json" or ".yaml", the
// whole text (so a final line feed is no match).
bool is_profile_file_name(std::string_view name);
// One of ALLOWED_BACKUP_FILES, or "Profiles/" and a profile file name.
bool is_allowed_backup_file(std::string_view entry);

// `local`\Updates\data-backups
fs::path backup_store(const fs::path& local);

// Checks the backup made for `version` and returns its files in manifest order. Changes nothing.
// "backup outside data-backups", "invalid backup", "wrong backup", "unsafe backup file",
// "incomplete backup", "missing backup root"; link, read and parse errors as they come.
std::vector<std::string> verify_data_backup(const fs::path& local, std::string_view version, const fs::path& backup);

// Copies every backed-up file over `local`\Data and removes the known data files the backup does
// not hold (profile files too, unless the backup holds "Profiles/profiles.json"). Files of other
// names are never touched. Safe to repeat after a failure half way.
void restore_data_backup(const fs::path& local, std::string_view version, const fs::path& backup);

// What restore_data_backup would refuse, found while nothing has changed yet: the backup as
// verify_data_backup checks it, and a link at `local`\Data, at its Profiles or Sync folder or at
// any file the restore would write or remove ("unexpected link"). Changes nothing.
void check_data_restorable(const fs::path& local, std::string_view version, const fs::path& backup);

}  // namespace torvel::engine
