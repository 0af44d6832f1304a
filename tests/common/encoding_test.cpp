/*
 * Pins down the text helpers with fixed input and output pairs: Base64, UTF-8 and UTF-16
 * conversion, ASCII case folding, random identifiers, timestamps and exit code texts. Non-ASCII
 * data is mostly spelled as byte escapes, so the exact bytes are visible in the source. The tests
 * share no state. Where the output is random or depends on the clock, its shape is checked instead
 * of its value.
 */
#include "common/encoding.h"

#include <gtest/gtest.h>

#include <set>

#include "common/error.h"

namespace torvel {
namespace {

// Every character of `text` is one of `allowed` and there are `n` of them.
bool made_of(const std::string& text, std::string_view allowed, std::size_t n) {
  // The length needs its own test, since find_first_not_of alone would accept a shorter text, even
  // an empty one.
  return text.size() == n && text.find_first_not_of(allowed) == std::string::npos;
}

constexpr std::string_view kHex = "0123456789abcdef";
constexpr std::string_view kAlnum = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

TEST(Base64, RoundTripsEveryLengthAndKnownVectors) {
  // One leftover byte gives `==`, two give `=`, and a full group of three gives no padding. FF FE
  // FD encodes to `//79`, which reaches the `/` of the standard alphabet.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},           {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xFF\xFE\xFD", "//79"},
      {"C:\\Users\\\xC3\xA9", "QzpcVXNlcnNcw6k="},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode(text), bytes) << text;
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // The lengths run 0, 7, 14 up to 252. As 7 leaves remainder 1 when divided by 3, they pass
  // through all three padding cases.
  for (std::size_t n = 0; n <= all.size(); n += 7) EXPECT_EQ(base64_decode(base64_encode(all.substr(0, n))), all.substr(0, n));
}

TEST(Base64, RefusesEveryDeviationFromThePaddedStandardForm) {
  // `Zh==` shows the trailing bits: Z is 25 and h is 33, in bits 011001 100001. The first eight
  // make 'f' and 0001 is left over, which must be zero, so only `Zg==` is accepted for 'f'.
  const char* bad[] = {
      "Zg",        // no padding
      "Zg=",       // short padding
      "Zm9",       // length not a multiple of 4
      "Zm9vY",     //
      "Z===",      // too much padding
      "====",      //
      "Zg==Zg==",  // padding in the middle
      "Zm=v",      // data after padding
      "Zh==",      // non-canonical trailing bits (one byte)
      "Zm9=",      // non-canonical trailing bits (two bytes)
      "Zm9v-_==",  // URL-safe alphabet
      "Zm9v\n",    // line break
      " Zm9v",     // white space
      "Zm9v====",  // a whole quad of padding
      "Zm\xC3\xA9",  // non-ASCII
  };
  for (const char* text : bad) EXPECT_EQ(base64_decode(text), std::nullopt) << text;
}

TEST(Utf8, StrictAndLenientReading) {
  EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x98\x80"));
  EXPECT_EQ(utf8_strict("ok\xC3\xA9"), "ok\xC3\xA9");
  try {
    utf8_strict("a\xFF");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.render(), "invalid utf-8");
  }
  const std::string R = "\xEF\xBF\xBD";
  // One replacement stands for the longest start of a sequence that could still have become valid:
  // F0 9F 98 gives one, while ED A0 can begin nothing valid, so its bytes are replaced singly.
  // Literals are split before a letter such as b because a hex escape takes in every hex digit
  // that follows it.
  const std::pair<std::string, std::string> lenient[] = {
      {"a\xFF" "b", "a" + R + "b"},
      {"\xC3", R},                                  // truncated two-byte sequence
      {"\xC0\xAF", R + R},                          // overlong: each byte on its own
      {"\xED\xA0\x80", R + R + R},                  // encoded surrogate
      {"\xF0\x9F\x98", R},                          // truncated four-byte sequence: one replacement
      {"\xF0\x9F\x98" "A", R + "A"},
      {"\xF4\x90\x80\x80", R + R + R + R},          // beyond U+10FFFF
      {"\xE2\x82", R},                              //
      {"\x80\x80", R + R},                          // lone continuation bytes
      {"ok\xC3\xA9", "ok\xC3\xA9"},
  };
  for (const auto& [in, out] : lenient) {
    // Ties both readers together: if the lenient one has to change the text, the strict check must
    // refuse it.
    EXPECT_FALSE(in != out && is_valid_utf8(in));
    EXPECT_EQ(utf8_lenient(in), out) << in;
  }
}

