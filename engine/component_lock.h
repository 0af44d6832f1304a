#pragma once
// The component lock: one open handle without any sharing on `Updates\components\activation.lock`
// in the local data folder serialises every change to an installation between processes.
#include <filesystem>

#include "platform/fs.h"

namespace torvel::engine {

namespace fs = std::filesystem;

inline constexpr const char* kUpdatesFolder = "Updates";
inline constexpr const char* kComponentsFolder = "components";
inline constexpr const char* kComponentLockFile = "activation.lock";

// `Updates\components` in the local data folder.
fs::path components_folder(const fs::path& local);

// Creates the local data folder, `Updates` and `components` one level at a time when missing (a
// link on the way: "unexpected link"), then opens the lock file without sharing, creating it but
// never truncating it. While another handle holds it the open fails at once with the sharing
// error (kind SharingViolation), unchanged; the caller decides whether to try again. Closing the
// returned handle releases the lock.
platform::File acquire_component_lock(const fs::path& local);

}  // namespace torvel::engine
