#pragma once
// Writes zip archives the way the release tooling does (stored or raw-deflate entries, no data
// descriptors, no zip64) and, on request, in the broken forms that reader tests need.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvel::testkit {

inline constexpr std::uint16_t kZipStored = 0;
inline constexpr std::uint16_t kZipDeflate = 8;
inline constexpr std::uint16_t kZipFlagEncrypted = 0x0001;
inline constexpr std::uint16_t kZipFlagUtf8 = 0x0800;

// Raw deflate (no zlib header or trailer), as zip entries and pack blocks hold it.
std::string deflate_raw(std::string_view data, int level = 6);
std::uint32_t crc32_of(std::string_view data);

struct ZipEntrySpec {
  std::string name;   // bytes as written; kZipFlagUtf8 is added when they are not all ASCII
  std::string data;   // uncompressed bytes
  std::uint16_t method = kZipDeflate;
  std::uint16_t flags = 0;
  // Broken forms: the bytes written as the entry's data as they are (no compression), a CRC-32 or
  // declared uncompressed size other than the data's, a damaged local header signature.
  std::optional<std::string> raw_data;
  std::optional<std::uint32_t> crc;
  std::optional<std::uint32_t> declared_size;
  bool damage_local_header = false;
  bool cp437_name = false;  // leave the UTF-8 flag off even for a non-ASCII name
};

ZipEntrySpec zip_entry(std::string name, std::string data, std::uint16_t method = kZipDeflate);
// `count` zero bytes, deflated piece by piece: a large entry that costs little to build.
ZipEntrySpec zip_zeros_entry(std::string name, std::uint64_t count);

// Where an entry landed in the archive.
struct ZipEntryLayout {
  std::uint64_t header_offset = 0;
  std::uint64_t data_offset = 0;
  std::uint64_t data_size = 0;  // bytes of data in the archive (compressed size)
};

// Streams an archive to a sink; entries are written in the order added, and the central
// directory lists them in the same order.
class ZipWriter {
 public:
  using Sink = std::function<void(std::string_view)>;
  explicit ZipWriter(Sink sink);
  ZipEntryLayout add(const ZipEntrySpec& entry);
  // An entry whose compressed bytes the caller made already (method deflate unless given).
  ZipEntryLayout add_compressed(std::string_view name, std::string_view compressed, std::uint32_t crc,
                                std::uint32_t size, std::uint16_t method = kZipDeflate);
  void finish();
  std::uint64_t offset() const noexcept { return offset_; }

 private:
  struct Central {
    std::string name;
    std::uint16_t method, flags;
    std::uint32_t crc, compressed_size, size, header_offset;
  };
  ZipEntryLayout write_entry(std::string_view name, std::uint16_t method, std::uint16_t flags, std::uint32_t crc,
                             std::uint32_t size, std::string_view data, bool damage_local_header,
                             bool cp437_name = false);
  void put(std::string_view bytes);
  Sink sink_;
  std::uint64_t offset_ = 0;
  std::vector<Central> central_;
  bool finished_ = false;
};

std::string build_zip(const std::vector<ZipEntrySpec>& entries, std::vector<ZipEntryLayout>* layout = nullptr);

}  // namespace torvel::testkit
