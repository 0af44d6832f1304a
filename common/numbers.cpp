/*
 * Reads unsigned decimal text through one template for both widths, failing instead of returning a
 * partial or wrapped value.
 */
#include "common/numbers.h"

#include <charconv>
#include <limits>

#include "common/error.h"

namespace torvel {

namespace {

template <class T>
T parse_unsigned(std::string_view text) {
  if (text.empty()) fail("cannot parse integer from empty string");
  // Drops one sign only: "+7" gives 7, "+" alone is then empty, and "++7" fails on its second
  // plus.
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) fail("invalid digit found in string");
  for (char c : text)
    if (c < '0' || c > '9') fail("invalid digit found in string");
  T value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The text holds digits only by now, so 4294967296 read as 32 bits fails here.
  if (ec == std::errc::result_out_of_range) fail("number too large to fit in target type");
  if (ec != std::errc() || end != text.data() + text.size()) fail("invalid digit found in string");
  return value;
}

}  // namespace

std::uint32_t parse_u32(std::string_view text) { return parse_unsigned<std::uint32_t>(text); }
std::uint64_t parse_u64(std::string_view text) { return parse_unsigned<std::uint64_t>(text); }

}  // namespace torvel
