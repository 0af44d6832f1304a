#include "bootstrap/inflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <memory>

#include "common/error.h"

namespace torvel::bootstrap {

namespace {

std::size_t inflate_core(std::string_view compressed, char* out, std::size_t limit, bool input_end_is_stream_end) {
  z_stream stream{};
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) fail("deflate unavailable");
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  stream.next_out = reinterpret_cast<Bytef*>(out);
  stream.avail_out = static_cast<uInt>(limit);
  int rc = Z_OK;
  while (stream.avail_out > 0 && rc == Z_OK) rc = inflate(&stream, Z_NO_FLUSH);
  std::size_t produced = limit - stream.avail_out;
  bool input_ended = stream.avail_in == 0;
  inflateEnd(&stream);
  // With the input used up and room left, a further inflate call makes no progress and returns
  // Z_BUF_ERROR, which ends the loop. Only inflate_block_into accepts that as the end.
  if (input_end_is_stream_end && rc == Z_BUF_ERROR && input_ended) return produced;
  // Running out of room is fine (the length check catches it); a stream that ends early is not.
  if (rc != Z_STREAM_END && !(rc == Z_OK && stream.avail_out == 0) && !(rc == Z_BUF_ERROR && stream.avail_out == 0))
    fail("invalid deflate stream");
  return produced;
}

}  // namespace

std::size_t inflate_raw_into(std::string_view compressed, char* out, std::size_t limit) {
  return inflate_core(compressed, out, limit, false);
}

std::size_t inflate_block_into(std::string_view compressed, char* out, std::size_t limit) {
  // libdeflate inflates a whole buffer about twice as fast as zlib. It answers only a stream that
  // ends within the input and the room; a cut, long or damaged one goes through zlib, whose reading
  // the callers' length checks and texts are made for.
  struct Free {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
  };
  thread_local std::unique_ptr<libdeflate_decompressor, Free> decompressor(libdeflate_alloc_decompressor());
  if (decompressor) {
    std::size_t produced = 0;
    if (libdeflate_deflate_decompress(decompressor.get(), compressed.data(), compressed.size(), out, limit, &produced) ==
        LIBDEFLATE_SUCCESS)
      return produced;
  }
  return inflate_core(compressed, out, limit, true);
}

// Output is cut at limit without an error, so a result of exactly limit bytes may be incomplete.
std::string inflate_raw(std::string_view compressed, std::size_t limit) {
  std::string out(limit, '\0');
  out.resize(inflate_raw_into(compressed, out.data(), limit));
  return out;
}

}  // namespace torvel::bootstrap
