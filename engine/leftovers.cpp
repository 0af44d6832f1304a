#include "engine/leftovers.h"

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "bootstrap/run_folders.h"
#include "common/encoding.h"
#include "common/error.h"
#include "common/tempfile.h"
#include "engine/component_lock.h"
#include "engine/files.h"
#include "installation/paths.h"
#include "installation/probe.h"
#include "platform/fs.h"

namespace torvel::engine {

namespace {

constexpr std::string_view kStagePrefix = "stage-";

// "stage-" and the 32 hex digits of a preparation run id: the id, else empty.
std::string stage_run_id(std::string_view name) {
  if (!name.starts_with(kStagePrefix) || !is_lower_hex(name.substr(kStagePrefix.size()), 32)) return {};
  return std::string(name.substr(kStagePrefix.size()));
}

// Goes on past a failing step and keeps the first failure for the end.
class Steps {
 public:
  template <class F>
  void run(F&& step) {
    try {
      step();
    } catch (...) {
      if (!first_) first_ = std::current_exception();
    }
  }
  void finish() const {
    if (first_) std::rethrow_exception(first_);
  }

 private:
  std::exception_ptr first_;
};

std::vector<fs::path> entries_of(const fs::path& folder, Steps& steps) {
  std::vector<fs::path> entries;
  steps.run([&] {
    if (installation::probe_path(folder)) entries = list_folder(folder);
  });
  return entries;
}

// A plain file or folder, not a link (a link is never a leftover of ours).
bool is_plain(const fs::path& path, bool folder) {
  const platform::EntryInfo info = platform::stat_no_follow(path);
  return info.exists && !info.reparse_point && (folder ? info.directory : info.regular);
}

void remove_writer_temp_files(const fs::path& folder, Steps& steps) {
  for (const fs::path& entry : entries_of(folder, steps))
    steps.run([&] {
      if (is_temp_name(entry.filename().string(), WRITER_TEMP_PREFIX) && is_plain(entry, false))
        remove_file_if_present(entry);
    });
}

}  // namespace

void remove_abandoned_run_leftovers(const fs::path& root, const fs::path& default_root, const fs::path& local) {
  Steps steps;
  const fs::path updates = local / kUpdatesFolder;
  const fs::path backups = updates / "data-backups";
  std::vector<fs::path> folders = {root};
  if (!installation::paths_equal(root, default_root)) folders.push_back(default_root);
  folders.insert(folders.end(), {updates, components_folder(local), backups});
  for (const fs::path& backup : entries_of(backups, steps))
    steps.run([&] {
      if (is_plain(backup, true)) folders.push_back(backup);
    });
  for (const fs::path& folder : folders) remove_writer_temp_files(folder, steps);

  // Stage folders are made only under the component lock, so every one its holder finds is a
  // killed run's; their run ids also name the run folders they came from.
  std::vector<std::string> stage_ids;
  for (const fs::path& entry : entries_of(updates, steps))
    steps.run([&] {
      std::string id = stage_run_id(entry.filename().string());
      if (id.empty() || !is_plain(entry, true)) return;
      stage_ids.push_back(id);
      remove_tree_checked(entry);
    });
  steps.run([&] {
    for (const fs::path& run : bootstrap::abandoned_run_folders(system_temp_dir(), stage_ids))
      steps.run([&] {
        try {
          remove_tree_checked(run);
        } catch (const Error&) {
          // A run that has just let go removes its folder itself; one gone meanwhile is no failure.
          if (platform::stat_no_follow(run).exists) throw;
        }
      });
  });
  steps.finish();
}

}  // namespace torvel::engine
