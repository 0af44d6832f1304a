/*
 * Parses a zip archive that the caller keeps in memory and hands out its entries' data, raw or
 * unpacked. The constructor locates the end record, walks the central directory once and fills
 * entries_; open and read then take an index into that list and start from the offsets and sizes
 * recorded there. read goes through open, so the entry is vetted before anything is unpacked. The
 * reader holds only a view, so the archive bytes must outlive it and the spans it returns. The
 * field helpers do no bounds checks, so each range is proved before it is read.
 */
#include "bootstrap/zip.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

#include "bootstrap/inflate.h"
#include "common/encoding.h"
#include "common/error.h"

namespace torvel::bootstrap {

namespace {

// Signatures as u32_at reads them, lowest byte first: 0x06054b50 is "PK", 5, 6 in the archive.
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
// Sizes of the fixed parts only; names, extra fields and comments follow them and are added from
// the length fields.
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagStrongEncryption = 0x0040;
constexpr std::uint16_t kFlagUtf8 = 0x0800;
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflate = 8;

// Code page 437, bytes 0x80 to 0xFF.
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// Being noreturn lets find_end_record end on this call without a return value.
[[noreturn]] void invalid_archive(const char* why) { fail(std::string("invalid zip archive: ") + why); }

// Little-endian: bytes 34 12 give 0x1234. The caller must have shown that at + 2 lies within the
// span.
std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
  // Each byte is widened before its shift, since a promoted int shifted by 24 could run into the
  // sign bit.
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

std::string entry_name(std::span<const std::uint8_t> raw, std::uint16_t flags) {
  std::string_view bytes(reinterpret_cast<const char*>(raw.data()), raw.size());
  if (flags & kFlagUtf8) {
    if (!is_valid_utf8(bytes)) invalid_archive("entry name is not valid utf-8");
    return std::string(bytes);
  }
  // Without the UTF-8 flag every byte is one character: 0x41 stays "A", and 0x82 takes table index
  // 2, U+00E9.
  std::u16string units;
  units.reserve(bytes.size());
  for (unsigned char c : bytes) units.push_back(c < 0x80 ? static_cast<char16_t>(c) : kCp437High[c - 0x80]);
  return utf16_to_utf8_lenient(units);
}

// Offset of the end record: the last signature whose comment ends exactly at the end of the archive.
std::size_t find_end_record(std::span<const std::uint8_t> archive) {
  if (archive.size() < kEndSize) invalid_archive("missing end of central directory");
  // The comment length is a 16-bit field, so the record cannot start earlier than 22 + 65535 bytes
  // before the end. For 100000 bytes the search covers offsets 99978 down to 34443.
  std::size_t lowest = archive.size() - kEndSize > 0xFFFF ? archive.size() - kEndSize - 0xFFFF : 0;
  // Starting one too high and decrementing in the test visits both bounds and still stops when
  // lowest is 0, where an unsigned index would otherwise wrap.
  for (std::size_t at = archive.size() - kEndSize + 1; at-- > lowest;) {
    if (u32_at(archive, at) == kEndSignature && at + kEndSize + u16_at(archive, at + 20) == archive.size()) return at;
  }
  invalid_archive("missing end of central directory");
}

}  // namespace

ZipReader::ZipReader(std::span<const std::uint8_t> archive) : archive_(archive) {
  // The record found has its full 22 bytes inside the archive, so the fixed offsets below need no
  // further check.
  std::size_t end = find_end_record(archive);
  std::uint16_t disk = u16_at(archive, end + 4);
  std::uint16_t cd_disk = u16_at(archive, end + 6);
  std::uint16_t disk_entries = u16_at(archive, end + 8);
  std::uint16_t count = u16_at(archive, end + 10);
  std::uint32_t cd_size = u32_at(archive, end + 12);
  std::uint32_t cd_offset = u32_at(archive, end + 16);
  // All-ones fields are the zip64 markers, so a plain archive of exactly 65535 entries is refused
  // too.
  if (count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) invalid_archive("zip64 is not supported");
  if (disk != 0 || cd_disk != 0 || disk_entries != count) invalid_archive("multi-disk archives are not supported");
  // The offset is tested first so that the subtraction cannot wrap; the directory must end at or
  // before the end record.
  if (cd_offset > end || cd_size > end - cd_offset) invalid_archive("central directory out of bounds");
  // Each entry takes at least 46 bytes, so 3 entries need a directory of 138. This bounds the
  // count before space is reserved for it.
  if (static_cast<std::uint64_t>(count) * kCentralSize > cd_size) invalid_archive("central directory too short");

  entries_.reserve(count);
  std::size_t at = cd_offset;
  const std::size_t cd_end = static_cast<std::size_t>(cd_offset) + cd_size;
  for (std::uint16_t i = 0; i < count; ++i) {
    // at never passes cd_end, because each step is checked against the remaining bytes first; the
    // subtraction therefore stays valid.
    if (cd_end - at < kCentralSize || u32_at(archive, at) != kCentralSignature)
      invalid_archive("damaged central directory entry");
    std::size_t name_len = u16_at(archive, at + 28);
    std::size_t extra_len = u16_at(archive, at + 30);
    std::size_t comment_len = u16_at(archive, at + 32);
    std::size_t record = kCentralSize + name_len + extra_len + comment_len;
    if (cd_end - at < record) invalid_archive("damaged central directory entry");
    ZipEntry e;
    e.flags = u16_at(archive, at + 8);
    e.method = u16_at(archive, at + 10);
    e.crc = u32_at(archive, at + 16);
    e.compressed_size = u32_at(archive, at + 20);
    e.size = u32_at(archive, at + 24);
    // Stored unchecked: open tests the offset when the entry is used, so one bad entry does not
    // stop the others from being read.
    e.header_offset = u32_at(archive, at + 42);
    e.name = entry_name(archive.subspan(at + kCentralSize, name_len), e.flags);
    entries_.push_back(std::move(e));
    at += record;
  }
}

// An index past the last entry throws from the vector's at().
std::span<const std::uint8_t> ZipReader::open(std::size_t index) const {
  const ZipEntry& e = entry(index);
  if (e.flags & (kFlagEncrypted | kFlagStrongEncryption)) fail("encrypted zip entry");
  if (e.method != kStored && e.method != kDeflate) fail("unsupported compression method: " + std::to_string(e.method));
  const std::uint64_t size = archive_.size();
  if (e.header_offset > size || size - e.header_offset < kLocalSize ||
      u32_at(archive_, static_cast<std::size_t>(e.header_offset)) != kLocalSignature)
    fail("damaged local header");
  std::size_t at = static_cast<std::size_t>(e.header_offset);
  // The local header has its own name and extra lengths, which may differ from the central ones.
  // With offset 100, a 5-byte name and no extra field, data starts at 135. The size comes from the
  // central directory, since a local header may leave it zero.
  std::uint64_t data = e.header_offset + kLocalSize + u16_at(archive_, at + 26) + u16_at(archive_, at + 28);
  if (data > size || e.compressed_size > size - data) fail("damaged local header");
  return archive_.subspan(static_cast<std::size_t>(data), static_cast<std::size_t>(e.compressed_size));
}

// To have the CRC-32 checked, the limit must exceed the data's length: a 10-byte entry is checked
// with limit 11 but not with limit 10.
std::string ZipReader::read(std::size_t index, std::uint64_t limit) const {
  const ZipEntry& e = entry(index);
  std::span<const std::uint8_t> data = open(index);
  std::string out;
  bool ended = false;
  if (e.method == kStored) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(limit, data.size()));
    out.assign(reinterpret_cast<const char*>(data.data()), n);
    // As for deflate: filling the limit says nothing about the end, so no CRC-32 is judged then.
    ended = n < limit;
  } else {
    // zlib counts buffer bytes in uInt, and the limit becomes the output buffer's size. The whole
    // limit is allocated up front, however short the entry is.
    if (limit > std::numeric_limits<uInt>::max()) fail("zip entry limit too large");
    out.resize(static_cast<std::size_t>(limit));
    std::string_view compressed(reinterpret_cast<const char*>(data.data()), data.size());
    std::size_t produced = inflate_raw_into(compressed, out.data(), out.size());
    // Less than the limit came out: the stream ended within it.
    ended = produced < out.size();
    out.resize(produced);
  }
  if (ended) {
    // With a null buffer zlib returns the checksum's initial value.
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size()));
    if (static_cast<std::uint32_t>(crc) != e.crc) fail("crc-32 mismatch");
  }
  return out;
}

}  // namespace torvel::bootstrap
