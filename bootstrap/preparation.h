#pragma once
// Payload preparation: makes every block of a release available in the block cache and, in stage
// mode, builds the complete release folder. The product's host engine does the work first; when
// that fails (and the failure is not final) the same work is done here (local assembly).
#include <cstdint>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "bootstrap/parallel.h"
#include "common/cancel.h"
#include "common/seam.h"
#include "common/tempfile.h"
#include "platform/fs.h"

namespace torvel::bootstrap {

namespace fs = std::filesystem;

struct PreparationRequest {
  std::optional<fs::path> installation;      // the installed version's folder: a local block source
  std::span<const std::uint8_t> payload_bytes;  // the payload archive; the caller keeps it alive
  fs::path cache_root;                       // must exist
  fs::path offline_root;                     // may hold "<pack sha256>.zip"
  bool network = true;
  bool worker_errors_final = false;
};

// Stage mode (destination given): the staged folder "stage-<run id>" inside the destination, as a
// guard that removes it unless kept. Prepare mode: nullopt once the blocks are cached. `cancel` is
// also asked by the threads that check outputs early, so it must answer from any thread.
std::optional<TempDir> prepare_payload(const PreparationRequest& request, const std::optional<fs::path>& destination,
                                       const CancelTest& cancel);

// Creates root/relative (a '/'-separated payload path) with its missing parent folders; an
// existing file is refused.
platform::File create_file_with_parents(const fs::path& root, std::string_view relative);

void queue_missing_block(std::unordered_set<std::string>& needed, std::unordered_set<std::string>& fetch,
                         const std::string& hash);

// Test hook: makes every hard link of staging fail, as on a destination where linking to the
// temporary folder is impossible, and counts the links it refused.
class ScopedRefuseHardLinks {
 public:
  ScopedRefuseHardLinks();
  ~ScopedRefuseHardLinks();
  ScopedRefuseHardLinks(const ScopedRefuseHardLinks&) = delete;
  ScopedRefuseHardLinks& operator=(const ScopedRefuseHardLinks&) = delete;
  std::size_t refused() const;
};

// Test hooks: `before_staging` is called with the outputs folder when staging begins (every
// check made while the outputs were assembled has ended), so a test can change an output there;
// `before_check_piece` by such a check before each piece it hashes, with the output and the bytes
// hashed so far.
struct StagingHooks {
  std::function<void(const fs::path& outputs)> before_staging;
  std::function<void(const fs::path& output, std::uint64_t hashed)> before_check_piece;
};
inline Seam<StagingHooks> staging_hooks_seam;
using ScopedStagingHooks = ScopedSeam<StagingHooks, staging_hooks_seam>;

// Test hook: called with the stage folder once the product and literal files are staged, before
// the copies are made, so a test can spoil a copy's source there.
class ScopedBeforeStagedCopies {
 public:
  explicit ScopedBeforeStagedCopies(std::function<void(const fs::path& stage)> hook);
  ~ScopedBeforeStagedCopies();
  ScopedBeforeStagedCopies(const ScopedBeforeStagedCopies&) = delete;
  ScopedBeforeStagedCopies& operator=(const ScopedBeforeStagedCopies&) = delete;

 private:
  std::function<void(const fs::path&)> previous_;
};

}  // namespace torvel::bootstrap
