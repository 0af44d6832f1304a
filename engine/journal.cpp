#include "engine/journal.h"

#include <exception>

#include "bootstrap/seed.h"
#include "common/encoding.h"
#include "common/hash.h"
#include "common/json.h"
#include "engine/backups.h"
#include "engine/files.h"
#include "engine/shortcuts.h"
#include "engine/shutdown.h"
#include "installation/paths.h"
#include "engine/versions.h"
#include "installation/probe.h"
#include "installation/roots.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "platform/system.h"

namespace torvel::engine {

using installation::probe_entry;
using installation::probe_path;

namespace {

constexpr std::string_view kRepairPrefix = ".repair-";
constexpr std::size_t kSealBytes = 64;

const json::RecordSpec kJournalSpec{
    "PendingActivation",
    {"root", "previous", "candidate", "backup", "repair", "had_target", "components"},
    json::UnknownKeys::Refuse,
    {"components"},
};

[[noreturn]] void invalid_record() { fail("invalid pending activation"); }
[[noreturn]] void journal_mismatch() { fail("activation journal mismatch"); }

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_backup_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '.' || name.back() == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool is_repair_name(std::string_view name) {
  if (name.size() != kRepairPrefix.size() + 32 || !name.starts_with(kRepairPrefix)) return false;
  for (char c : name.substr(kRepairPrefix.size()))
    if (!is_hex_digit(c)) return false;
  return true;
}

fs::path journal_path(const fs::path& local) { return local / "Updates" / kJournalFile; }

// Every outcome ignored, as the rollback inside an activation does: the versions are already back.
void reregister(const installation::InstallContext* context, const std::string& version) noexcept {
  if (!context) return;
  try {
    register_shortcuts(*context, version);
  } catch (...) {
  }
}

// Whether the candidate's folder got into the programs root or was parked, so that it may have
// run and changed the user's data. For a repair of the same version the folder in the root is
// the candidate's only once the replaced one went aside; without its repair folder nothing tells.
bool candidate_placed(const PendingActivation& record, const fs::path& target, const fs::path& repair) {
  if (probe_path(repair / "unconfirmed")) return true;
  if (!record.had_target) return probe_path(target);
  if (!probe_path(repair)) return true;
  return probe_path(repair / "previous") && probe_path(target);
}

}  // namespace

std::string write_pending_activation(const PendingActivation& record) {
  json::OrderedObjectWriter out;
  out.add("root", record.root)
      .add("previous", record.previous)
      .add("candidate", record.candidate)
      .add("backup", record.backup)
      .add("repair", record.repair)
      .add("had_target", record.had_target)
      .add("components", record.components ? json::Value(*record.components) : json::Value(nullptr));
  return out.finish();
}

PendingActivation read_pending_activation(std::string_view text) {
  json::Value value = json::parse_strict(text);
  json::RecordReader reader(value, kJournalSpec);
  PendingActivation record;
  record.root = reader.string("root");
  record.previous = reader.string("previous");
  record.candidate = reader.string("candidate");
  record.backup = reader.string("backup");
  record.repair = reader.string("repair");
  record.had_target = reader.boolean("had_target");
  record.components = reader.optional_string("components");
  return record;
}

std::string folder_name_utf8(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) fail("activation folder");
  return name;
}

void validate_pending_activation(const PendingActivation& record, const fs::path& root) {
  const fs::path canonical_root = platform::canonical_path(root);
  if (!installation::paths_equal(canonical_root, fs::path(record.root))) invalid_record();
  if (!is_version_name(record.previous) || !is_version_name(record.candidate)) invalid_record();
  if (!is_backup_name(record.backup) || !is_repair_name(record.repair)) invalid_record();
}

void begin_activation(const installation::InstallContext& context, std::string_view previous, const fs::path& backup,
                      const fs::path& repair, const std::optional<fs::path>& component_source, bool had_target) {
  const fs::path seal = context.root / kSealFile;
  if (probe_path(seal)) fail("activation already pending");
  verify_data_backup(context.local, bootstrap::SETUP_VERSION, backup);
  const fs::path parent = backup.parent_path();
  if (parent.empty() || parent == backup || !installation::paths_equal(parent, backup_store(context.local)))
    fail("invalid activation backup");

  std::optional<std::string> components;
  if (component_source) {
    const fs::path snapshot = backup / kComponentSnapshotFile;
    copy_file_verified(*component_source, snapshot);
    components = sha256_file_hex(snapshot);
  }

  PendingActivation record;
  record.root = platform::canonical_path(context.root).string();
  record.previous = std::string(previous);
  record.candidate = std::string(bootstrap::SETUP_VERSION);
  record.backup = folder_name_utf8(backup);
  record.repair = folder_name_utf8(repair);
  record.had_target = had_target;
  record.components = std::move(components);
  validate_pending_activation(record, context.root);

  const fs::path journal = journal_path(context.local);
  write_file_checked(journal, write_pending_activation(record));
  // The seal is written last, from the journal as it lies on disk.
  write_file_checked(seal, sha256_file_hex(journal));
}

