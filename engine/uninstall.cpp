/*
 * Takes the product off a user's profile under the component lock, in an order that lets a stopped
 * run be repeated. run_uninstall resolves the root, takes the lock and makes its plan and link
 * checks before it stops the product; only then do shortcuts, autostart, version folders, update
 * state, root files and registry entry go, with the markers of a relocated root last. Steps report
 * failure by throwing, and uninstall_product turns that into false and an error record. Some steps
 * are also called by updates: prune_block_store and finish_abandoned_removal.
 */
#include "engine/uninstall.h"

#include <optional>
#include <system_error>

#include "common/encoding.h"
#include "common/error.h"
#include "common/json.h"
#include "common/pattern.h"
#include "common/tempfile.h"
#include "engine/component_lock.h"
#include "engine/files.h"
#include "engine/journal.h"
#include "engine/leftovers.h"
#include "engine/shutdown.h"
#include "engine/shortcuts.h"
#include "engine/versions.h"
#include "installation/paths.h"
#include "installation/probe.h"
#include "installation/roots.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"

namespace torvel::engine {

using installation::probe_entry;
using installation::probe_path;
using platform::Hive;
using platform::RegistryKey;
using platform::View;

// Paths come in and targets go out as JSON arrays in the same order, which lets
// remove_product_shortcuts pair them by index. @() and -InputObject keep a single link as a
// one-element array, and the UTF-8 output encoding keeps non-ASCII paths intact. With 'Stop' an
// error ends the script instead of leaving a gap in the list.
const char* const LINK_TARGETS_SCRIPT =
    "\n $ErrorActionPreference='Stop'"
    "\n [Console]::OutputEncoding=[Text.UTF8Encoding]::new($false)"
    "\n $shell=New-Object -ComObject WScript.Shell"
    "\n $paths=ConvertFrom-Json -InputObject $env:TORVEL_LINKS"
    "\n $result=@(foreach($path in $paths){[string]$shell.CreateShortcut($path).TargetPath})"
    "\n ConvertTo-Json -InputObject $result -Compress";

namespace {

// The folders remove_update_state deletes below the components folder; a folder of another name
// there stays.
constexpr const char* kComponentFolders[] = {"host",    "client",    "tracks", "fonts",    "content", "desktop",
                                             "runtime", "bootstrap", "mcp",    "packages", "staging", "health"};

// Matches the 64 lower-case hex digits that name both a pack folder and the block files inside it.
const Pattern& pack_name_pattern() {
  static const Pattern pattern("^[a-f0-9]{64}$");
  return pattern;
}

// Entry names are matched as text after a lossy conversion, whole.
std::string entry_text(const fs::path& entry) { return utf8_lenient(entry.filename().string()); }

bool matches(const fs::path& entry, const Pattern& pattern) { return pattern.matches_whole(entry_text(entry)); }

// Folds ASCII letters only: "Current" equals "CURRENT", but "É" and "é" stay different.
bool iequals(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// Following links, as the steps that ask "is it a file/folder" do.
bool is_file(const fs::path& path) {
  // With the error_code overload a missing or unreadable path counts as false instead of throwing.
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}
bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The handles of delete_installation_files' first pass: every present file opened, none removed.
std::vector<platform::File> open_installation_files(const std::vector<fs::path>& paths) {
  // If a later file fails to open or is read-only, the exception destroys this vector and closes
  // the handles already taken, with nothing removed yet.
  std::vector<platform::File> held;
  for (const auto& path : paths) {
    auto entry = probe_entry(path);
    if (!entry) continue;
    // Delete access with full sharing: the open itself refuses nothing a rename or delete would not.
    platform::File file = platform::File::open(path, platform::OpenMode::Read);
    if (platform::stat_no_follow(path).read_only) fail("read-only installation file");
    held.push_back(std::move(file));
  }
  return held;
}

void remove_files_in_order(const std::vector<fs::path>& paths) {
  for (const auto& path : paths) remove_file_if_present(path);
}

}  // namespace

void prune_block_store(const fs::path& local, const std::vector<std::string>& keep) {
  const Pattern& pattern = pack_name_pattern();
  fs::path store = local / kUpdatesFolder / "blocks";
  // No store means nothing to prune, so a first run passes through here without an error.
  if (!probe_path(store)) return;
  for (const auto& pack : list_folder(store)) {
    std::string name = pack.filename().string();
    // The keep list is compared exactly, and an empty list keeps no pack: remove_update_state and
    // a finished update both clear the store that way.
    bool kept = false;
    for (const auto& k : keep) kept = kept || k == name;
    if (kept || !matches(pack, pattern)) continue;
    // The name alone is not enough: a plain file named like a pack is left alone.
    auto entry = probe_entry(pack);
    if (!entry || !entry->directory) continue;
    for (const auto& item : list_folder(pack)) {
      auto info = platform::stat_no_follow(item);
      // Subfolders and links inside a pack are passed over, so they also keep the pack folder from
      // being removed below.
      if (!info.regular || info.reparse_point) continue;
      if (matches(item, pattern) || item.filename() == "archive.zip") remove_file_if_present(item);
    }
    remove_dir_if_empty(pack);
  }
}

void delete_installation_files(const std::vector<fs::path>& paths) {
  // The handles live until the function returns, so removal starts only after the last open
  // succeeded and runs with the files still held.
  std::vector<platform::File> held = open_installation_files(paths);
  remove_files_in_order(paths);
}

bool is_product_executable_path(const fs::path& path, const fs::path& root, const fs::path& default_root) {
  if (!iequals(path.filename().string(), kProductExe)) return false;
  fs::path folder = path.parent_path();
  std::string text = folder.string();
  if (iequals(text, default_root.string()) || iequals(text, root.string())) return true;
  // With the root D:\Torvel, D:\Torvel\0.7.4\QEL Torvel.exe passes: the folder name is a version
  // and its parent is the root. A version folder below a different default root does not pass,
  // since the parent is compared with the installation root only.
  std::string name = folder.filename().string();
  if (!is_version_name(name) && !iequals(name, kCurrentName)) return false;
  return iequals(folder.parent_path().string(), root.string());
}

// Only reads and checks. run_uninstall calls it before the product is stopped, so a refusal here
// leaves the installation as it was.
std::vector<fs::path> plan_root_cleanup(const fs::path& root) {
  // Matches `.stage-` or `.repair-` followed by 32 hex digits.
  static const Pattern stage_pattern("^\\.(stage|repair)-[a-f0-9]{32}$");
  std::vector<fs::path> plan;
  if (!probe_path(root)) return plan;
  for (const auto& entry : list_folder(root)) {
    std::string name = entry_text(entry);
    if (!is_version_name(name) && !stage_pattern.matches_whole(name)) continue;
    // is_folder follows links, so an entry that links to a folder is not skipped here but goes on
    // to the link check.
    if (!is_folder(entry)) continue;
    check_tree_without_links(entry);
    plan.push_back(entry);
  }

  fs::path current = root / kCurrentName;
  // Looks at `Current` itself, not at what it points to; the cases below depend on that
  // difference.
  platform::EntryInfo info = platform::stat_no_follow(current);
  if (!info.exists) return plan;
  if (!info.reparse_point) {
    // A real folder with content is not something the product's junction would leave, so the run
    // stops rather than delete it.
    if (info.directory && !list_folder(current).empty()) fail("occupied Current");
    return plan;
  }
  std::optional<fs::path> resolved;
  // Resolving follows the junction. NotFound means its target is gone, which the second half of
  // the function judges; another error ends the run.
  try {
    resolved = platform::canonical_path(current);
  } catch (const Error& e) {
    if (!e.has(ErrorKind::NotFound)) throw;
  }
  if (resolved) {
    // Only version folders from the plan count as a target; a junction to a stage or repair folder
    // is refused. Both sides are made canonical, so different spellings of one folder still match.
    for (const auto& folder : plan)
      if (is_version_name(entry_text(folder)) && installation::paths_equal(platform::canonical_path(folder), *resolved))
        return plan;
    fail("unexpected junction");
  }
  // Dangling: judged by the target it stores.
  if (info.reparse_tag != platform::kReparseTagMountPoint && info.reparse_tag != platform::kReparseTagSymlink)
    fail("Unsupported reparse point type");
  std::string stored = platform::read_junction(current).string();
  if (stored.starts_with("\\??\\")) stored.replace(0, 4, "\\\\?\\");
  fs::path target(stored);
  std::string last = target.filename().string();
  // The target no longer exists, so its name is the only evidence left: it must end in a version,
  // as 0.7.4 does in the example above.
  if (!is_valid_utf8(last) || !is_version_name(last)) fail("unexpected dangling junction");
  fs::path parent = target.parent_path();
  // A drive root is its own parent, which would make the comparison with the root meaningless.
  if (parent.empty() || parent == target) fail("missing junction parent");
  std::optional<fs::path> parent_canonical;
  // Unlike the target, the parent must still exist, because it has to resolve to the installation
  // root.
  try {
    parent_canonical = platform::canonical_path(parent);
  } catch (const Error&) {
    fail("unexpected dangling junction");
  }
  if (!installation::paths_equal(*parent_canonical, platform::canonical_path(root))) fail("unexpected dangling junction");
  return plan;
}

void remove_product_shortcuts(const fs::path& root, const fs::path& default_root, const fs::path& roaming) {
  platform::SpawnOptions command;
  try {
    command = installation::powershell_command();
  } catch (const Error&) {
    fail("system directory");
  }

  std::vector<fs::path> candidates;
  candidates.push_back(roaming / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "QEL Torvel.lnk");
  fs::path programs_link = start_menu_link_path();
  // The known-folder path often names the same link as the first candidate; adding it twice would
  // ask for its target twice.
  if (!iequals(programs_link.string(), candidates.front().string())) candidates.push_back(programs_link);
  fs::path pins = roaming / "Microsoft" / "Internet Explorer" / "Quick Launch" / "User Pinned" / "TaskBar";
  if (probe_path(pins)) {
    for (const auto& entry : list_folder(pins))
      if (iequals(entry.extension().string(), ".lnk")) candidates.push_back(entry);
  }
  // Drops links that are not there. When none remain, PowerShell is not started at all.
  std::erase_if(candidates, [](const fs::path& p) { return !is_file(p); });
  if (candidates.empty()) return;

  json::Value list = json::Value::array();
  for (const auto& c : candidates) list.push_back(c.string());
  command.args.emplace_back(LINK_TARGETS_SCRIPT);
  // Passed through the environment, so quotes, spaces or `$` in a path are data and never script
  // text.
  command.env_changes["TORVEL_LINKS"] = json::write_compact(list);
  command.stdin_mode = platform::Stdio::Null;
  // The time limit applies to the whole script, not to each link.
  auto result = platform::run_captured(std::move(command), uninstall_timings_seam.get().link_script_limit);
  if (!result.status.success()) fail("cannot read shortcuts");

  std::vector<std::string> targets = json::as_strings(json::parse_strict(result.out));
  // Targets belong to candidates by index, so a differing count would delete the wrong link;
  // nothing has been removed at this point.
  if (targets.size() != candidates.size()) fail("missing shortcut");
  for (std::size_t i = 0; i < candidates.size(); ++i)
    if (is_product_executable_path(fs::path(targets[i]), root, default_root)) remove_file_if_present(candidates[i]);
}

void delete_autostart_value(RegistryKey& key) { key.delete_value(AUTOSTART_VALUE_NAME); }

void remove_autostart_entry(const fs::path& root, const fs::path& default_root) {
  std::optional<RegistryKey> run;
  try {
    // A Run key that cannot be opened is treated as having no autostart value.
    run = RegistryKey::open(Hive::CurrentUser, View::Bits64, RUN_KEY_PATH);
  } catch (const Error&) {
    return;
  }
  auto value = run->value(AUTOSTART_VALUE_NAME);
  if (!value) return;
  // A value that is not text cannot name the executable and is left in place.
  const auto* text = std::get_if<std::string>(&*value);
  if (!text) return;
  std::string command = *text;
  // Takes the path out of a quoted command: "C:\T\QEL Torvel.exe" --x gives C:\T\QEL Torvel.exe.
  // An unquoted command is compared whole, so one with arguments does not match and stays.
  if (command.starts_with('"')) {
    if (auto close = command.find('"', 1); close != std::string::npos) command = command.substr(1, close - 1);
  }
  if (!is_product_executable_path(fs::path(command), root, default_root)) return;
  // The twin goes first: the Run value is what finds both again, so a run stopped between the two
  // deletions leaves nothing that a second run cannot find.
  std::optional<RegistryKey> approved;
  try {
    approved = RegistryKey::open(Hive::CurrentUser, View::Bits64, STARTUP_APPROVED_RUN_KEY_PATH);
  } catch (const Error&) {
  }
  if (approved) {
    try {
      delete_autostart_value(*approved);
    } catch (const Error& e) {
      // The twin may be absent. Another error is thrown on while the Run value still exists, so a
      // later run comes back to both.
      if (!e.has(ErrorKind::NotFound)) throw;
    }
  }
  delete_autostart_value(*run);
}

void remove_update_state(const fs::path& local) {
  // Covers receipt.json, receipt.previous.json and names such as full-0.7.4-receipt.json.
  static const Pattern receipt_pattern("^(receipt(\\.previous)?|full-[0-9]+\\.[0-9]+\\.[0-9]+-receipt)\\.json$");
  // Covers QEL-Torvel-0.7.4-Setup.exe and its temporary form, with 36 hex digits or dashes and
  // `.tmp` appended. Case is ignored here, unlike in the other patterns.
  static const Pattern setup_copy_pattern("^QEL-Torvel-[0-9]+\\.[0-9]+\\.[0-9]+-Setup\\.exe(\\.[a-f0-9-]{36}\\.tmp)?$",
                                          Pattern::Case::Insensitive);
  static const Pattern staging_pattern("^(auto-)?stage-[a-f0-9]{32}$");
  static const Pattern handover_pattern("^[a-f0-9]{32}$");
  fs::path updates = local / kUpdatesFolder;
  fs::path components = components_folder(local);
  // Runs before the probe of the components folder, so each name is tried whether or not that
  // folder exists.
  for (const char* name : kComponentFolders) remove_tree_checked(components / name);
  if (probe_path(components)) {
    for (const auto& entry : list_folder(components))
      if (matches(entry, receipt_pattern)) remove_file_if_present(entry);
  }
  if (probe_path(updates)) {
    for (const auto& entry : list_folder(updates)) {
      if (matches(entry, setup_copy_pattern)) {
        remove_file_if_present(entry);
      } else if (matches(entry, staging_pattern)) {
        if (is_folder(entry)) remove_tree_checked(entry);
      } else if (matches(entry, handover_pattern)) {
        auto info = probe_entry(entry);
        if (info && info->directory) {
          // Only the setup program is taken out of a hand-over folder. If something else lies in
          // it, the folder stays with that content.
          remove_file_if_present(entry / "QEL-Torvel-Setup.exe");
          remove_dir_if_empty(entry);
        }
      }
    }
  }
  // The empty keep list spares no pack. The `blocks` folder matches none of the patterns above, so
  // the loop has left it for this call.
  prune_block_store(local, {});
  remove_tree_checked(local / "ClientBundles");
}

void remove_root_files(const fs::path& root, const fs::path& default_root) {
  if (installation::paths_equal(root, default_root)) {
    delete_installation_files({root / "Uninstall.exe"});
    return;
  }
  // The drive marker and the id are what find a relocated root again and what make it resolve, so
  // they are opened with the others (a read-only one stops the run before anything goes) but
  // removed only at the end (remove_relocated_root).
  std::vector<platform::File> held =
      open_installation_files({default_root / kProductExe, default_root / installation::INSTALL_DRIVE_FILE,
                               root / installation::INSTALL_ID_FILE, root / "Uninstall.exe"});
  // Two of the four opened files go now; the drive marker and the id were opened only to find out
  // early whether they can be removed.
  remove_files_in_order({default_root / kProductExe, root / "Uninstall.exe"});
}

void delete_uninstall_key() { RegistryKey::delete_key(Hive::CurrentUser, View::Bits64, UNINSTALL_KEY_PATH); }

void delete_uninstall_tree() { RegistryKey::delete_tree(Hive::CurrentUser, View::Bits64, UNINSTALL_KEY_PATH); }

namespace {

// What is left of a relocated root once its marker is renamed: the id, the drive root once empty
// (anything else in it stays), then the renamed marker, which points a rerun there until the end.
void remove_renamed_marker_and_root(const fs::path& root, const fs::path& default_root) {
  remove_file_if_present(root / installation::INSTALL_ID_FILE);
  remove_dir_if_empty(root);
  remove_file_if_present(default_root / installation::REMOVED_DRIVE_FILE);
}

}  // namespace

// An update calls this right after its mode checks and before recovery and relocation, so a new
// drive choice does not meet the old renamed marker.
void finish_abandoned_removal(const fs::path& default_root) {
  std::optional<fs::path> root = installation::removal_drive_root(default_root);
  if (root)
    remove_renamed_marker_and_root(*root, default_root);
  else
    remove_file_if_present(default_root / installation::REMOVED_DRIVE_FILE);
}

namespace {

// Removes `Current` itself: a junction is never followed, an empty folder is removed as such.
void remove_current(const fs::path& root) {
  fs::path current = root / kCurrentName;
  platform::EntryInfo info = platform::stat_no_follow(current);
  if (!info.exists) return;
  // NotFound is accepted because `Current` may disappear between the look above and the removal.
  try {
    if (info.reparse_point)
      platform::remove_junction(current);
    else
      platform::remove_directory(current);
  } catch (const Error& e) {
    if (!e.has(ErrorKind::NotFound)) throw;
  }
}

// Deletes the uninstall key when it names this root.
void remove_uninstall_entry(const fs::path& root) {
  std::optional<RegistryKey> key;
  try {
    key = RegistryKey::open(Hive::CurrentUser, View::Bits64, UNINSTALL_KEY_PATH);
  } catch (const Error&) {
    return;
  }
  auto location = key->value("InstallLocation");
  const auto* text = location ? std::get_if<std::string>(&*location) : nullptr;
  // An entry whose location is missing, is not text or names another root belongs to some other
  // installation and stays.
  if (!text || !iequals(*text, platform::windows_path_text(root))) return;  // written as Windows text
  // The whole tree goes, so subkeys do not stop the removal as they would with
  // delete_uninstall_key.
  delete_uninstall_tree();
}

// The marker pairs with the id until the marker is renamed aside in one step; from then on the
// setup program sees the default root, and a rerun finds the drive through the renamed marker. So
// a stop anywhere leaves a profile that resolves and an uninstall that can finish.
void remove_relocated_root(const fs::path& root, const fs::path& default_root) {
  const fs::path marker = default_root / installation::INSTALL_DRIVE_FILE;
  // The marker is absent when an earlier run already renamed it; the remaining steps then simply
  // continue from there.
  if (probe_path(marker)) platform::rename_replace(marker, default_root / installation::REMOVED_DRIVE_FILE);
  remove_renamed_marker_and_root(root, default_root);
  remove_dir_if_empty(default_root);
}

// The lock is filled in through the caller's variable, so it outlives an exception thrown here and
// is released by uninstall_product.
void run_uninstall(platform::File& lock) {
  fs::path local_app_data = installation::known_folder_path(platform::KnownFolder::LocalAppData);
  fs::path roaming = installation::known_folder_path(platform::KnownFolder::RoamingAppData);
  fs::path local = local_app_data / "QEL Torvel";
  fs::path default_root = local_app_data / "Programs" / "QEL Torvel";

  // The results of these probes are unused; they matter only through the errors they throw, before
  // anything is resolved or locked.
  probe_path(local_app_data);
  fs::path programs = default_root.parent_path();
  if (programs.empty() || programs == default_root) fail("missing programs");
  probe_path(programs);
  probe_path(default_root);
  fs::path root = installation::resolve_install_root_for_removal(default_root);
  // Decided once, while the markers are still in place, since later steps rename and remove what
  // the root is resolved from.
  bool relocated = !installation::paths_equal(root, default_root);

  lock = acquire_component_lock(local);
  std::vector<fs::path> plan = plan_root_cleanup(root);
  fs::path host = host_component_folder(local);
  // The last check before anything changes: a link found in the host folder ends the run with the
  // product still running.
  if (probe_path(host)) check_tree_without_links(host);

  // Comes before the deletions because a running product holds its own files open.
  shut_down_product(root, local);
  remove_product_shortcuts(root, default_root, roaming);
  remove_autostart_entry(root, default_root);
  // Goes before the version folders, so a stop in between does not leave a junction whose target
  // is gone.
  remove_current(root);
  for (const auto& folder : plan) remove_tree_checked(folder);
  remove_file_if_present(root / kProductExe);
  remove_file_if_present(root / kActiveVersionFile);
  clear_activation_journal(root, local);
  // Before the update state goes: the stage folders there also name the run folders to go. A
  // failure here ends the run, since such a file would keep the root.
  remove_abandoned_run_leftovers(root, default_root, local);
  remove_update_state(local);
  remove_root_files(root, default_root);
  // Runs late, so a failure in an earlier step leaves the product listed in Windows.
  remove_uninstall_entry(root);
  if (relocated)
    remove_relocated_root(root, default_root);
  else
    remove_dir_if_empty(root);
}

// Best effort: every failure here is ignored.
void write_uninstall_error_record(const std::string& text) {
  try {
    fs::path local = installation::known_folder_path(platform::KnownFolder::LocalAppData) / "QEL Torvel";
    // Without the local data folder no record is written; creating it would bring back a folder of
    // the removed product.
    if (!probe_path(local)) return;
    fs::path logs = local / "Logs";
    if (!probe_path(logs)) platform::create_directory(logs);
    TempFile temp(logs, ".tmp");
    {
      // The inner scope closes the file before the rename, so the record appears under its final
      // name complete or not at all.
      platform::File out = platform::File::open(temp.path(), platform::OpenMode::ReadWrite);
      out.write_all(text.data(), text.size());
    }
    platform::rename_replace(temp.path(), logs / UNINSTALL_ERROR_FILE);
    temp.release();
  } catch (const std::exception&) {
  }
}

}  // namespace

bool uninstall_product() {
  std::optional<std::string> failure;
  {
    platform::File lock;  // released when this scope ends, before the record is written
    try {
      run_uninstall(lock);
    } catch (const Error& e) {
      // render() gives the chain of contexts, where what() below gives a plain exception's single
      // text, so Error has to be caught first.
      failure = e.render();
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (!failure) return true;
  write_uninstall_error_record(*failure);
  return false;
}

}  // namespace torvel::engine
