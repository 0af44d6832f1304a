#pragma once
// The activation journal: before an update over an installed version moves anything, the record
// of how to put the previous version back is written to `Updates\pending-activation.json` and
// sealed by its SHA-256 in `<root>\pending-activation.sha256`. An activation is pending exactly
// while the seal exists; the next update run finds it and completes the rollback from the record.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "installation/context.h"

namespace torvel::engine {

namespace fs = std::filesystem;

inline constexpr std::string_view kJournalFile = "pending-activation.json";
inline constexpr std::string_view kSealFile = "pending-activation.sha256";
inline constexpr std::string_view kComponentSnapshotFile = "activation-components.json";
inline constexpr std::string_view kFailedVersionFile = "automatic-failed-version.txt";
// The largest journal read back; one byte more is a mismatch.
inline constexpr std::size_t kMaxJournalBytes = 16383;

struct PendingActivation {
  std::string root;       // canonical programs root
  std::string previous;   // version active before the activation
  std::string candidate;  // version being activated
  std::string backup;     // folder name in Updates\data-backups
  std::string repair;     // ".repair-" + 32 hex digits, a folder in the root
  bool had_target = false;
  std::optional<std::string> components;  // SHA-256 of the component snapshot
};

// The journal text: the fields in their fixed order, compact, no line end.
std::string write_pending_activation(const PendingActivation& record);
// Object form (every key but `components` required, unknown or repeated keys refused) or array
// form of exactly seven values; the reader's own errors, naming "struct PendingActivation".
PendingActivation read_pending_activation(std::string_view text);

// The last component of a path as UTF-8 text; "activation folder" when there is none or it is
// not valid UTF-8.
std::string folder_name_utf8(const fs::path& path);

// "invalid pending activation" unless the record's root is `root` (canonicalised) and its names
// follow their rules.
void validate_pending_activation(const PendingActivation& record, const fs::path& root);

// Writes the journal and then its seal. "activation already pending" when a seal exists (it is
// never overwritten), "invalid activation backup" for a backup not directly in the store; the
// backup is verified for the setup version first. With component_source, the receipt is copied
// to the backup's snapshot and its digest recorded.
void begin_activation(const installation::InstallContext& context, std::string_view previous, const fs::path& backup,
                      const fs::path& repair, const std::optional<fs::path>& component_source, bool had_target);

// Moves `<root>\<candidate>` into `<repair>\unconfirmed`; nothing to do when it is absent.
// "invalid rollback path", "unexpected candidate directory".
void park_candidate_version(const fs::path& root, std::string_view candidate, const fs::path& repair);

// The seal first (its failure is returned, the journal left alone), then the journal (a failure
// there ignored): once the seal is gone no recovery starts.
void clear_activation_journal(const fs::path& root, const fs::path& local);

// Sets DisplayVersion of the current user's uninstall entry when its InstallLocation is `root`.
// No entry, or no InstallLocation: nothing done.
void restore_display_version(const fs::path& root, std::string_view version);

// Completes the rollback of an activation the process did not finish. No seal: nothing happens.
// Any failure is returned and leaves journal and seal for the next run; every step that changes
// something is safe to repeat. This form restores no registration (the uninstall, which removes
// it anyway, uses it).
void recover_pending_activation(const fs::path& root, const fs::path& local);
// The same for the update runs, which also register the previous version again (launcher,
// uninstaller, uninstall entry, shortcut), every outcome ignored, as a rollback inside the
// activation does: the rejected version's launcher and uninstaller do not stay in the root.
void recover_pending_activation(const installation::InstallContext& context);

// The update runs put this over a failed recovery (and the commit over a failed rollback).
Error incomplete_install_rollback(Error cause);


}  // namespace torvel::engine
