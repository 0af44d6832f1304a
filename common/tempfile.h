#pragma once
// Temporary files and folders: a caller's prefix plus six random letters or digits, retried on
// collision. A temporary file is made permanent by renaming it over its target; a temporary folder
// is removed with its contents when released unless kept.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace torvel {

namespace fs = std::filesystem;

// A new, empty file "<prefix><6 random>" inside `folder`, created exclusively.
class TempFile {
 public:
  TempFile(const fs::path& folder, std::string_view prefix);
  ~TempFile();  // removes the file unless persisted
  TempFile(TempFile&&) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;

  const fs::path& path() const noexcept { return path_; }
  // Renames the file over `target` (replacing it); afterwards the guard owns nothing.
  void persist(const fs::path& target);
  void release() noexcept { path_.clear(); }  // keep the file where it is

 private:
  fs::path path_;
};

// A new folder "<prefix><6 random>" inside `parent`.
class TempDir {
 public:
  TempDir(const fs::path& parent, std::string_view prefix);
  // Takes over an existing folder (made by the caller) with the same removal on release.
  static TempDir adopt(const fs::path& existing);
  ~TempDir();  // removes the folder with its contents unless kept; a failed removal is ignored
  TempDir(TempDir&&) noexcept;
  TempDir& operator=(TempDir&&) noexcept;
  TempDir(const TempDir&) = delete;

  const fs::path& path() const noexcept { return path_; }
  void keep() noexcept { keep_ = true; }
  bool kept() const noexcept { return keep_; }

 private:
  TempDir() = default;
  fs::path path_;
  bool keep_ = false;
};

// Whether a name is one these make with this prefix: the prefix and six ASCII letters or digits.
bool is_temp_name(std::string_view name, std::string_view prefix);

// The system's temporary folder (TMPDIR on this machine).
fs::path system_temp_dir();

// How their errors name a folder: its own text, unless the platform layer gave the form the user
// knows (set once, before the first error). A failure of that form falls back to the own text.
void set_message_path_text(std::string (*text)(const fs::path&)) noexcept;

// How many names a TempFile or TempDir tries before it gives up with "file exists".
inline constexpr int kTempNameAttempts = 64;

// Test seam: while alive, temporary names on this thread take their random part from `source`
// (called with the length wanted) instead of the system's generator.
class ScopedTempNameSource {
 public:
  explicit ScopedTempNameSource(std::function<std::string(std::size_t)> source);
  ~ScopedTempNameSource();
  ScopedTempNameSource(const ScopedTempNameSource&) = delete;
  ScopedTempNameSource& operator=(const ScopedTempNameSource&) = delete;

 private:
  std::function<std::string(std::size_t)> previous_;
};

}  // namespace torvel
