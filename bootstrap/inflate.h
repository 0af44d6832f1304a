#pragma once
// Raw deflate (RFC 1951) decompression of one compressed block.
#include <cstddef>
#include <string>
#include <string_view>

namespace torvel::bootstrap {

// Inflates at most `limit` bytes; a longer stream is cut there (the caller compares the length
// with what it expected). A damaged stream is an error.
std::string inflate_raw(std::string_view compressed, std::size_t limit);
// The same into the caller's buffer of `limit` bytes; returns the inflated length.
std::size_t inflate_raw_into(std::string_view compressed, char* out, std::size_t limit);
// The same for one block read as a stream: compressed bytes that end before the stream does give
// what they produced, as a reader at the end of its input would; the caller's length check judges it.
std::size_t inflate_block_into(std::string_view compressed, char* out, std::size_t limit);

}  // namespace torvel::bootstrap
