#include "engine/files.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <system_error>
#include <vector>

#include "common/encoding.h"
#include "common/error.h"
#include "common/hash.h"
#include "common/tempfile.h"
#include "installation/probe.h"
#include "installation/roots.h"

namespace torvel::engine {

using installation::probe_entry;
using installation::probe_path;

namespace {

constexpr std::size_t kCopyChunk = 8192;

void check(const std::error_code& ec) {
  if (ec) throw os_error(ec.value());
}

// The folder a target lives in, or nothing for a path without one (a bare root, a bare name).
std::optional<fs::path> parent_of(const fs::path& target) {
  if (!target.has_filename()) return std::nullopt;
  fs::path parent = target.parent_path();
  if (parent.empty() || parent == target) return std::nullopt;
  return parent;
}

// The last step of a write or copy: the flushed temporary file replaces the target in one rename,
// then the folder entry is flushed so the rename itself survives a crash.
void commit_temp(TempFile& temp, const fs::path& target, const fs::path& folder) {
  platform::rename_replace(temp.path(), target);
  temp.release();
  platform::flush_folder(folder);
}

// Windows starts any file; here a copied program (a launcher, an uninstaller) must keep its
// execute bits to start at all. Nothing else of the source's mode is carried over.
void keep_execute_bits(const fs::path& source, const fs::path& copy) {
  constexpr auto exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  std::error_code ec;
  fs::perms bits = fs::status(source, ec).permissions() & exec;
  check(ec);
  if (bits == fs::perms::none) return;
  fs::permissions(copy, bits, fs::perm_options::add, ec);
  check(ec);
}

}  // namespace

void create_folder_chain(const fs::path& folder) {
  if (platform::stat_no_follow(folder).exists) return;
  fs::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) create_folder_chain(parent);
  platform::create_directory(folder);
}

namespace {

// Depth first, after the tree was checked for links: every entry goes through the platform layer.
void remove_checked_entries(const fs::path& folder) {
  for (const auto& entry : list_folder(folder)) {
    if (platform::stat_no_follow(entry).directory)
      remove_checked_entries(entry);
    else
      platform::remove_file(entry, platform::ReadOnly::Ignore);  // as a whole-tree delete does
  }
  platform::remove_directory(folder);
}

}  // namespace

std::vector<fs::path> list_folder(const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  check(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    check(ec);
    entries.push_back(it->path());
  }
  check(ec);
  return entries;
}

void write_file_atomic(const fs::path& target, std::string_view bytes) {
  auto parent = parent_of(target);
  if (!parent) fail("missing directory");
  create_folder_chain(*parent);
  TempFile temp(*parent, WRITER_TEMP_PREFIX);
  {
    platform::File out = platform::File::open(temp.path(), platform::OpenMode::ReadWrite);
    out.write_all(bytes.data(), bytes.size());
    out.flush();
    out.close();
  }
  commit_temp(temp, target, *parent);
}

void write_file_checked(const fs::path& target, std::string_view bytes) {
  probe_path(target);
  write_file_atomic(target, bytes);
}

void copy_file_verified(const fs::path& source, const fs::path& destination) {
  if (!probe_path(source)) fail("missing source");
  probe_path(destination);
  auto parent = parent_of(destination);
  if (!parent) fail("copy destination");
  TempFile temp(*parent, WRITER_TEMP_PREFIX);
  {
    platform::File in = platform::File::open(source, platform::OpenMode::Read);
    platform::File out = platform::File::open(temp.path(), platform::OpenMode::ReadWrite);
    std::array<char, kCopyChunk> buffer;
    for (;;) {
      std::size_t n = in.read(buffer.data(), buffer.size());
      if (n == 0) break;
      out.write_all(buffer.data(), n);
    }
    in.close();
    out.flush();
    out.close();
  }
  keep_execute_bits(source, temp.path());
  // Both read back from disk: what is compared is what a later reader would see.
  if (sha256_file_hex(source) != sha256_file_hex(temp.path())) fail("copy mismatch");
  commit_temp(temp, destination, *parent);
}

std::string sha256_file_hex(const fs::path& path) { return sha256_file_hex_plain(path); }

std::string random_hex_id() {
  try {
    return random_id_32();
  } catch (const Error&) {
    fail("randomness unavailable");
  }
}

void remove_file_if_present(const fs::path& path) {
  auto entry = probe_entry(path);
  if (!entry) return;
  // Only files: a folder here is a caller's mistake, not something to remove quietly.
  if (entry->directory) throw os_error(static_cast<int>(std::errc::is_a_directory));
  // A read-only file is removed too: a plain delete first, then one that ignores the attribute.
  try {
    platform::remove_file(path);
  } catch (const Error& e) {
    if (!e.has(ErrorKind::AccessDenied)) throw;
    platform::remove_file(path, platform::ReadOnly::Ignore);
  }
}

void check_tree_without_links(const fs::path& folder) {
  if (!probe_path(folder)) fail("missing tree");
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  check(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    check(ec);
    auto entry = probe_entry(it->path());
    if (!entry) fail("missing entry");
    if (entry->directory) check_tree_without_links(it->path());
  }
  check(ec);
}

void remove_tree_checked(const fs::path& folder) {
  if (!probe_path(folder)) return;
  check_tree_without_links(folder);
  remove_checked_entries(folder);
}

void remove_dir_if_empty(const fs::path& folder) {
  if (!probe_path(folder)) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  check(ec);
  if (it != fs::directory_iterator()) return;
  platform::remove_directory(folder);
}

bool probe_file_locked(const platform::File& file) {
  return !file.range_is_free(0, std::numeric_limits<std::uint64_t>::max(), true);
}

std::string read_file_bytes(const fs::path& path) {
  return *installation::read_at_most(path, std::numeric_limits<std::size_t>::max());
}

bool exists_following_links(const fs::path& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  return !ec && fs::exists(status);
}

}  // namespace torvel::engine
