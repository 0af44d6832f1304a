#pragma once
// Base64 (standard alphabet, padded), UTF-8 checks and conversions, random ids, time stamps and
// the rendering of exit statuses.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace torvel {

std::string base64_encode(std::string_view bytes);
// Standard alphabet with padding, nothing else; nullopt on any deviation.
std::optional<std::string> base64_decode(std::string_view text);

bool is_valid_utf8(std::string_view bytes) noexcept;
// Strict: throws Error("invalid utf-8") on malformed input.
std::string utf8_strict(std::string_view bytes);
// Lenient: every malformed sequence becomes U+FFFD.
std::string utf8_lenient(std::string_view bytes);
// UTF-16 code units to UTF-8; unpaired surrogates become U+FFFD.
std::string utf16_to_utf8_lenient(std::u16string_view units);
std::u16string utf8_to_utf16(std::string_view utf8);

// Valid UTF-8 without Unicode White_Space at both ends.
std::string_view trim_white_space(std::string_view text);

std::string ascii_lower(std::string_view text);
// Exactly `length` characters, each 0-9 or a-f (ids, hashes, tokens in names and files).
bool is_lower_hex(std::string_view text, std::size_t length) noexcept;
// Exactly 64 characters, each 0-9 or a-f (hashes, capability tokens, control sets).
bool is_lower_hex_64(std::string_view text) noexcept;
bool equals_ignore_ascii_case(std::string_view a, std::string_view b) noexcept;

// Cryptographically random bytes from the system's generator.
void random_bytes(void* out, std::size_t size);
// 16 random bytes as 32 lower-case hex digits.
std::string random_id_32();
// 32 random bytes as 64 lower-case hex digits (control nonces).
std::string random_id_64();
// n random characters from a-z, A-Z, 0-9 (temporary names).
std::string random_alnum(std::size_t n);

// Current UTC time as "2026-12-21T17:59:23.123Z".
std::string utc_timestamp_now();
std::string utc_timestamp(std::int64_t unix_millis);

// "exit code: 3", or "exit code: 0x80000003" when the highest bit of the 32-bit status is set.
// A process ended by a signal on this machine renders as "signal: 9" (Windows has no such case;
// its forced ends arrive as exit codes).
std::string render_exit_code(std::uint32_t code);
std::string render_signal(int signal);

}  // namespace torvel
