/*
 * Makes the folders leading to the component lock file, outermost first, and opens that file
 * exclusively. The caller receives the open file and so decides how long it is held.
 */
#include "engine/component_lock.h"

#include "common/error.h"
#include "installation/probe.h"

namespace torvel::engine {

using installation::probe_path;

namespace {

// One level only: the folder's parent must already be there.
void ensure_folder(const fs::path& folder) {
  if (!probe_path(folder)) platform::create_directory(folder);
}

}  // namespace

fs::path components_folder(const fs::path& local) { return local / kUpdatesFolder / kComponentsFolder; }

platform::File acquire_component_lock(const fs::path& local) {
  ensure_folder(local);
  ensure_folder(local / kUpdatesFolder);
  fs::path components = components_folder(local);
  ensure_folder(components);
  fs::path lock = components / kComponentLockFile;
  // The answer is unused, since the open accepts a present or absent file; the call matters only
  // if it throws, which then happens before the open.
  probe_path(lock);
  return platform::File::open_exclusive(lock, platform::OpenMode::CreateOrOpen);
}

}  // namespace torvel::engine
