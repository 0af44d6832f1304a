/*
 * Decides whether a backup can be used and puts the user's data back from it. Both the restore and
 * its dry check start from the file list that verify_data_backup returns, so neither works on an
 * entry that has not passed the name and presence checks. The restore copies first and removes
 * afterwards; the dry check probes the paths of that same work, with the same removal set, and
 * changes nothing. Failures leave as exceptions, and no state is kept between calls.
 */
#include "engine/backups.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "common/encoding.h"
#include "common/error.h"
#include "common/json.h"
#include "engine/files.h"
#include "installation/paths.h"
#include "installation/probe.h"
#include "installation/roots.h"
#include "platform/fs.h"

namespace torvel::engine {

using installation::probe_entry;
using installation::probe_path;

namespace {

constexpr std::string_view kProfilesPrefix = "Profiles/";

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// The folder exists, or is made one level deep (its parent exists by then).
void ensure_folder(const fs::path& folder) {
  if (!probe_path(folder)) platform::create_directory(folder);
}

// The data files a restore of `files` removes: the fixed ones and, unless the backup holds the
// profile list, the profile files found in Data\Profiles; those the backup holds stay, compared
// ignoring ASCII case.
std::set<std::string> removal_candidates(const fs::path& data, const std::vector<std::string>& files) {
  // Example: the backup lists settings.yaml and Profiles/a.json, and the disk has a.json and
  // b.yaml under Profiles. Eight fixed names plus two profiles make ten candidates; the two listed
  // ones drop out, leaving seven fixed names and Profiles/b.yaml.
  std::set<std::string> candidates(ALLOWED_BACKUP_FILES.begin(), ALLOWED_BACKUP_FILES.end());
  const bool holds_profile_list = std::any_of(files.begin(), files.end(), [](const std::string& entry) {
    return equals_ignore_ascii_case(entry, "Profiles/profiles.json");
  });
  if (!holds_profile_list && probe_path(data / "Profiles")) {
    std::error_code ec;
    fs::directory_iterator it(data / "Profiles", ec);
    if (ec) throw os_error(ec.value());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) throw os_error(ec.value());
      const std::string name = utf8_lenient(it->path().filename().string());
      if (is_profile_file_name(name)) candidates.insert(std::string(kProfilesPrefix) + name);
    }
    // A failed increment turns the iterator into the end iterator, so the loop can end without
    // reaching its own check. Without this one a half-read folder would pass as a complete list.
    if (ec) throw os_error(ec.value());
  }
  // On a file system that ignores case, "Profiles/A.json" in the backup and "a.json" on disk are
  // one file; an exact comparison would let the restore delete what it has just copied.
  for (const std::string& entry : files)
    std::erase_if(candidates, [&](const std::string& c) { return equals_ignore_ascii_case(c, entry); });
  return candidates;
}

}  // namespace

Manifest parse_manifest(std::string_view text) {
  json::Value value = json::parse_strict(text);
  json::RecordReader reader(value, {"Manifest", {"targetVersion", "files"}});
  return Manifest{reader.string("targetVersion"), reader.strings("files")};
}

bool is_profile_file_name(std::string_view name) {
  // "a-1.json" gives a stem of 3 and the rest ".json". ".json" alone has stem 0, and "a.b.json"
  // leaves ".b.json", so both are refused.
  std::size_t stem = 0;
  while (stem < name.size() && is_name_char(name[stem])) ++stem;
  if (stem == 0) return false;
  std::string_view rest = name.substr(stem);
  return rest == ".json" || rest == ".yaml";
}

bool is_allowed_backup_file(std::string_view entry) {
  if (std::find(ALLOWED_BACKUP_FILES.begin(), ALLOWED_BACKUP_FILES.end(), entry) != ALLOWED_BACKUP_FILES.end())
    return true;
  return entry.starts_with(kProfilesPrefix) && is_profile_file_name(entry.substr(kProfilesPrefix.size()));
}

fs::path backup_store(const fs::path& local) { return local / "Updates" / kBackupStore; }

std::vector<std::string> verify_data_backup(const fs::path& local, std::string_view version, const fs::path& backup) {
  const fs::path store = backup_store(local);
  if (!probe_path(store) || !probe_path(backup)) fail("backup outside data-backups");
  // Both sides canonical: a caller's "store\x\.." is the store itself.
  const fs::path canonical_store = platform::canonical_path(store);
  const fs::path canonical_backup = platform::canonical_path(backup);
  // Lying inside is not enough: the store itself is refused too, because a backup is a folder
  // below it.
  if (!installation::path_within(canonical_backup, canonical_store) ||
      installation::paths_equal(canonical_backup, canonical_store))
    fail("backup outside data-backups");

  const fs::path manifest_file = backup / kManifestFile;
  if (!probe_path(manifest_file)) fail("invalid backup");
  const std::optional<std::string> text = installation::read_at_most(manifest_file, kMaxManifestBytes);
  if (!text) fail("invalid backup");
  Manifest manifest = parse_manifest(*text);
  // Exactly 10000 files still pass. So does an empty list, from which a restore copies nothing and
  // removes the known data files.
  if (manifest.target_version != version || manifest.files.size() > kMaxBackupFiles) fail("wrong backup");

  const fs::path data = backup / "Data";
  std::set<std::string_view> seen;
  for (const std::string& entry : manifest.files) {
    // The name is approved before it is joined to a path, since an absolute entry or one with ".."
    // would lead out of Data. A repeated entry fails here too.
    if (!seen.insert(entry).second || !is_allowed_backup_file(entry)) fail("unsafe backup file");
    const fs::path copy = data / entry;
    const fs::path parent = copy.parent_path();
    if (parent.empty() || parent == copy) fail("missing backup root");
    if (!probe_path(data) || !probe_path(parent)) fail("incomplete backup");
    auto seen_copy = probe_entry(copy);
    if (!seen_copy || !seen_copy->regular) fail("incomplete backup");
  }
  return std::move(manifest.files);
}

void restore_data_backup(const fs::path& local, std::string_view version, const fs::path& backup) {
  const std::vector<std::string> files = verify_data_backup(local, version, backup);
  const fs::path data = local / "Data";
  ensure_folder(data);
  ensure_folder(data / "Profiles");
  ensure_folder(data / "Sync");

  // Worked out before the first copy, so a folder that cannot be listed stops the restore while
  // the user's files are still as they were.
  const std::set<std::string> candidates = removal_candidates(data, files);
  for (const std::string& entry : files) copy_file_verified(backup / "Data" / entry, data / entry);
  for (const std::string& candidate : candidates) remove_file_if_present(data / candidate);
}

void check_data_restorable(const fs::path& local, std::string_view version, const fs::path& backup) {
  const std::vector<std::string> files = verify_data_backup(local, version, backup);
  const fs::path data = local / "Data";
  if (!probe_path(data)) return;  // the restore makes it afresh
  // The result is dropped because the probe is made for its exception on a link; a missing folder
  // or file is no obstacle to the restore.
  probe_path(data / "Profiles");
  probe_path(data / "Sync");
  for (const std::string& entry : files) probe_path(data / entry);
  for (const std::string& candidate : removal_candidates(data, files)) probe_path(data / candidate);
}

}  // namespace torvel::engine
