#include "engine/connector.h"

#include <system_error>

#include "common/encoding.h"
#include "common/error.h"
#include "common/hash.h"
#include "common/tempfile.h"
#include "engine/files.h"
#include "engine/legacy.h"
#include "engine/versions.h"
#include "installation/probe.h"
#include "platform/fs.h"
#include "platform/system.h"

namespace torvel::engine {

namespace {

using installation::probe_path;

std::string_view drop_boms(std::string_view text) {
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

std::vector<std::string> segments(std::string_view relative) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    if (end > start) out.emplace_back(relative.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The target of a change, every segment probed on the way ("unexpected link"); whether it exists.
std::pair<fs::path, bool> form_target(const fs::path& simhub, std::string_view relative) {
  fs::path target = simhub;
  bool exists = true;
  for (const auto& segment : segments(relative)) {
    target /= segment;
    exists = probe_path(target);
  }
  return {target, exists};
}

struct RollbackEntry {
  fs::path target;
  std::optional<fs::path> aside;
};

// Puts the old entry back: what the change left at the target goes, the kept copy returns.
void restore(const RollbackEntry& entry) {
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
    platform::flush_folder(aside.parent_path());
    return;
  }
  platform::rename_no_replace(target, aside);
}

struct JournalLine {
  std::string path;
  std::string index;
  bool existed = false;
};

std::vector<JournalLine> read_journal(const fs::path& journal) {
  std::string text = read_file_bytes(journal);
  std::vector<JournalLine> lines;
  std::size_t start = 0;
  // A line cut short by a kill has not begun its change: only whole lines count.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string_view line(text.data() + start, end - start);
    auto tab1 = line.find('\t');
    auto tab2 = tab1 == std::string_view::npos ? tab1 : line.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos) fail("damaged journal: " + platform::windows_path_text(journal));
    JournalLine parsed{std::string(line.substr(0, tab1)), std::string(line.substr(tab1 + 1, tab2 - tab1 - 1)),
                       line.substr(tab2 + 1) == "true"};
    if (parsed.index.empty() || parsed.index.find_first_not_of("0123456789") != std::string::npos)
      fail("damaged journal: " + platform::windows_path_text(journal));
    lines.push_back(std::move(parsed));
  }
  return lines;
}

}  // namespace

std::string read_connector_binding(const fs::path& base) {
  std::string text = utf8_strict(read_file_bytes(base / "QEL Torvel" / "Data" / "connector-binding.txt"));
  std::string_view binding = trim_white_space(drop_boms(text));
  if (!is_sha256_hex(binding)) fail("invalid binding");
  return std::string(binding);
}

void check_integration_version(const fs::path& simhub) {
  fs::path file = simhub / INTEGRATION_VERSION_FILE;
  if (!probe_path(file)) return;
  std::string text = utf8_strict(read_file_bytes(file));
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
  for (auto& element : list) {
    auto it = element.is_object() ? element.find("ClassName") : element.end();
    if (element.is_object() && it != element.end() && it->is_string() && it->get<std::string>() == LEGACY_PLUGIN_CLASS)
      continue;
    out.push_back(std::move(element));
  }
  return out;
}

bool has_connector_entry(const json::Value& list) {
  for (const auto& element : list) {
    if (!element.is_object()) continue;
    auto it = element.find("ClassName");
    if (it != element.end() && it->is_string() && it->get<std::string>() == CONNECTOR_PLUGIN_CLASS) return true;
  }
  return false;
}

std::string update_plugins_activation(const fs::path& simhub) {
  probe_path(simhub / "PluginsData");
  fs::path file = simhub / "PluginsData" / "PluginsActivation.json";
  json::Value list = json::Value::array();
  if (probe_path(file)) {
    std::string text = utf8_strict(read_file_bytes(file));
    list = json::parse_strict(drop_boms(text));
    if (!list.is_array()) fail("invalid type: expected a sequence");
  }
  list = remove_legacy_plugin_entries(std::move(list));
  if (!has_connector_entry(list))
    list.push_back({{"ClassName", std::string(CONNECTOR_PLUGIN_CLASS)},
                    {"IsEnabled", true},
                    {"ShowInMainMenu", true},
                    {"ShowInMainMenuPosition", 0}});
  return json::write_compact(list);
}

