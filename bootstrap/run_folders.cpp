#include "bootstrap/run_folders.h"

#include <algorithm>
#include <system_error>

#include "common/error.h"
#include "common/hash.h"
#include "common/tempfile.h"

namespace torvel::bootstrap {

namespace {

fs::path lock_file(const fs::path& run_folder, const std::string& run_id) {
  return run_folder / ("torvel-run-" + run_id + ".lock");
}

bool is_plain_folder(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

bool is_plain_file(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

// Whether a live run holds the lock: its exclusive open refuses every other one.
bool lock_is_held(const fs::path& lock) {
  try {
    platform::File::open_exclusive(lock, platform::OpenMode::ReadWrite);
    return false;
  } catch (const Error& e) {
    return e.has(ErrorKind::SharingViolation);
  }
}

}  // namespace

std::string preparation_run_id(const fs::path& run_folder) { return sha256_hex(run_folder.string()).substr(0, 32); }

platform::File hold_run_folder(const fs::path& run_folder) {
  return platform::File::open_exclusive(lock_file(run_folder, preparation_run_id(run_folder)),
                                        platform::OpenMode::CreateNew);
}

std::vector<fs::path> abandoned_run_folders(const fs::path& temp, const std::vector<std::string>& stage_ids) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path folder = it->path();
    if (!is_temp_name(folder.filename().string(), RUN_FOLDER_PREFIX) || !is_plain_folder(folder)) continue;
    const std::string id = preparation_run_id(folder);
    const fs::path lock = lock_file(folder, id);
    const bool ours = is_plain_file(lock) || is_plain_folder(folder / ("torvel-engine-" + id)) ||
                      std::find(stage_ids.begin(), stage_ids.end(), id) != stage_ids.end();
    if (ours && !(is_plain_file(lock) && lock_is_held(lock))) found.push_back(folder);
  }
  return found;
}

}  // namespace torvel::bootstrap
