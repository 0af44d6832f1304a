#include "bootstrap/block_cache.h"

#include <algorithm>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/hash.h"

namespace torvel::bootstrap {

void PackSource::use_archive(platform::File file, fs::path path) {
  if (archive) archive->close();
  archive = std::move(file);
  archive_path = std::move(path);
}

void throw_if_cancelled(const CancelTest& cancel) {
  if (cancel && cancel()) fail("preparation cancelled", ErrorKind::Cancelled);
}

namespace {

// An archive that opens and verifies, or nothing: a missing, unreadable or wrong archive only means
// the pack falls back to the next source.
std::optional<platform::File> open_verified(const fs::path& path, const Pack& pack) {
  try {
    platform::File file = platform::File::open(path, platform::OpenMode::Read);
    verify_file(file, pack.size, pack.sha256);
    return file;
  } catch (const Error&) {
    return std::nullopt;
  }
}

// Makes out hold length bytes. Grown, it takes room for the largest block at once: the string's own
// growth doubles, so a buffer grown block by block would end near twice the largest block.
void size_block_buffer(std::string& out, std::uint64_t length) {
  if (out.capacity() < length) out.reserve(std::max(length, MAX_PART_LENGTH));
  out.resize(length);
}

}  // namespace

PackSource open_pack_source(const Pack& pack, const fs::path& cache_root, const fs::path& offline_folder,
                            bool network_allowed, CancelTest cancel) {
  throw_if_cancelled(cancel);

  PackSource source;
  source.folder = cache_root / pack.sha256;
  source.cancel = std::move(cancel);
  source.network_allowed = network_allowed;
  if (!check_not_redirected(source.folder)) {
    // One level only: a missing cache root is the caller's mistake and must show.
    std::error_code ec;
    fs::create_directory(source.folder, ec);
    if (ec) fail_os(ec.value());
  }

  // The offline archive is release media beside the program: opened as it stands.
  fs::path offline = offline_folder / (pack.sha256 + ".zip");
  if (auto file = open_verified(offline, pack)) {
    source.use_archive(std::move(*file), std::move(offline));
    return source;
  }

  fs::path cached = source.cached_archive_path();
  if (check_not_redirected(cached)) {
    if (auto file = open_verified(cached, pack)) {
      source.use_archive(std::move(*file), std::move(cached));
      return source;
    }
  }
  return source;
}

void verify_file(const platform::File& file, std::uint64_t size, std::string_view sha256,
                 const std::function<void(std::uint64_t hashed)>& before_piece) {
  if (file.size() != size) fail("incorrect file size");
  // Not cleared: every byte hashed is read first, and blocks are verified by the hundred.
  auto buffer = std::make_unique_for_overwrite<unsigned char[]>(VERIFY_PIECE_SIZE);
  Sha256 hash;
  std::uint64_t offset = 0;
  for (;;) {
    if (before_piece) before_piece(offset);
    std::size_t n = file.read_at(offset, buffer.get(), VERIFY_PIECE_SIZE);
    if (n == 0) break;
    hash.update(buffer.get(), n);
    offset += n;
  }
  if (hash.finish_hex() != sha256) fail("file checksum mismatch");
}

void read_exact_at(const platform::File& file, std::uint64_t offset, void* data, std::size_t count) {
  auto* bytes = static_cast<char*>(data);
  std::size_t filled = 0;
  while (filled < count) {
    std::size_t n = file.read_at(offset + filled, bytes + filled, count - filled);
    if (n == 0) fail("failed to fill whole buffer", ErrorKind::Io);
    filled += n;
  }
}

std::string read_exact_at(const platform::File& file, std::uint64_t offset, std::uint64_t count) {
  std::string bytes(count, '\0');
  read_exact_at(file, offset, bytes.data(), bytes.size());
  return bytes;
}

void load_block_into(const PackSource& source, const Part& part, std::string& out) {
  if (source.archive) {
    size_block_buffer(out, part.length);
    read_exact_at(*source.archive, part.offset, out.data(), out.size());
  } else {
    fs::path path = source.block_path(part);
    if (!check_not_redirected(path)) fail("cache miss");
    platform::File file = platform::File::open(path, platform::OpenMode::Read);
    if (file.size() != part.length) fail("incorrect cached size");
    size_block_buffer(out, part.length);
    read_exact_at(file, 0, out.data(), out.size());
  }
  if (sha256_hex(out) != part.compressed) fail("block checksum mismatch");
}

std::string load_block(const PackSource& source, const Part& part) {
  std::string bytes;
  load_block_into(source, part, bytes);
  return bytes;
}

}  // namespace torvel::bootstrap
