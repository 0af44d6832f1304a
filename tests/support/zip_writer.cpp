#include "tests/support/zip_writer.h"

#include <zlib.h>

#include <algorithm>

#include "common/error.h"

namespace torvel::testkit {

namespace {

void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint32_t to_u32(std::uint64_t v, const char* what) {
  if (v > 0xFFFFFFFFu) fail(std::string("zip writer: ") + what + " needs zip64");
  return static_cast<std::uint32_t>(v);
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Raw deflate of `count` bytes produced by `next` in pieces.
class RawDeflater {
 public:
  explicit RawDeflater(int level) {
    if (deflateInit2(&z_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) fail("deflateInit2 failed");
  }
  ~RawDeflater() { deflateEnd(&z_); }
  RawDeflater(const RawDeflater&) = delete;

  void feed(std::string_view data, bool last) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    int flush = last ? Z_FINISH : Z_NO_FLUSH;
    for (;;) {
      char buffer[1 << 16];
      z_.next_out = reinterpret_cast<Bytef*>(buffer);
      z_.avail_out = sizeof buffer;
      int rc = deflate(&z_, flush);
      if (rc == Z_STREAM_ERROR) fail("deflate failed");
      out_.append(buffer, sizeof buffer - z_.avail_out);
      if (last ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) break;
    }
  }
  std::string take() { return std::move(out_); }

 private:
  z_stream z_{};
  std::string out_;
};

}  // namespace

std::string deflate_raw(std::string_view data, int level) {
  RawDeflater d(level);
  // zlib counts input in 32-bit units; feed large inputs in pieces.
  constexpr std::size_t kPiece = 1u << 30;
  while (data.size() > kPiece) {
    d.feed(data.substr(0, kPiece), false);
    data.remove_prefix(kPiece);
  }
  d.feed(data, true);
  return d.take();
}

std::uint32_t crc32_of(std::string_view data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  while (!data.empty()) {
    std::size_t n = std::min<std::size_t>(data.size(), 1u << 30);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(n));
    data.remove_prefix(n);
  }
  return static_cast<std::uint32_t>(crc);
}

ZipEntrySpec zip_entry(std::string name, std::string data, std::uint16_t method) {
  ZipEntrySpec e;
  e.name = std::move(name);
  e.data = std::move(data);
  e.method = method;
  return e;
}

ZipEntrySpec zip_zeros_entry(std::string name, std::uint64_t count) {
  const std::string zeros(1u << 20, '\0');
  RawDeflater d(6);
  uLong crc = crc32(0L, Z_NULL, 0);
  std::uint64_t left = count;
  do {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(n));
    left -= n;
    d.feed(std::string_view(zeros).substr(0, n), left == 0);
  } while (left > 0);
  ZipEntrySpec e;
  e.name = std::move(name);
  e.raw_data = d.take();
  e.crc = static_cast<std::uint32_t>(crc);
  e.declared_size = to_u32(count, "entry size");
  return e;
}

ZipWriter::ZipWriter(Sink sink) : sink_(std::move(sink)) {}

void ZipWriter::put(std::string_view bytes) {
  sink_(bytes);
  offset_ += bytes.size();
}

ZipEntryLayout ZipWriter::write_entry(std::string_view name, std::uint16_t method, std::uint16_t flags,
                                      std::uint32_t crc, std::uint32_t size, std::string_view data,
                                      bool damage_local_header, bool cp437_name) {
  if (finished_) fail("zip writer: archive already finished");
  if (!is_ascii(name) && !cp437_name) flags |= kZipFlagUtf8;
  ZipEntryLayout layout;
  layout.header_offset = offset_;
  std::string header;
  put_u32(header, damage_local_header ? 0x04034b51u : 0x04034b50u);
  put_u16(header, 20);  // version needed
  put_u16(header, flags);
  put_u16(header, method);
  put_u16(header, 0);       // time
  put_u16(header, 0x21);    // date: 1980-01-01
  put_u32(header, crc);
  put_u32(header, to_u32(data.size(), "compressed size"));
  put_u32(header, size);
  put_u16(header, static_cast<std::uint16_t>(name.size()));
  put_u16(header, 0);  // extra length
  header.append(name);
  put(header);
  layout.data_offset = offset_;
  layout.data_size = data.size();
  put(data);
  central_.push_back(Central{std::string(name), method, flags, crc, static_cast<std::uint32_t>(data.size()), size,
                             to_u32(layout.header_offset, "entry offset")});
  return layout;
}

ZipEntryLayout ZipWriter::add(const ZipEntrySpec& e) {
  std::uint32_t crc = e.crc.value_or(crc32_of(e.data));
  std::uint32_t size = e.declared_size.value_or(to_u32(e.data.size(), "entry size"));
  std::string compressed;
  if (!e.raw_data && e.method == kZipDeflate) compressed = deflate_raw(e.data);
  std::string_view bytes = e.raw_data ? std::string_view(*e.raw_data)
                           : e.method == kZipDeflate ? std::string_view(compressed)
                                                     : std::string_view(e.data);
  return write_entry(e.name, e.method, e.flags, crc, size, bytes, e.damage_local_header, e.cp437_name);
}

ZipEntryLayout ZipWriter::add_compressed(std::string_view name, std::string_view compressed, std::uint32_t crc,
                                         std::uint32_t size, std::uint16_t method) {
  return write_entry(name, method, 0, crc, size, compressed, false);
}

void ZipWriter::finish() {
  if (finished_) return;
  finished_ = true;
  if (central_.size() > 0xFFFF) fail("zip writer: too many entries");
  std::uint64_t cd_offset = offset_;
  for (const Central& c : central_) {
    std::string rec;
    put_u32(rec, 0x02014b50u);
    put_u16(rec, 0x031E);  // made by: unix, 3.0
    put_u16(rec, 20);
    put_u16(rec, c.flags);
    put_u16(rec, c.method);
    put_u16(rec, 0);
    put_u16(rec, 0x21);
    put_u32(rec, c.crc);
    put_u32(rec, c.compressed_size);
    put_u32(rec, c.size);
    put_u16(rec, static_cast<std::uint16_t>(c.name.size()));
    put_u16(rec, 0);  // extra
    put_u16(rec, 0);  // comment
    put_u16(rec, 0);  // disk
    put_u16(rec, 0);  // internal attributes
    bool dir = !c.name.empty() && c.name.back() == '/';
    put_u32(rec, dir ? 0x41ED0010u : 0x81A40000u);  // unix mode 0755 dir / 0644 file
    put_u32(rec, c.header_offset);
    rec.append(c.name);
    put(rec);
  }
  std::uint64_t cd_size = offset_ - cd_offset;
  std::string end;
  put_u32(end, 0x06054b50u);
  put_u16(end, 0);
  put_u16(end, 0);
  put_u16(end, static_cast<std::uint16_t>(central_.size()));
  put_u16(end, static_cast<std::uint16_t>(central_.size()));
  put_u32(end, to_u32(cd_size, "central directory size"));
  put_u32(end, to_u32(cd_offset, "central directory offset"));
  put_u16(end, 0);
  put(end);
}

std::string build_zip(const std::vector<ZipEntrySpec>& entries, std::vector<ZipEntryLayout>* layout) {
  std::string out;
  ZipWriter writer([&out](std::string_view bytes) { out.append(bytes); });
  for (const ZipEntrySpec& e : entries) {
    ZipEntryLayout l = writer.add(e);
    if (layout) layout->push_back(l);
  }
  writer.finish();
  return out;
}

}  // namespace torvel::testkit
