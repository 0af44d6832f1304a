/*
 * Pins down what counts as a version name, how its parts are read and compared, and two smaller
 * helpers, the size of junction data and random ids. The name test looks at the form alone, while
 * parsing also needs each part to fit in 32 bits, so a text can be a valid name and still fail to
 * parse. Errors are compared by their rendered text.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "engine/files.h"
#include "engine/versions.h"
#include "tests/primitives/fixture.h"

namespace torvel::engine {
namespace {

using torvel::testing::error_of;

TEST(VersionName, Table) {
  struct Case {
    const char* text;
    bool name;
    const char* parsed;  // "major.minor.patch" or the error
  };
  const Case cases[] = {
      {"1.2.3", true, "1.2.3"},
      {"0.7.4", true, "0.7.4"},
      {"1.02.3", true, "1.2.3"},
      {"0000000000000000000007.0.01", true, "7.0.1"},  // leading zeros don't count, however many
      {"4294967295.4294967295.4294967295", true, "4294967295.4294967295.4294967295"},
      {"4294967296.0.0", true, "number too large to fit in target type"},
      {"0.0.99999999999999999999", true, "number too large to fit in target type"},
      {"1.2", false, "invalid version"},
      {"1.2.3.4", false, "invalid version"},
      {"1..3", false, "invalid version"},
      {".1.2", false, "invalid version"},
      {"1.2.", false, "invalid version"},
      {"1.2.a", false, "invalid version"},
      {"1.2.3 ", false, "invalid version"},
      {" 1.2.3", false, "invalid version"},
      {"+1.2.3", false, "invalid version"},
      {"-1.2.3", false, "invalid version"},
      {"1.2.3\n", false, "invalid version"},
      {"", false, "invalid version"},
      {"..", false, "invalid version"},
      {"\xD9\xA1.2.3", false, "invalid version"},  // a non-ASCII digit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The two columns can disagree: "4294967296.0.0" has the form of a name, but its first part is
    // one above the 32-bit maximum.
    EXPECT_EQ(is_version_name(c.text), c.name);
    std::string got;
    try {
      Version v = parse_version(c.text);
      // Rebuilt from the numbers, which drops leading zeros: "1.02.3" comes back as "1.2.3".
      got = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
    } catch (const Error& e) {
      got = e.render();
    }
    EXPECT_EQ(got, c.parsed);
  }
}

// Text order would fail here: "0.10.0" sorts before "0.9.9", and "2.3.10" before "2.3.4".
TEST(VersionName, ComparesPartByPartAsNumbers) {
  EXPECT_GT(parse_version("0.10.0"), parse_version("0.9.9"));
  EXPECT_GT(parse_version("1.0.0"), parse_version("0.99.99"));
  EXPECT_LT(parse_version("2.3.4"), parse_version("2.3.10"));
  EXPECT_EQ(parse_version("1.02.3"), parse_version("1.2.3"));
}

// Parts are converted only when asked for, so the oversized third part does not disturb the first
// two. The failed part counts as consumed, and the next call reports the end.
TEST(VersionName, PartsComeOneByOne) {
  VersionSplit split{"10.0.4294967296"};
  EXPECT_EQ(next_version_part(split), 10u);
  EXPECT_EQ(next_version_part(split), 0u);
  EXPECT_EQ(error_of([&] { next_version_part(split); }), "number too large to fit in target type");
  EXPECT_EQ(next_version_part(split), std::nullopt);
}

TEST(VersionName, JunctionDataSizeLimit) {
  // 4089 UTF-16 units of target make exactly 16384 bytes, the most the file system takes.
  fs::path at_limit = "/" + std::string(4088, 'a');
  EXPECT_EQ(junction_reparse_size(at_limit), kMaxJunctionBuffer);
  // One unit more costs 4 bytes, because the target is counted twice at 2 bytes a unit.
  EXPECT_EQ(junction_reparse_size("/" + std::string(4089, 'a')), kMaxJunctionBuffer + 2 * 2);
  // The \\?\ form of a canonical path counts without its prefix; a non-BMP character is two units.
  EXPECT_EQ(junction_reparse_size(R"(\\?\C:\x)"), junction_reparse_size(R"(C:\x)"));
  // The slash and a surrogate pair make 3 units, so the size is 2 * 10 + 20 = 40 bytes. By the
  // same sum 4089 units give 2 * (4 + 4089 + 4089) + 20 = 16384.
  EXPECT_EQ(junction_reparse_size("/\xF0\x9F\x8F\x81"), 2 * (4 + 3 + 3) + 20);
}

TEST(RandomHexId, ThirtyTwoLowerHexDigitsFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = random_hex_id();
    ASSERT_EQ(id.size(), 32u) << id;
    for (char c : id) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a repeated id would leave fewer than 200.
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace torvel::engine