void park_candidate_version(const fs::path& root, std::string_view candidate, const fs::path& repair) {
  if (!is_version_name(candidate) || !installation::paths_equal(repair.parent_path(), root))
    fail("invalid rollback path");
  const fs::path target = root / candidate;
  auto entry = probe_entry(target);
  if (!entry) return;
  if (!entry->directory) fail("unexpected candidate directory");
  const fs::path canonical_target = platform::canonical_path(target);
  if (!installation::paths_equal(canonical_target.parent_path(), platform::canonical_path(root)))
    fail("unexpected candidate directory");
  check_tree_without_links(target);
  if (!probe_path(repair)) platform::create_directory(repair);
  platform::rename_no_replace(target, repair / "unconfirmed");
}

void clear_activation_journal(const fs::path& root, const fs::path& local) {
  remove_file_if_present(root / kSealFile);
  try {
    remove_file_if_present(journal_path(local));
  } catch (const Error&) {
    // Unsealed, the journal is ignored and overwritten by the next activation.
  }
}

void restore_display_version(const fs::path& root, std::string_view version) {
  using platform::RegistryKey;
  std::optional<RegistryKey> key;
  try {
    key = RegistryKey::open(platform::Hive::CurrentUser, platform::View::Bits64, std::string(UNINSTALL_KEY_PATH));
  } catch (const Error& e) {
    if (e.has(ErrorKind::NotFound)) return;
    throw;
  }
  std::string location;
  try {
    location = key->string_value("InstallLocation");
  } catch (const Error& e) {
    if (e.has(ErrorKind::NotFound)) return;
    throw;
  }
  if (installation::paths_equal(fs::path(location), platform::windows_path_text(root))) key->set_string("DisplayVersion", std::string(version));
}

namespace {

void recover(const fs::path& root, const fs::path& local, const installation::InstallContext* context) {
  const fs::path seal = root / kSealFile;
  if (!probe_path(seal)) return;
  wait_for_product_exit(root, local);

  const std::optional<std::string> seal_text = installation::read_at_most(seal, kSealBytes);
  if (!seal_text || seal_text->size() != kSealBytes) journal_mismatch();
  const fs::path journal = journal_path(local);
  if (!probe_path(journal)) journal_mismatch();
  // One read serves the size check, the digest and the parse.
  const std::optional<std::string> text = installation::read_at_most(journal, kMaxJournalBytes);
  if (!text || sha256_hex(*text) != *seal_text) journal_mismatch();
  const PendingActivation record = read_pending_activation(*text);
  validate_pending_activation(record, root);

  const fs::path backup = backup_store(local) / record.backup;
  verify_data_backup(local, record.candidate, backup);
  const fs::path snapshot = backup / kComponentSnapshotFile;
  if (record.components && (!probe_path(snapshot) || sha256_file_hex(snapshot) != *record.components))
    fail("invalid component snapshot");

  const fs::path repair = root / record.repair;
  const fs::path target = root / record.candidate;
  const bool candidate_may_have_run = candidate_placed(record, target, repair);
  if (record.had_target && probe_path(repair) && probe_path(repair / "previous")) {
    park_candidate_version(root, record.candidate, repair);
    platform::rename_no_replace(repair / "previous", target);
  }
  set_active_version(root, record.previous);
  if (!record.had_target && record.previous != record.candidate)
    park_candidate_version(root, record.candidate, repair);

  const fs::path receipt = local / "Updates" / "components" / "receipt.json";
  if (record.components)
    copy_file_verified(snapshot, receipt);
  else
    remove_file_if_present(receipt);
  // The old version stayed active all along when the candidate never got into place, and the
  // user may have worked under it since: their data is newer than the backup.
  if (candidate_may_have_run) restore_data_backup(local, record.candidate, backup);
  restore_display_version(root, record.previous);
  write_file_checked(local / "Updates" / kFailedVersionFile, record.candidate);

  // The registration while the seal still stands, so a kill during it is finished by the next
  // run instead of leaving the rejected version's launcher behind. The parked folders only after
  // the seal: every call while it stands is one at which a later edit of the user's data would be
  // restored over; a repair folder left by a kill is swept as abandoned once nothing is pending.
  reregister(context, record.previous);
  clear_activation_journal(root, local);
  try {
    remove_tree_checked(repair);
  } catch (const Error&) {
  }
}

}  // namespace

void recover_pending_activation(const fs::path& root, const fs::path& local) { recover(root, local, nullptr); }

void recover_pending_activation(const installation::InstallContext& context) {
  recover(context.root, context.local, &context);
}

Error incomplete_install_rollback(Error cause) {
  cause.context("incomplete install rollback", ErrorKind::IncompleteInstallRollback);
  return cause;
}

}  // namespace torvel::engine
