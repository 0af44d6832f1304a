/*
 * Turns bytes into text forms and back: base64, UTF-8 checks and repair, UTF-16, hex ids, time
 * stamps and exit phrases. The UTF-8 checks step through the input one sequence at a time and
 * share the lead-byte rules of utf8_lead; utf8_to_utf16 repairs its input through utf8_lenient
 * first, so its own loop can take lengths straight from lead bytes. The id functions draw through
 * random_bytes. Nothing is kept between calls. Malformed base64 yields nullopt, while utf8_strict
 * and a failing random generator throw through fail.
 */
#include "common/encoding.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>

#include "common/error.h"
#include "common/hash.h"

namespace torvel {

static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Without the cast to unsigned char, bytes from 0x80 up could be sign-extended and overwrite the
  // higher bits of v.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte fills two characters: "M" is 0x4D, so v is 0x4D0000, the six-bit groups are
  // 19 and 16, and the result is "TQ==".
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    unsigned v = b(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

static int decode_char(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Works in groups of four and gives up at the first deviation, so no partial result gets out.
// Empty text is valid and decodes to an empty string, which is not the same as nullopt.
std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Padding counts in the last two places of the final group; an earlier '=' goes on to
      // decode_char, which returns -1 for it.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad) return std::nullopt;  // data after padding
      v[k] = decode_char(c);
      if (v[k] < 0) return std::nullopt;
    }
    unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // Canonical form only: bits below the padding must be zero.
    if (pad == 2 && (n & 0xFFFF)) return std::nullopt;
    // "TWE=" gives n = 0x4D6100 and decodes to "Ma"; "TWF=" gives 0x4D6140, whose low byte is not
    // zero, and is refused. Two texts therefore never decode to the same bytes.
    if (pad == 1 && (n & 0xFF)) return std::nullopt;
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

// What a lead byte announces: the sequence length and the range of the byte after it; false for a
// byte that cannot lead a sequence of two or more.
static bool utf8_lead(unsigned char c, std::size_t& n, unsigned char& lo, unsigned char& hi) {
  // The full continuation range, narrowed below for four leads: after E0 or F0 a lower byte would
  // make an overlong form, after ED a higher one a surrogate, after F4 a higher one a code point
  // beyond U+10FFFF. C0 and C1 lead nothing, since they could only begin overlong forms.
  lo = 0x80;
  hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c == 0xE0) { n = 3; lo = 0xA0; }
  else if (c >= 0xE1 && c <= 0xEC) n = 3;
  else if (c == 0xED) { n = 3; hi = 0x9F; }
  else if (c >= 0xEE && c <= 0xEF) n = 3;
  else if (c == 0xF0) { n = 4; lo = 0x90; }
  else if (c >= 0xF1 && c <= 0xF3) n = 4;
  else if (c == 0xF4) { n = 4; hi = 0x8F; }
  else return false;
  return true;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is malformed.
static std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned char lo, hi;
  if (!utf8_lead(c, n, lo, hi)) return 0;
  // A sequence cut off by the end of the input is malformed; this test has to come before the
  // reads of the following bytes.
  if (i + n > s.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  return n;
}

// Length of the maximal prefix at s[i] that could start a valid sequence (at least 1): one
// replacement character stands for all of it, as common lossy decoders do.
static std::size_t utf8_invalid_prefix(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  std::size_t n;
  unsigned char lo, hi;
  if (!utf8_lead(at(i), n, lo, hi)) return 1;
  std::size_t k = 1;
  if (i + k < s.size() && at(i + k) >= lo && at(i + k) <= hi) {
    ++k;
    while (k < n && i + k < s.size() && at(i + k) >= 0x80 && at(i + k) <= 0xBF) ++k;
  }
  // E2 82 41 gives 2: 82 may follow E2 but 41 continues nothing, so the 'A' survives after a
  // single U+FFFD. ED A0 80 gives 1, as A0 is above the limit after ED, and ends up as three
  // replacements.
  return k;
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = utf8_sequence(bytes, i);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string utf8_strict(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) fail("invalid utf-8");
  return std::string(bytes);
}

std::string utf8_lenient(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = utf8_sequence(bytes, i);
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += utf8_invalid_prefix(bytes, i);
    }
  }
  return out;
}

