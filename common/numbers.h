#pragma once
// Unsigned decimal integers as the program reads them from command lines and file names: an
// optional leading "+", then digits only. Errors: "cannot parse integer from empty string",
// "invalid digit found in string", "number too large to fit in target type".
#include <cstdint>
#include <string_view>

namespace torvel {

std::uint32_t parse_u32(std::string_view text);
std::uint64_t parse_u64(std::string_view text);

}  // namespace torvel
