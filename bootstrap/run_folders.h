#pragma once
// The run folders of payload preparation in the system's temporary folder: ".tmp" and six random
// letters or digits, holding the run's lock file "torvel-run-<run id>.lock" (kept open without
// sharing for the whole run, so another process can tell a live run from a killed one) and its
// engine folder "torvel-engine-<run id>".
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace torvel::bootstrap {

namespace fs = std::filesystem;

inline constexpr const char* RUN_FOLDER_PREFIX = ".tmp";

// The first 32 hex digits of the SHA-256 of the run folder's full path: names its engine folder,
// lock file and stage folder.
std::string preparation_run_id(const fs::path& run_folder);

// Creates the run's lock file and holds it for as long as the handle lives.
platform::File hold_run_folder(const fs::path& run_folder);

// The run folders in `temp` that killed runs left: named as run folders, and holding the lock
// file or the engine folder of their own run id, or with a run id among `stage_ids` (a stage
// folder that outlived its run); a lock that another handle holds keeps its folder out.
std::vector<fs::path> abandoned_run_folders(const fs::path& temp, const std::vector<std::string>& stage_ids);

}  // namespace torvel::bootstrap
