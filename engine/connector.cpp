#include "engine/connector.h"

#include <array>
#include <charconv>
#include <set>
#include <system_error>

#include "common/encoding.h"
#include "common/error.h"
#include "common/hash.h"
#include "common/tempfile.h"
#include "engine/files.h"
#include "engine/legacy.h"
#include "engine/versions.h"
#include "installation/probe.h"
#include "installation/roots.h"
#include "platform/fs.h"
#include "platform/system.h"

namespace torvel::engine {

namespace {

using installation::probe_entry;
using installation::probe_path;

// The paths of the thirteen changes, in order: a journal line must name the one at its index.
constexpr std::array<std::string_view, 13> CHANGE_PATHS = {
    "QEL.Torvel.Connector.dll",
    "PluginsData/QEL.Torvel.Connector/version.txt",
    "PluginsData/QEL.Torvel.Connector/binding.txt",
    "PluginsData/PluginsActivation.json",
    "QEL.Torvel.dll",
    "QEL.Core.dll",
    "QEL.Torvel.Host",
    "QEL.Torvel.OverlayHost",
    "Web/QELTorvelManager",
    "Web/QELTorvelDashboard",
    "Web/QELTorvelTrackMap",
    "QEL.Torvel.Setup.exe",
    INTEGRATION_VERSION_FILE,
};
constexpr std::string_view ACTIVATION_LIST_PATH = "PluginsData/PluginsActivation.json";

// Journal lines besides the changes: the end of a transaction that finished, the end of one
// undone, and "undo\t<index>" before a change is put back.
constexpr std::string_view COMMITTED_LINE = "committed";
constexpr std::string_view ROLLED_BACK_LINE = "rolled back";
constexpr std::string_view UNDO_PREFIX = "undo\t";

std::string_view drop_boms(std::string_view text) {
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

// The path's segments; `separators` are those that split it, empty segments do not count.
std::vector<std::string> segments(std::string_view relative, std::string_view separators = "/") {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find_first_of(separators, start);
    if (end == std::string_view::npos) end = relative.size();
    if (end > start) out.emplace_back(relative.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The target of a change, every segment probed on the way ("unexpected link"); whether it exists.
std::pair<fs::path, bool> form_target(const fs::path& simhub, std::string_view relative) {
  fs::path target = simhub;
  // Overwritten for each segment, so the answer is that of the last one, the target itself;
  // missing parents do not stop the walk.
  bool exists = true;
  for (const auto& segment : segments(relative)) {
    target /= segment;
    exists = probe_path(target);
  }
  return {target, exists};
}

bool names_class(const json::Value& element, std::string_view class_name) {
  if (!element.is_object()) return false;
  auto it = element.find("ClassName");
  return it != element.end() && it->is_string() && it->get<std::string>() == class_name;
}

json::Value parse_plugin_list(const std::string& bytes) {
  std::string text = utf8_strict(bytes);
  json::Value list = json::parse_strict(drop_boms(text));
  if (!list.is_array()) fail("invalid type: expected a sequence");
  return list;
}

// The one edit a run makes to the list: legacy entries out, the connector's entry in.
json::Value edit_plugin_list(json::Value list) {
  list = remove_legacy_plugin_entries(std::move(list));
  if (!has_connector_entry(list))
    list.push_back({{"ClassName", std::string(CONNECTOR_PLUGIN_CLASS)},
                    {"IsEnabled", true},
                    {"ShowInMainMenu", true},
                    {"ShowInMainMenuPosition", 0}});
  return list;
}

// That edit taken out of the current list, everything else in it kept: the connector's entry goes
// when the old list had none, and the old list's legacy entries return to their places unless
// the current list names the legacy plugin again.
json::Value undo_plugin_list_edit(const json::Value& current, const json::Value& old) {
  const bool had_connector = has_connector_entry(old);
  json::Value out = json::Value::array();
  bool has_legacy = false;
  for (const auto& element : current) {
    if (!had_connector && names_class(element, CONNECTOR_PLUGIN_CLASS)) continue;
    has_legacy = has_legacy || names_class(element, LEGACY_PLUGIN_CLASS);
    out.push_back(element);
  }
  if (has_legacy) return out;
  for (std::size_t i = 0; i < old.size(); ++i)
    if (names_class(old[i], LEGACY_PLUGIN_CLASS)) out.insert(out.begin() + std::min(i, out.size()), old[i]);
  return out;
}

std::optional<json::Value> read_plugin_list(const fs::path& file) {
  try {
    return parse_plugin_list(read_file_bytes(file));
  } catch (const Error&) {
    return std::nullopt;
  }
}

struct RollbackEntry {
  std::size_t index = 0;
  fs::path simhub;
  std::string relative;  // the change's path, from which the target is formed
  fs::path target;
  std::optional<fs::path> aside;
  bool activation_list = false;
};

// SimHub may have written its list since the transaction did: then only the transaction's own
// edit is taken out of it. False when the old list is to return whole: the list is still the one
// written, or either list is absent or unreadable.
bool restore_activation_list(const RollbackEntry& entry) {
  if (!probe_path(entry.target)) return false;
  auto current = read_plugin_list(entry.target);
  if (!current) return false;
  json::Value old = json::Value::array();
  if (entry.aside) {
    auto kept = read_plugin_list(*entry.aside);
    if (!kept) return false;
    old = std::move(*kept);
  }
  if (*current == edit_plugin_list(old)) return false;
  json::Value undone = undo_plugin_list_edit(*current, old);
  if (undone != *current) write_file_checked(entry.target, json::write_compact(undone));
  if (entry.aside) remove_file_if_present(*entry.aside);
  return true;
}

// Puts the old entry back: what the change left at the target goes, the kept copy returns. The
// way to both is probed again first: a link put there since it was last probed stops the undo
// instead of being followed out of the SimHub folder.
void restore(const RollbackEntry& entry) {
  form_target(entry.simhub, entry.relative);
  if (entry.aside) {
    probe_path(entry.aside->parent_path());
    probe_path(*entry.aside);
  }
  if (entry.activation_list && restore_activation_list(entry)) return;
  remove_file_if_present(entry.target);
  if (entry.aside) platform::rename_no_replace(*entry.aside, entry.target);
}

// Keeps the old entry aside: a file that gets new content stays where it is (a hard link, or a
// verified copy where linking fails), so a kill before the atomic write leaves it untouched;
// anything else is moved.
void keep_aside(const fs::path& target, const fs::path& aside, bool has_content) {
  auto entry = platform::stat_no_follow(target);
  if (has_content && entry.regular) {
    try {
      platform::create_hard_link(target, aside);
    } catch (const Error&) {
      copy_file_verified(target, aside);
    }
    // The kept name is flushed before the caller overwrites the target, so the old content can
    // still be found after a sudden stop.
    platform::flush_folder(aside.parent_path());
    return;
  }
  platform::rename_no_replace(target, aside);
}

void write_line(platform::File& journal, std::string line) {
  line += '\n';
  journal.write_all(line.data(), line.size());
}

// What the recovery found in one transaction folder, checked whole before anything is touched.
struct FoundTransaction {
  fs::path folder;
  fs::path journal;
  std::string text;       // the journal's whole lines
  bool finished = false;  // committed, rolled back, or no journal: only cleared away
  struct Change {
    RollbackEntry entry;
    bool existed = false;
    bool marked = false;  // an "undo" line: putting it back has begun
  };
  std::vector<Change> changes;  // in journal order
};

[[noreturn]] void refuse_line(std::size_t line, const std::string& why) {
  fail("line " + std::to_string(line) + ": " + why);
}

bool leaves_folder(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.front() == '\\' || path.find(':') != std::string_view::npos)
    return true;
  for (const auto& segment : segments(path, "/\\"))
    if (segment == "..") return true;
  return false;
}

bool decimal(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<std::size_t> parse_index(std::string_view text) {
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (!decimal(text) || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// One change line "{path}\t{index}\t{existed}", the k-th of its journal: it must be this
// program's change k, compared segment by segment.
FoundTransaction::Change read_change_line(std::string_view line, std::size_t number, std::size_t k) {
  auto tab1 = line.find('\t');
  auto tab2 = tab1 == std::string_view::npos ? tab1 : line.find('\t', tab1 + 1);
  if (tab2 == std::string_view::npos) refuse_line(number, "damaged");
  std::string_view path = line.substr(0, tab1);
  std::string_view index = line.substr(tab1 + 1, tab2 - tab1 - 1);
  std::string_view existed = line.substr(tab2 + 1);
  if (!decimal(index) || (existed != "true" && existed != "false")) refuse_line(number, "damaged");
  if (leaves_folder(path)) refuse_line(number, "leaves the SimHub folder");
  if (parse_index(index) != k) refuse_line(number, "index " + std::string(index) + ", not " + std::to_string(k));
  if (k >= CHANGE_PATHS.size() || segments(path, "/\\") != segments(CHANGE_PATHS[k]))
    refuse_line(number, "not change " + std::to_string(k));
  FoundTransaction::Change change;
  change.entry.index = k;
  change.entry.relative = CHANGE_PATHS[k];
  change.entry.activation_list = CHANGE_PATHS[k] == ACTIVATION_LIST_PATH;
  change.existed = existed == "true";
  return change;
}

// Reads a transaction folder a run left and proves its journal this program's own: every line a
// change at its own index, every target and kept copy reached without a link, every kept copy
// there that must be. Any doubt refuses the folder whole.
std::optional<FoundTransaction> find_transaction(const fs::path& simhub, const fs::path& folder) {
  auto entry = probe_entry(folder);
  if (!entry) return std::nullopt;
  if (!entry->directory) fail("not a folder");
  FoundTransaction found{folder, folder / TRANSACTION_JOURNAL};
  if (!probe_path(found.journal)) {
    found.finished = true;  // a finished run removes its journal first
    return found;
  }
  const std::string text = installation::read_state_file(found.journal);
  std::set<std::size_t> marks;
  std::size_t number = 0;
  std::size_t start = 0;
  // A line cut short by a kill was never acted on: only whole lines count.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string_view line(text.data() + start, end - start);
    ++number;
    if (found.finished) refuse_line(number, "damaged");
    if (line == COMMITTED_LINE) {
      if (!marks.empty() || found.changes.size() != CHANGE_PATHS.size()) refuse_line(number, "damaged");
      found.finished = true;
    } else if (line == ROLLED_BACK_LINE) {
      found.finished = true;
    } else if (line.starts_with(UNDO_PREFIX)) {
      auto index = parse_index(line.substr(UNDO_PREFIX.size()));
      if (!index || *index >= found.changes.size() || !marks.insert(*index).second) refuse_line(number, "damaged");
      found.changes[*index].marked = true;
    } else {
      if (!marks.empty()) refuse_line(number, "damaged");
      found.changes.push_back(read_change_line(line, number, found.changes.size()));
    }
  }
  found.text = text.substr(0, start);
  if (found.finished) return found;
  for (std::size_t k = 0; k < found.changes.size(); ++k) {
    auto& change = found.changes[k];
    with_context("line " + std::to_string(k + 1), [&] {
      change.entry.simhub = simhub;
      change.entry.target = form_target(simhub, CHANGE_PATHS[k]).first;
      fs::path aside = folder / std::to_string(k);
      if (probe_path(aside)) {
        if (change.existed) change.entry.aside = aside;
      } else if (change.existed && !change.marked && k + 1 != found.changes.size()) {
        // Only the last change can have stopped before its old entry was kept aside, and only
        // one being put back can have returned it already.
        fail("copy aside missing");
      }
    });
  }
  return found;
}

void rewrite_journal(FoundTransaction& found, std::string_view line) {
  // The folder may have been swapped for a link since it was proven.
  if (!probe_path(found.folder)) throw os_error(static_cast<int>(std::errc::no_such_file_or_directory));
  found.text.append(line).push_back('\n');
  write_file_atomic(found.journal, found.text);
}

// Undoes an unfinished transaction from the last change to the first, each one marked in the
// journal before it is put back, so that a kill here leaves a journal the next run can still
// prove and finish; a finished one is only cleared away.
void recover_transaction(FoundTransaction& found) {
  if (!found.finished) {
    with_context("incomplete rollback, see " + platform::windows_path_text(found.journal), [&] {
      for (auto it = found.changes.rbegin(); it != found.changes.rend(); ++it) {
        if (!it->marked) rewrite_journal(found, std::string(UNDO_PREFIX) + std::to_string(it->entry.index));
        // No kept copy of an old entry: never made (the last change) or already put back.
        if (it->existed && !it->entry.aside) continue;
        restore(it->entry);
      }
      rewrite_journal(found, ROLLED_BACK_LINE);
    });
  }
  try {
    remove_tree_checked(found.folder);
  } catch (const Error&) {
  }  // its journal says it is done: the next run tries again
}

}  // namespace

std::string read_connector_binding(const fs::path& base) {
  std::string text = utf8_strict(installation::read_state_file(base / "QEL Torvel" / "Data" / "connector-binding.txt"));
  std::string_view binding = trim_white_space(drop_boms(text));
  if (!is_sha256_hex(binding)) fail("invalid binding");
  return std::string(binding);
}

void check_integration_version(const fs::path& simhub) {
  fs::path file = simhub / INTEGRATION_VERSION_FILE;
  if (!probe_path(file)) return;
  std::string text = utf8_strict(installation::read_state_file(file));
  Version installed;
  try {
    installed = parse_version(trim_white_space(drop_boms(text)));
  } catch (const Error&) {
    fail("invalid version");
  }
  if (installed > parse_version(SETUP_VERSION_TEXT)) fail("newer SimHub integration");
}

json::Value remove_legacy_plugin_entries(json::Value list) {
  json::Value out = json::Value::array();
  for (auto& element : list)
    if (!names_class(element, LEGACY_PLUGIN_CLASS)) out.push_back(std::move(element));
  return out;
}

bool has_connector_entry(const json::Value& list) {
  for (const auto& element : list)
    if (names_class(element, CONNECTOR_PLUGIN_CLASS)) return true;
  return false;
}

std::string update_plugins_activation(const fs::path& simhub) {
  probe_path(simhub / "PluginsData");
  fs::path file = simhub / ACTIVATION_LIST_PATH;
  json::Value list = json::Value::array();
  if (probe_path(file)) list = parse_plugin_list(read_file_bytes(file));
  return json::write_compact(edit_plugin_list(std::move(list)));
}

std::vector<PluginFileChange> connector_changes(const std::map<std::string, std::string>& seed_files,
                                                const std::string& binding, const std::string& activation_list,
                                                const std::string& own_program) {
  auto dll = seed_files.find("connector/QEL.Torvel.Connector.dll");
  if (dll == seed_files.end()) fail("connector");
  auto version = seed_files.find("connector/version.txt");
  if (version == seed_files.end()) fail("connector version");
  const std::optional<std::string> contents[CHANGE_PATHS.size()] = {
      dll->second,  version->second, binding + "\r\n", activation_list, std::nullopt,
      std::nullopt, std::nullopt,    std::nullopt,      std::nullopt,    std::nullopt,
      std::nullopt, own_program,     std::string(SETUP_VERSION_TEXT),
  };
  std::vector<PluginFileChange> out;
  for (std::size_t i = 0; i < CHANGE_PATHS.size(); ++i) out.push_back({std::string(CHANGE_PATHS[i]), contents[i]});
  return out;
}

void apply_plugin_file_changes(const fs::path& simhub, const std::vector<PluginFileChange>& changes) {
  TempDir transaction(simhub, TRANSACTION_PREFIX);
  const fs::path journal_path = transaction.path() / TRANSACTION_JOURNAL;
  platform::File journal = platform::File::open(journal_path, platform::OpenMode::CreateNew);

  const auto hooks = plugin_change_hook_seam.get();
  std::vector<RollbackEntry> done;
  std::optional<Error> failure;
  for (std::size_t i = 0; i < changes.size() && !failure; ++i) {
    const auto& change = changes[i];
    try {
      auto [target, exists] = form_target(simhub, change.path);
      write_line(journal, change.path + "\t" + std::to_string(i) + "\t" + (exists ? "true" : "false"));
      RollbackEntry entry{i, simhub, change.path, target, std::nullopt, change.path == ACTIVATION_LIST_PATH};
      if (exists) {
        fs::path aside = transaction.path() / std::to_string(i);
        keep_aside(target, aside, change.content.has_value());
        entry.aside = aside;
      }
      done.push_back(entry);
      if (hooks.before_write) hooks.before_write(i, journal_path);
      if (change.content) write_file_checked(target, *change.content);
    } catch (const Error& e) {
      failure = e;
    }
  }
  if (!failure) {
    // Recorded before the clean-up: a run that finds this journal again only clears it away,
    // whatever of the folder it could not remove.
    try {
      write_line(journal, std::string(COMMITTED_LINE));
    } catch (const Error& e) {
      failure = e;
    }
  }
  if (!failure) {
    journal.close();
    if (hooks.after_commit) hooks.after_commit(journal_path);
    try {
      remove_file_if_present(journal_path);
      remove_tree_checked(transaction.path());
    } catch (const Error&) {
    }  // what is left goes with the guard
    return;
  }

  transaction.keep();
  std::optional<Error> rollback_failure;
  for (auto it = done.rbegin(); it != done.rend(); ++it) {
    try {
      // Marked first, so that a kill here leaves a journal the next run can still prove.
      write_line(journal, std::string(UNDO_PREFIX) + std::to_string(it->index));
      restore(*it);
    } catch (const Error& e) {
      if (!rollback_failure) rollback_failure = e;
    }
  }
  if (rollback_failure) {
    journal.close();
    rollback_failure->context("incomplete rollback, see " + platform::windows_path_text(journal_path));
    throw std::move(failure->context(rollback_failure->render()));
  }
  try {
    write_line(journal, std::string(ROLLED_BACK_LINE));
  } catch (const Error&) {
  }  // only a journal left behind needs it
  journal.close();
  try {
    remove_file_if_present(journal_path);
    remove_dir_if_empty(transaction.path());
    if (probe_path(transaction.path())) fail("transaction folder not empty: " + platform::windows_path_text(transaction.path()));
  } catch (const Error& e) {
    throw std::move(failure->context(e.render()));
  }
  throw std::move(*failure);
}

void recover_plugin_transactions(const fs::path& simhub) {
  std::vector<fs::path> folders;
  std::error_code ec;
  for (fs::directory_iterator it(simhub, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(TRANSACTION_PREFIX)) folders.push_back(it->path());
  if (ec) fail_os("list " + platform::windows_path_text(simhub), ec.value());
  // Every folder is proven before any is touched: one refused folder leaves all of them alone.
  std::vector<FoundTransaction> found;
  for (const auto& folder : folders) {
    auto transaction =
        with_context("refused to recover " + platform::windows_path_text(folder), [&] { return find_transaction(simhub, folder); });
    if (transaction) found.push_back(std::move(*transaction));
  }
  if (const auto hooks = plugin_change_hook_seam.get(); hooks.after_proof) hooks.after_proof();
  for (auto& transaction : found) recover_transaction(transaction);
}

}  // namespace torvel::engine
