#pragma once
// The connector plugin in a SimHub folder: the binding the product's migration leaves, the guard
// against a newer integration, SimHub's plugin activation list and the one transaction through
// which the elevated worker changes the folder.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/seam.h"

namespace torvel::engine {

namespace fs = std::filesystem;

inline constexpr std::string_view LEGACY_PLUGIN_CLASS = "QEL.Torvel.QelTorvelPlugin";
inline constexpr std::string_view CONNECTOR_PLUGIN_CLASS = "QEL.Torvel.QelConnectorPlugin";
inline constexpr const char* WORKER_LOCK_FILE = ".qel-install.lock";
inline constexpr const char* INTEGRATION_VERSION_FILE = "QEL.Torvel.version";
inline constexpr const char* TRANSACTION_PREFIX = ".qel-standalone-";
inline constexpr const char* TRANSACTION_JOURNAL = "recovery.txt";

// `QEL Torvel/Data/connector-binding.txt` below the profile's base: 64 lower-case hex digits after
// leading U+FEFF and surrounding white space are dropped ("invalid binding").
std::string read_connector_binding(const fs::path& base);
// "newer SimHub integration" when the folder's QEL.Torvel.version names a version after this
// program's ("invalid version" when it names none).
void check_integration_version(const fs::path& simhub);

json::Value remove_legacy_plugin_entries(json::Value list);
bool has_connector_entry(const json::Value& list);
// PluginsData/PluginsActivation.json (absent: an empty list) without legacy entries and with the
// connector's entry, as compact JSON.
std::string update_plugins_activation(const fs::path& simhub);

struct PluginFileChange {
  std::string path;                    // relative, "/" between segments
  std::optional<std::string> content;  // nullopt: the path is removed
};

// The thirteen changes of one worker run, in order.
std::vector<PluginFileChange> connector_changes(const std::map<std::string, std::string>& seed_files,
                                                const std::string& binding, const std::string& activation_list,
                                                const std::string& own_program);

// Applies the changes as one transaction in a folder ".qel-standalone-XXXXXX" of the SimHub
// folder, journalled in its recovery.txt ("{path}\t{index}\t{existed}\n" before each change). An
// old file that gets new content stays in place (a hard link or copy of it is kept aside) until
// the new content replaces it atomically; a removed path is moved aside. A failure rolls every
// begun change back, last first, each after a line "undo\t{index}", and ends the journal with
// "rolled back". Finished, the journal ends with "committed" before anything is cleared away.
void apply_plugin_file_changes(const fs::path& simhub, const std::vector<PluginFileChange>& changes);

// Test hooks. before_write: called in each change after its journal line and after the old entry
// was kept aside, before new content is written; what it throws fails that change. after_commit:
// called once the journal records that every change was made, before the clean-up. after_proof:
// called once the recovery has proven every transaction folder it found, before it touches any.
struct PluginChangeHook {
  std::function<void(std::size_t index, const fs::path& journal)> before_write;
  std::function<void(const fs::path& journal)> after_commit;
  std::function<void()> after_proof;
};
inline Seam<PluginChangeHook> plugin_change_hook_seam;
using ScopedPluginChangeHook = ScopedSeam<PluginChangeHook, plugin_change_hook_seam>;

// Undoes, from its journal, every unfinished transaction a killed run left in the SimHub folder,
// and clears finished ones away. A journal must prove itself this program's own (each line one of
// the thirteen changes at its own index, no link on the way to a target or a kept copy, every
// kept copy there); otherwise nothing is touched and the error is "refused to recover {folder}:
// ...". The activation list gets back only what the transaction took out of it.
void recover_plugin_transactions(const fs::path& simhub);

}  // namespace torvel::engine
