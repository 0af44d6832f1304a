/*
 * Makes uniquely named temporary files and folders and removes them when their guards end. Both
 * constructors hand create_unique a callback that tries one candidate name: true means made, false
 * means a clash and another name, a throw ends the search. An empty path_ means the guard owns
 * nothing; moves and persist leave it so, and the destructors then remove nothing.
 */
#include "common/tempfile.h"

#include <atomic>
#include <cerrno>
#include <fstream>
#include <system_error>
#include <utility>

#include "common/encoding.h"
#include "common/error.h"

namespace torvel {

namespace {

// Empty means the system's generator is used. Being per thread, a replaced source does not affect
// names made on other threads.
thread_local std::function<std::string(std::size_t)> name_source;

constexpr std::size_t kRandomLength = 6;

std::atomic<std::string (*)(const fs::path&)> message_path_text{nullptr};

// A throw from the installed function is swallowed here, so it cannot displace the error whose
// message is being built.
std::string shown(const fs::path& path) {
  if (auto text = message_path_text.load()) {
    try {
      return text(path);
    } catch (...) {
    }
  }
  return path.string();
}

std::string random_part() { return name_source ? name_source(kRandomLength) : random_alnum(kRandomLength); }

// A code of 0 would read as success, so it is reported as EIO.
[[noreturn]] void fail_ec(const std::string& what, const std::error_code& ec) {
  fail_os(what, ec.value() ? ec.value() : EIO);
}

// Tries fresh names until `create` makes one (true), reports a clash (false) or throws.
template <class Create>
fs::path create_unique(const fs::path& folder, std::string_view prefix, const char* what, Create create) {
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    fs::path candidate = folder / (std::string(prefix) + random_part());
    if (create(candidate)) return candidate;
  }
  fail_os(std::string(what) + " in " + shown(folder), EEXIST);
}

void remove_tree_quietly(const fs::path& path) noexcept {
  if (path.empty()) return;
  std::error_code ec;
  fs::remove_all(path, ec);  // does not follow links inside the tree
}

}  // namespace

void set_message_path_text(std::string (*text)(const fs::path&)) noexcept { message_path_text.store(text); }

ScopedTempNameSource::ScopedTempNameSource(std::function<std::string(std::size_t)> source)
    : previous_(std::exchange(name_source, std::move(source))) {}

ScopedTempNameSource::~ScopedTempNameSource() { name_source = std::move(previous_); }

TempFile::TempFile(const fs::path& folder, std::string_view prefix) {
  path_ = create_unique(folder, prefix, "creating temporary file", [&](const fs::path& candidate) {
    // Cleared first so that a value left by an earlier call is not taken for the reason this open
    // failed.
    errno = 0;
    // Exclusive creation: an existing name, even a dangling link, is a clash and never opened.
    std::ofstream out(candidate, std::ios::binary | std::ios::out | std::ios::noreplace);
    if (out.is_open()) return true;
    int err = errno;
    std::error_code ec;
    // When errno gives no reason, the name itself is looked up; symlink_status does not follow
    // links, so a dangling one still counts as taken.
    if (err == EEXIST || (err == 0 && fs::symlink_status(candidate, ec).type() != fs::file_type::not_found))
      return false;
    fail_os("creating temporary file in " + shown(folder), err ? err : EIO);
  });
}

TempFile::~TempFile() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove(path_, ec);
}

// Emptied explicitly, because a moved-from path has no guaranteed value and two guards could
// otherwise remove the same file.
TempFile::TempFile(TempFile&& other) noexcept : path_(std::exchange(other.path_, fs::path())) {}

void TempFile::persist(const fs::path& target) {
  std::error_code ec;
  fs::rename(path_, target, ec);
  if (ec) fail_ec("renaming temporary file to " + shown(target), ec);
  // Reached only after a successful rename; on failure the path stays set and the destructor still
  // removes the file.
  path_.clear();
}

TempDir::TempDir(const fs::path& parent, std::string_view prefix) {
  path_ = create_unique(parent, prefix, "creating temporary folder", [&](const fs::path& candidate) {
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) return true;
    // An existing folder gives no error, an existing file gives "file exists": both are clashes.
    if (!ec || ec == std::errc::file_exists) return false;
    fail_ec("creating temporary folder in " + shown(parent), ec);
  });
}

TempDir TempDir::adopt(const fs::path& existing) {
  TempDir dir;
  dir.path_ = existing;
  return dir;
}

TempDir::~TempDir() {
  if (!keep_) remove_tree_quietly(path_);
}

TempDir::TempDir(TempDir&& other) noexcept
    : path_(std::exchange(other.path_, fs::path())), keep_(std::exchange(other.keep_, false)) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  // Without this check, self-assignment would delete the folder it is meant to hold.
  if (this != &other) {
    if (!keep_) remove_tree_quietly(path_);
    path_ = std::exchange(other.path_, fs::path());
    keep_ = std::exchange(other.keep_, false);
  }
  return *this;
}

// With the prefix "torvel-demo-" (12 characters) only names of 18 characters can pass.
bool is_temp_name(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kRandomLength || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

fs::path system_temp_dir() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) fail_ec("finding the temporary folder", ec);
  return dir;
}

}  // namespace torvel
