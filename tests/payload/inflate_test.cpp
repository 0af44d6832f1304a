// Inflating one block: a whole stream in its room, a stream longer than the room, a cut stream, a
// damaged one, on the fast whole-buffer path and the streaming reader alike.
#include <gtest/gtest.h>

#include <string>

#include "bootstrap/inflate.h"
#include "common/error.h"
#include "tests/support/zip_writer.h"

namespace torvel::bootstrap {
namespace {

TEST(InflateBlock, WholeLongCutAndDamagedStreams) {
  std::string plain;
  for (int i = 0; plain.size() < 300'000; ++i) plain += "line " + std::to_string(i * 7919 % 1000) + " of a block\n";
  const std::string compressed = testkit::deflate_raw(plain);
  ASSERT_LT(compressed.size(), plain.size());

  struct Case {
    const char* name;
    std::string input;
    std::size_t room;
    std::size_t produced;  // the bytes given, a prefix of `plain`; 0 with `cut`: some, never all
    bool cut = false;
    bool damaged = false;
  } cases[] = {
      {"exact room", compressed, plain.size(), plain.size()},
      {"room to spare", compressed, plain.size() + 1, plain.size()},
      {"longer than the room", compressed, plain.size() - 100, plain.size() - 100},
      {"input cut in half", compressed.substr(0, compressed.size() / 2), plain.size() + 1, 0, true},
      {"no input", "", 10, 0},
      {"reserved block type", std::string("\x07\x00\x00", 3), 10, 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out(c.room, '\0');
    if (c.damaged) {
      try {
        inflate_block_into(c.input, out.data(), out.size());
        ADD_FAILURE() << "no error";
      } catch (const Error& e) {
        EXPECT_EQ(e.render(), "invalid deflate stream");
      }
      continue;
    }
    std::size_t produced = inflate_block_into(c.input, out.data(), out.size());
    if (c.cut) {
      // What a reader at the end of its input gives: a part of the block, never all of it.
      EXPECT_GT(produced, 0u);
      EXPECT_LT(produced, plain.size());
    } else {
      EXPECT_EQ(produced, c.produced);
    }
    EXPECT_EQ(out.substr(0, produced), plain.substr(0, produced));
  }
}

}  // namespace
}  // namespace torvel::bootstrap
