#pragma once
// The per-user block cache: one folder per pack (named by the pack's SHA-256) holding one file per
// compressed block (named by the block's compressed SHA-256) and, when the server sent the whole
// archive, `archive.zip`. A pack whose whole archive is present and verified (offline beside the
// program, or cached) is in archive mode and serves every block from that one file.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bootstrap/payload.h"
#include "common/cancel.h"
#include "platform/fs.h"

namespace torvel::bootstrap {

namespace fs = std::filesystem;

inline constexpr std::string_view CACHED_ARCHIVE_NAME = "archive.zip";
// Whole files are hashed through a buffer of this size (large pieces keep the hardware SHA-256 busy).
inline constexpr std::size_t VERIFY_PIECE_SIZE = 1 << 20;

// One pack during one preparation run. Used by one thread at a time: load_block reads the archive
// file at explicit offsets, but the source as a whole is not meant to be shared.
struct PackSource {
  std::optional<platform::File> archive;      // present = archive mode
  fs::path folder;                            // <cache root>/<pack sha256>; exists once open
  std::optional<fs::path> archive_path;       // present exactly when archive is
  CancelTest cancel = never_cancel();
  bool network_allowed = false;

  bool archive_mode() const noexcept { return archive.has_value(); }
  // The transport's switch to archive mode after it stored and verified `archive.zip`: the handle
  // held before (if any) is closed and replaced.
  void use_archive(platform::File file, fs::path path);
  // <folder>/<compressed>: where the block's compressed bytes are cached.
  fs::path block_path(const Part& part) const { return folder / part.compressed; }
  fs::path cached_archive_path() const { return folder / CACHED_ARCHIVE_NAME; }
};

// "preparation cancelled" (kind Cancelled) when the test answers true.
void throw_if_cancelled(const CancelTest& cancel);

// Opens the pack's source: the pack folder (created one level deep when missing; a link is
// refused), then the offline archive "<offline folder>/<sha256>.zip" or else the cached
// `archive.zip`, whichever first opens and verifies; with neither, cache mode.
PackSource open_pack_source(const Pack& pack, const fs::path& cache_root, const fs::path& offline_folder,
                            bool network_allowed, CancelTest cancel);

// Checks the file's length ("incorrect file size", before reading anything) and its SHA-256
// ("file checksum mismatch"). Reads at explicit offsets; the caller keeps the file. `before_piece`,
// when given, is called with the bytes hashed so far before each piece is read; it may throw to
// stop.
void verify_file(const platform::File& file, std::uint64_t size, std::string_view sha256,
                 const std::function<void(std::uint64_t hashed)>& before_piece = {});

// The compressed bytes of one block, from the archive in archive mode or else from the block file
// ("cache miss", "incorrect cached size"), checked against `compressed` ("block checksum mismatch").
std::string load_block(const PackSource& source, const Part& part);
// The same into the caller's buffer, whose capacity is reused (hot loops keep one buffer instead of
// a fresh allocation per block). On an error the buffer's content is unspecified.
void load_block_into(const PackSource& source, const Part& part, std::string& out);

// Exactly count bytes at offset; "failed to fill whole buffer" when the file ends first.
std::string read_exact_at(const platform::File& file, std::uint64_t offset, std::uint64_t count);
// The same into the caller's buffer (for loops that reuse one buffer).
void read_exact_at(const platform::File& file, std::uint64_t offset, void* data, std::size_t count);

}  // namespace torvel::bootstrap
