#pragma once
// A zip reader over an archive held in memory (never copied): entries in central-directory order,
// stored and deflate entries only, CRC-32 checked. Enough for the payload archive and no more; no
// zip64, no encryption, no multi-disk archives.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace torvel::bootstrap {

struct ZipEntry {
  std::string name;  // UTF-8; names without the UTF-8 flag are read as code page 437
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;  // declared uncompressed size
  std::uint64_t header_offset = 0;
  bool is_directory() const noexcept { return !name.empty() && name.back() == '/'; }
};

class ZipReader {
 public:
  // Reads the end record and the central directory; "invalid zip archive: ..." otherwise.
  explicit ZipReader(std::span<const std::uint8_t> archive);

  std::size_t size() const noexcept { return entries_.size(); }
  const ZipEntry& entry(std::size_t index) const { return entries_.at(index); }

  // Opens entry `index` for reading: refuses an encrypted entry ("encrypted zip entry"), a method
  // other than stored and deflate ("unsupported compression method: N") and a damaged local header
  // ("damaged local header"), and returns the entry's data as stored in the archive.
  std::span<const std::uint8_t> open(std::size_t index) const;

  // Reads at most `limit` bytes of the entry's uncompressed data into a buffer of that size (less
  // for a shorter stored entry). When fewer than `limit` bytes come out, the data ended and its
  // CRC-32 is checked ("crc-32 mismatch"); a broken deflate stream is an error.
  std::string read(std::size_t index, std::uint64_t limit) const;

 private:
  std::span<const std::uint8_t> archive_;
  std::vector<ZipEntry> entries_;
};

}  // namespace torvel::bootstrap
