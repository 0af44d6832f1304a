#pragma once
// Which SimHub installation to work on, and whether it still holds the older plugin that lived
// inside SimHub (a legacy installation). SimHub folders arrive as Windows text ("C:\Program Files
// (x86)\SimHub", from the registry or the page) or as this machine's paths on a drive of the
// platform's drive table; both are taken apart into a drive and its components and rebuilt as the
// local path under that drive's root.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "installation/context.h"

namespace torvel::engine {

namespace fs = std::filesystem;

inline constexpr std::string_view SIMHUB_EXE = "SimHubWPF.exe";
// Tested in this order inside a SimHub folder; files or folders.
inline constexpr std::array<std::string_view, 4> LEGACY_PLUGIN_ITEMS = {
    "QEL.Torvel.dll", "QEL.Core.dll", "PluginsData/QEL.Torvel", "PluginsData/QEL.Core"};
inline constexpr const char* SIMHUB_UNINSTALL_KEY = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// "expected local SimHub installation" unless the path is a plain drive path (no share, no
// verbatim or device form, no drive-relative "C:x"); "invalid installation folder" for ".." or a
// missing component; "unexpected link" for a link or junction anywhere on it or at SimHubWPF.exe.
// nullopt when the folder holds no SimHubWPF.exe file. Otherwise the rebuilt local path.
std::optional<fs::path> validate_simhub_root(const fs::path& folder);

// Whether SimHubWPF.exe in the folder is a file (links followed).
bool has_simhub_exe(const fs::path& folder);

// An explicit folder is validated (SimHubSelectionUnavailable over its error, or alone when it holds
// nothing); with skip_discovery and no SimHubWPF.exe there, nothing. Without one, discovery: the
// program's own folder, the local machine's SimHub uninstall entries (32-bit view, then 64-bit),
// then ProgramFiles(x86)\SimHub; the first candidate that validates wins, the others are skipped.
std::optional<fs::path> find_simhub_root(bool skip_discovery, const std::optional<fs::path>& explicit_folder);

// The validated root when it holds a legacy installation that is not fully migrated.
std::optional<fs::path> detect_legacy_installation(const installation::InstallContext& context, const fs::path& folder);
// The same, with SimHubSelectionUnavailable when there is none (or over the error).
fs::path require_legacy_installation(const installation::InstallContext& context, const fs::path& folder);

// The per-folder marker of an unfinished connector migration, in the profile's updates folder.
struct PendingConnectorMarker {
  static constexpr std::string_view PREFIX = "pending-connector-";
  // Content when the migration that wrote it was a first import; otherwise the setup version.
  static constexpr std::string_view FIRST_IMPORT = "first-import";
};

// The folder's key text: the rebuilt path in Windows form ("C:\Program Files\SimHub"), lower-cased
// with full Unicode case mapping (malformed UTF-8 replaced first).
std::string simhub_folder_key(const fs::path& folder);
// updates / ("pending-connector-" + SHA-256 of the key text).
fs::path pending_connector_marker_path(const fs::path& updates, const fs::path& folder);
// Whether a first import is pending: the marker holds exactly "first-import". A link fails
// ("unexpected link"), so does an unreadable marker or one that is not UTF-8.
bool read_pending_connector_marker(const fs::path& updates, const fs::path& folder);

// The product's record of a finished migration: LegacyMigration/manifest.json and every entry of
// LegacyMigration/history in the local folder. Only these members are read.
struct MigrationRecord {
  std::optional<std::string> status;
  std::optional<std::string> sim_hub_root;  // "simHubRoot"
  std::optional<std::string> data_root;     // "dataRoot"
};
inline constexpr std::uint64_t MIGRATION_RECORD_LIMIT = 4 * 1024 * 1024;
// nullopt when the text (after an optional byte-order mark) is no JSON object.
std::optional<MigrationRecord> parse_migration_record(std::string_view text);
// Whether a record says "complete" for this folder into local\Data. Never an error: records that
// are too large, unreadable or malformed are skipped.
bool has_completed_migration(const fs::path& local, const fs::path& folder);

}  // namespace torvel::engine
