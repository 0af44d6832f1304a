#include "engine/simhub.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <system_error>
#include <vector>

#include "common/encoding.h"
#include "common/error.h"
#include "common/hash.h"
#include "common/json.h"
#include "engine/files.h"
#include "installation/probe.h"
#include "installation/roots.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/system.h"

namespace torvel::engine {

namespace {

using installation::probe_path;

bool is_separator(char c) { return c == '\\' || c == '/'; }
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::vector<std::string> split_components(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = start;
    while (end < text.size() && !is_separator(text[end])) ++end;
    if (end > start) parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// A path taken apart at its drive: the letter, the folder standing for "X:\" (empty for a letter
// the drive table lacks) and the components after it as written ("." and ".." kept).
struct DrivePath {
  char letter = 'C';
  std::optional<fs::path> root;
  std::vector<std::string> components;
};

// Windows text "X:\..." or "X:/...", or this machine's absolute path under a drive's root;
// nullopt for anything else (share, verbatim or device path, "C:x", relative, off every drive).
std::optional<DrivePath> split_drive_path(const fs::path& path) {
  const std::string text = path.string();
  if (text.size() >= 2 && is_separator(text[0]) && is_separator(text[1])) return std::nullopt;
  if (text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':') {
    if (text.size() < 3 || !is_separator(text[2])) return std::nullopt;
    char letter = static_cast<char>(text[0] & ~0x20);
    DrivePath out{letter, std::nullopt, split_components(std::string_view(text).substr(3))};
    if (auto drive = platform::drive(letter)) out.root = drive->root;
    return out;
  }
  if (text.empty() || text[0] != '/') return std::nullopt;
  // The longest drive root that is a component-wise prefix; components compared as written, so
  // a ".." after the root stays for the validation to refuse.
  auto parts = split_components(text);
  std::optional<DrivePath> best;
  std::size_t best_len = 0;
  for (const auto& drive : platform::drives()) {
    auto root_parts = split_components(drive.root.lexically_normal().string());
    if (root_parts.size() > parts.size() || (best && root_parts.size() <= best_len)) continue;
    if (!std::equal(root_parts.begin(), root_parts.end(), parts.begin())) continue;
    best = DrivePath{drive.letter, drive.root, {parts.begin() + static_cast<std::ptrdiff_t>(root_parts.size()), parts.end()}};
    best_len = root_parts.size();
  }
  return best;
}

// The path this machine opens for a SimHub folder given in either form.
fs::path local_path(const fs::path& folder) {
  const std::string text = folder.string();
  if (text.size() >= 3 && is_ascii_letter(text[0]) && text[1] == ':' && is_separator(text[2])) {
    if (auto split = split_drive_path(folder); split && split->root) {
      fs::path out = *split->root;
      for (const auto& c : split->components) out /= c;
      return out;
    }
  }
  return folder;
}

// Windows form of the rebuilt path: "C:\a\b"; a path on no drive keeps its text with backslashes
// and single separators, without a trailing one.
std::string windows_text(const fs::path& folder) {
  if (auto split = split_drive_path(folder)) {
    std::string out(1, split->letter);
    out += ":\\";
    for (std::size_t i = 0; i < split->components.size(); ++i) {
      if (i) out += '\\';
      out += split->components[i];
    }
    return out;
  }
  const std::string text = folder.string();
  std::string out;
  std::size_t i = 0;
  for (; i < text.size() && i < 2 && is_separator(text[i]); ++i) out += '\\';  // a share keeps "\\"
  for (const auto& c : split_components(std::string_view(text).substr(i))) {
    if (!out.empty() && out.back() != '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string full_lower(const std::string& utf8) {
  std::string out;
  icu::UnicodeString::fromUTF8(utf8).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// Candidates of the discovery, in order.
std::vector<fs::path> discovery_candidates() {
  std::vector<fs::path> out;
  fs::path own = platform::current_executable();
  if (own.has_parent_path() && own.parent_path() != own) out.push_back(own.parent_path());
  for (auto view : {platform::View::Bits32, platform::View::Bits64}) {
    std::vector<std::string> names;
    try {
      names = platform::RegistryKey::open(platform::Hive::LocalMachine, view, SIMHUB_UNINSTALL_KEY).subkeys();
    } catch (const Error&) {
      continue;  // a view that cannot be opened is skipped
    }
    for (const auto& name : names) {
      if (!is_valid_utf8(name)) continue;
      try {
        auto key = platform::RegistryKey::open(platform::Hive::LocalMachine, view,
                                               std::string(SIMHUB_UNINSTALL_KEY) + "\\" + name);
        auto display = key.value("DisplayName");
        if (!display || !std::holds_alternative<std::string>(*display)) continue;
        if (!ascii_lower(std::get<std::string>(*display)).starts_with("simhub")) continue;
        auto location = key.value("InstallLocation");
        if (!location || !std::holds_alternative<std::string>(*location)) continue;
        out.emplace_back(std::get<std::string>(*location));
      } catch (const Error&) {
        continue;  // a subkey that cannot be opened
      }
    }
  }
  if (auto programs = platform::get_env("ProgramFiles(x86)")) out.push_back(fs::path(*programs) / "SimHub");
  return out;
}

// Absolute in either form: drive path, share or device path, or this machine's "/...".
bool is_absolute_text(const fs::path& path) {
  const std::string text = path.string();
  if (text.size() >= 3 && is_ascii_letter(text[0]) && text[1] == ':' && is_separator(text[2])) return true;
  return !text.empty() && is_separator(text[0]) && (text[0] == '/' || (text.size() >= 2 && is_separator(text[1])));
}

std::optional<MigrationRecord> read_migration_record(const fs::path& path) {
  if (path.extension() != ".json") return std::nullopt;
  try {
    std::optional<std::string> bytes = installation::read_at_most(path, MIGRATION_RECORD_LIMIT);  // links followed
    if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
    return parse_migration_record(*bytes);
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace

bool has_simhub_exe(const fs::path& folder) {
  std::error_code ec;
  return fs::is_regular_file(local_path(folder) / SIMHUB_EXE, ec);
}

std::optional<fs::path> validate_simhub_root(const fs::path& folder) {
  auto split = split_drive_path(folder);
  if (!split) fail("expected local SimHub installation");
  if (!split->root) fail("invalid installation folder");  // a drive the machine does not have
  fs::path rebuilt = *split->root;
  for (const auto& component : split->components) {
    if (component == ".") continue;
    if (component == "..") fail("invalid installation folder");
    rebuilt /= component;
    if (!probe_path(rebuilt)) fail("invalid installation folder");
  }
  if (!has_simhub_exe(rebuilt)) return std::nullopt;
  if (!probe_path(rebuilt / SIMHUB_EXE)) return std::nullopt;
  return rebuilt;
}

std::optional<fs::path> find_simhub_root(bool skip_discovery, const std::optional<fs::path>& explicit_folder) {
  if (explicit_folder) {
    if (skip_discovery && !has_simhub_exe(*explicit_folder)) return std::nullopt;
    auto root = with_context("selected SimHub installation is no longer available",
                             [&] { return validate_simhub_root(*explicit_folder); },
                             ErrorKind::SimHubSelectionUnavailable);
    if (!root) fail("selected SimHub installation is no longer available", ErrorKind::SimHubSelectionUnavailable);
    return root;
  }
  if (skip_discovery) return std::nullopt;
  for (const auto& candidate : discovery_candidates()) {
    // An entry with an empty or relative location, or one that fails validation (a share, a link
    // on the way), must not end discovery for everyone: the next candidate is tried.
    if (!is_absolute_text(candidate) || !has_simhub_exe(candidate)) continue;
    try {
      if (auto root = validate_simhub_root(candidate)) return root;
    } catch (const Error&) {
    }
  }
  return std::nullopt;
}

std::optional<fs::path> detect_legacy_installation(const installation::InstallContext& context, const fs::path& folder) {
  auto root = validate_simhub_root(folder);
  if (!root) return std::nullopt;
  if (read_pending_connector_marker(context.updates, *root) &&
      probe_path(context.local / "LegacyMigration" / "manifest.json"))
    return root;
  for (auto item : LEGACY_PLUGIN_ITEMS) {
    if (!exists_following_links(*root / item)) continue;
    if (!has_completed_migration(context.local, *root)) return root;
    if (exists_following_links(pending_connector_marker_path(context.updates, *root))) return root;
    return std::nullopt;
  }
  return std::nullopt;
}

fs::path require_legacy_installation(const installation::InstallContext& context, const fs::path& folder) {
  auto root = with_context("selected SimHub installation is no longer available",
                           [&] { return detect_legacy_installation(context, folder); },
                           ErrorKind::SimHubSelectionUnavailable);
  if (!root) fail("selected SimHub installation is no longer available", ErrorKind::SimHubSelectionUnavailable);
  return *root;
}

std::string simhub_folder_key(const fs::path& folder) { return full_lower(utf8_lenient(windows_text(folder))); }

fs::path pending_connector_marker_path(const fs::path& updates, const fs::path& folder) {
  return updates / (std::string(PendingConnectorMarker::PREFIX) + sha256_hex(simhub_folder_key(folder)));
}

bool read_pending_connector_marker(const fs::path& updates, const fs::path& folder) {
  fs::path marker = pending_connector_marker_path(updates, folder);
  auto entry = installation::probe_entry(marker);
  if (!entry) return false;
  if (entry->size != PendingConnectorMarker::FIRST_IMPORT.size()) return false;
  std::optional<std::string> bytes = installation::read_at_most(marker, PendingConnectorMarker::FIRST_IMPORT.size());
  return bytes && utf8_strict(*bytes) == PendingConnectorMarker::FIRST_IMPORT;
}

std::optional<MigrationRecord> parse_migration_record(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  json::Value value;
  try {
    value = json::parse_strict(text);
  } catch (const Error&) {
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  auto member = [&](const char* name) -> std::optional<std::string> {
    auto it = value.find(name);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  return MigrationRecord{member("status"), member("simHubRoot"), member("dataRoot")};
}

bool has_completed_migration(const fs::path& local, const fs::path& folder) {
  const fs::path base = local / "LegacyMigration";
  std::vector<fs::path> candidates{base / "manifest.json"};
  std::error_code ec;
  for (fs::directory_iterator it(base / "history", ec), end; !ec && it != end; it.increment(ec))
    candidates.push_back(it->path());
  const std::string want_root = windows_text(folder);
  const std::string want_data = windows_text(local / "Data");
  for (const auto& candidate : candidates) {
    auto record = read_migration_record(candidate);
    if (!record || record->status != "complete" || !record->sim_hub_root || !record->data_root) continue;
    if (equals_ignore_ascii_case(windows_text(*record->sim_hub_root), want_root) &&
        equals_ignore_ascii_case(windows_text(*record->data_root), want_data))
      return true;
  }
  return false;
}

}  // namespace torvel::engine