// The size of cp picks a length of 1 to 4 bytes. U+20AC takes the third branch: 0xE0 | 2, 0x80 |
// 0x02 and 0x80 | 0x2C give E2 82 AC. Surrogates are not checked here, so the caller has to
// replace them first.
static void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string utf16_to_utf8_lenient(std::u16string_view units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      char32_t cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      append_utf8(out, cp);
      // Steps over the low half, which the loop would otherwise meet alone and replace by U+FFFD.
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

std::u16string utf8_to_utf16(std::string_view utf8) {
  // The loop below does no checks of its own: on unrepaired input a cut-off sequence would make it
  // read past the end.
  std::string valid = utf8_lenient(utf8);
  std::u16string out;
  for (std::size_t i = 0; i < valid.size();) {
    auto c = static_cast<unsigned char>(valid[i]);
    char32_t cp;
    std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    i += n;
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600: the upper ten bits, 0x3D, give D83D and the lower ten, 0x200, give
      // DE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

bool is_lower_hex(std::string_view text, std::size_t length) noexcept {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_lower_hex_64(std::string_view text) noexcept { return is_lower_hex(text, 64); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Folds A-Z without regard to locale; bytes beyond ASCII must match exactly, so accented letters
// of different case are unequal.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void random_bytes(void* out, std::size_t size) {
  // RAND_bytes takes an int count: feed it in pieces so a large request is filled whole.
  auto* p = static_cast<unsigned char*>(out);
  // A size of 0 draws nothing. A failure part-way throws with earlier pieces already written, so
  // the buffer must not be used then.
  while (size > 0) {
    const std::size_t piece = std::min<std::size_t>(size, 1 << 20);
    if (RAND_bytes(p, static_cast<int>(piece)) != 1) fail("random generator failed");
    p += piece;
    size -= piece;
  }
}

std::string random_id_32() {
  std::array<unsigned char, 16> b;
  random_bytes(b.data(), b.size());
  return hex_lower(b.data(), b.size());
}

std::string random_id_64() {
  std::array<unsigned char, 32> b;
  random_bytes(b.data(), b.size());
  return hex_lower(b.data(), b.size());
}

std::string random_alnum(std::size_t n) {
  static const char chars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  out.reserve(n);
  // Skipped bytes can leave a round of 32 short even for a small n, so rounds repeat until the
  // length is reached.
  while (out.size() < n) {
    unsigned char b[32];
    random_bytes(b, sizeof b);
    for (unsigned char c : b) {
      if (c >= 248) continue;  // 248 = 62 * 4: keeps the choice uniform
      out += chars[c % 62];
      if (out.size() == n) break;
    }
  }
  return out;
}

std::string utc_timestamp(std::int64_t unix_millis) {
  // Civil-calendar arithmetic of the standard library: no platform time call, any range.
  using namespace std::chrono;
  const sys_time<milliseconds> t{milliseconds(unix_millis)};
  // floor rounds down before 1970 as well, which keeps the time of day from going negative: -1
  // falls on the day before the epoch and renders as 1969-12-31T23:59:59.999Z.
  const auto day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> time{t - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
  return buf;
}

std::string utc_timestamp_now() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return utc_timestamp(ms);
}

std::string render_exit_code(std::uint32_t code) {
  // 0x7FFFFFFF still prints in decimal, as 2147483647; hexadecimal starts one above it.
  if (code & 0x80000000u) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", code);
    return std::string("exit code: ") + buf;
  }
  return "exit code: " + std::to_string(code);
}

std::string render_signal(int signal) { return "signal: " + std::to_string(signal); }

// Unicode White_Space, as a trim of both ends sees it.
static bool is_white_space(char32_t c) {
  // U+200B lies just past the range that ends at 0x200A, so a zero-width space is not trimmed.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point starting at `i` of valid UTF-8; sets `n` to its length.
static char32_t decode_at(std::string_view s, std::size_t i, std::size_t& n) {
  auto c = static_cast<unsigned char>(s[i]);
  // The length comes from the lead byte alone, with no bounds check, so `i` must stand at the
  // start of a complete sequence.
  n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// The result is a view into the caller's bytes, which must outlive it. Text made up of white space
// alone comes back empty.
std::string_view trim_white_space(std::string_view text) {
  std::size_t n = 0;
  while (!text.empty() && is_white_space(decode_at(text, 0, n))) text.remove_prefix(n);
  while (!text.empty()) {
    // Walks back over continuation bytes to the lead of the last character. For "a" followed by E2
    // 80 83, start goes from 3 to 1, decode_at reads U+2003 and three bytes are removed.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(decode_at(text, start, n))) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

}  // namespace torvel