std::vector<PluginFileChange> connector_changes(const std::map<std::string, std::string>& seed_files,
                                                const std::string& binding, const std::string& activation_list,
                                                const std::string& own_program) {
  auto dll = seed_files.find("connector/QEL.Torvel.Connector.dll");
  if (dll == seed_files.end()) fail("connector");
  auto version = seed_files.find("connector/version.txt");
  if (version == seed_files.end()) fail("connector version");
  return {
      {"QEL.Torvel.Connector.dll", dll->second},
      {"PluginsData/QEL.Torvel.Connector/version.txt", version->second},
      {"PluginsData/QEL.Torvel.Connector/binding.txt", binding + "\r\n"},
      {"PluginsData/PluginsActivation.json", activation_list},
      {"QEL.Torvel.dll", std::nullopt},
      {"QEL.Core.dll", std::nullopt},
      {"QEL.Torvel.Host", std::nullopt},
      {"QEL.Torvel.OverlayHost", std::nullopt},
      {"Web/QELTorvelManager", std::nullopt},
      {"Web/QELTorvelDashboard", std::nullopt},
      {"Web/QELTorvelTrackMap", std::nullopt},
      {"QEL.Torvel.Setup.exe", own_program},
      {INTEGRATION_VERSION_FILE, std::string(SETUP_VERSION_TEXT)},
  };
}

void apply_plugin_file_changes(const fs::path& simhub, const std::vector<PluginFileChange>& changes) {
  TempDir transaction(simhub, TRANSACTION_PREFIX);
  const fs::path journal_path = transaction.path() / TRANSACTION_JOURNAL;
  platform::File journal = platform::File::open(journal_path, platform::OpenMode::CreateNew);

  const auto hook = plugin_change_hook_seam.get().before_write;
  std::vector<RollbackEntry> done;
  std::optional<Error> failure;
  for (std::size_t i = 0; i < changes.size() && !failure; ++i) {
    const auto& change = changes[i];
    try {
      auto [target, exists] = form_target(simhub, change.path);
      std::string line = change.path + "\t" + std::to_string(i) + "\t" + (exists ? "true" : "false") + "\n";
      journal.write_all(line.data(), line.size());
      RollbackEntry entry{target, std::nullopt};
      if (exists) {
        fs::path aside = transaction.path() / std::to_string(i);
        keep_aside(target, aside, change.content.has_value());
        entry.aside = aside;
      }
      done.push_back(entry);
      if (hook) hook(i, journal_path);
      if (change.content) write_file_checked(target, *change.content);
    } catch (const Error& e) {
      failure = e;
    }
  }
  journal.close();
  if (!failure) {
    // The journal goes first: a transaction folder without one is a finished transaction, which
    // the next run only clears away. Were a kept copy removed first, a kill in this clean-up would
    // let that run put back only the copies still there, a mix of the old and the new plugin.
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
      restore(*it);
    } catch (const Error& e) {
      if (!rollback_failure) rollback_failure = e;
    }
  }
  if (rollback_failure) {
    rollback_failure->context("incomplete rollback, see " + platform::windows_path_text(journal_path));
    throw std::move(failure->context(rollback_failure->render()));
  }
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
  for (const auto& folder : folders) {
    if (!probe_path(folder)) continue;
    fs::path journal = folder / TRANSACTION_JOURNAL;
    if (probe_path(journal)) {
      auto lines = read_journal(journal);
      for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        auto [target, exists] = form_target(simhub, it->path);
        (void)exists;
        fs::path aside = folder / it->index;
        if (it->existed) {
          // No copy aside: the change never touched the old entry.
          if (probe_path(aside)) restore({target, aside});
        } else {
          remove_file_if_present(target);
        }
      }
    }
    remove_tree_checked(folder);
  }
}

}  // namespace torvel::engine