TEST(Utf16, ConvertsBothWaysWithReplacementForUnpairedSurrogates) {
  // U+1F600 needs a surrogate pair: less 0x10000 it is 0xF600, whose upper ten bits 0x3D give D83D
  // and whose lower ten 0x200 give DE00.
  EXPECT_EQ(utf8_to_utf16("a\xC3\xA9\xE2\x80\xA6\xF0\x9F\x98\x80"), (std::u16string{u'a', 0xE9, 0x2026, 0xD83D, 0xDE00}));
  EXPECT_EQ(utf16_to_utf8_lenient(u"a\u00E9\u2026\U0001F600"), "a\xC3\xA9\xE2\x80\xA6\xF0\x9F\x98\x80");
  EXPECT_EQ(utf16_to_utf8_lenient(std::u16string{0xD83D, u'x'}), "\xEF\xBF\xBDx");
  // A low surrogate before a high one is no pair, so each unit gets its own replacement.
  EXPECT_EQ(utf16_to_utf8_lenient(std::u16string{0xDE00, 0xD83D}), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_to_utf16("\xFF"), std::u16string{0xFFFD});
  EXPECT_EQ(utf16_to_utf8_lenient(utf8_to_utf16("C:\\Users\\\xC3\xA9l\xC3\xA8ve")), "C:\\Users\\\xC3\xA9l\xC3\xA8ve");
}

TEST(Text, AsciiCaseOnly) {
  EXPECT_EQ(ascii_lower("QEL Torvel.EXE \xC3\x89"), "qel torvel.exe \xC3\x89");
  EXPECT_TRUE(equals_ignore_ascii_case("C:\\Users\\Ann", "c:\\users\\ANN"));
  // These are the capital and small forms of one accented letter; bytes outside ASCII must match
  // exactly.
  EXPECT_FALSE(equals_ignore_ascii_case("\xC3\x89", "\xC3\xA9"));
  EXPECT_FALSE(equals_ignore_ascii_case("ab", "abc"));
}

TEST(RandomIds, ShapeAndCharacterSets) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string a = random_id_32(), b = random_id_64(), c = random_alnum(6);
    EXPECT_TRUE(made_of(a, kHex, 32)) << a;
    EXPECT_TRUE(made_of(b, kHex, 64)) << b;
    EXPECT_TRUE(made_of(c, kAlnum, 6)) << c;
    seen.insert(a);
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(random_alnum(0), "");
  EXPECT_EQ(random_alnum(1000).size(), 1000u);
}

TEST(Timestamps, IsoUtcWithMillisecondsAndZ) {
  EXPECT_EQ(utc_timestamp(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(utc_timestamp(1797875963123), "2026-12-21T17:59:23.123Z");
  EXPECT_EQ(utc_timestamp(951782400000), "2000-02-29T00:00:00.000Z");
  // Times before 1970 round down: -1 ms is 999 ms into the second before the epoch, not a negative
  // fraction.
  EXPECT_EQ(utc_timestamp(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(utc_timestamp(253402300799999), "9999-12-31T23:59:59.999Z");
  std::string now = utc_timestamp_now();
  std::string shape = now;
  // Turning each digit into 9 leaves only the layout to compare.
  for (char& c : shape)
    if (c >= '0' && c <= '9') c = '9';
  EXPECT_EQ(shape, "9999-99-99T99:99:99.999Z") << now;
  // Comparing as text works because the fields have fixed widths and run from the year downwards.
  EXPECT_GE(now, "2026-");
}

TEST(ExitCodes, DecimalOrEightHexDigitsWhenTheHighBitIsSet) {
  EXPECT_EQ(render_exit_code(0), "exit code: 0");
  EXPECT_EQ(render_exit_code(3), "exit code: 3");
  // The largest value without the high bit, so it is still decimal.
  EXPECT_EQ(render_exit_code(0x7FFFFFFF), "exit code: 2147483647");
  EXPECT_EQ(render_exit_code(0x80000003), "exit code: 0x80000003");
  EXPECT_EQ(render_exit_code(0xC0000005), "exit code: 0xc0000005");
  EXPECT_EQ(render_exit_code(0xFFFFFFFF), "exit code: 0xffffffff");
  EXPECT_EQ(render_signal(9), "signal: 9");
}

}  // namespace
}  // namespace torvel
