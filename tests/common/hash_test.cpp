/*
 * Checks SHA-256 over memory, over input fed in pieces and over files against known digests, along
 * with the helpers that print and recognise digests in hex. For the large file, the in-memory hash
 * serves as the reference. The files live in a TempDir, which removes them when the test ends.
 */
#include "common/hash.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/tempfile.h"

namespace torvel {
namespace {

const std::string kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// The standard long vector: 1,000,000 times 'a'.
const std::string kMillionA = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

TEST(Sha256, KnownVectorsOverBytesSpansAndPieces) {
  EXPECT_EQ(sha256_hex(std::string_view()), kEmpty);
  EXPECT_EQ(sha256_hex(std::string_view("abc")), kAbc);
  const std::vector<std::uint8_t> bytes{'a', 'b', 'c'};
  EXPECT_EQ(sha256_hex(std::span<const std::uint8_t>(bytes)), kAbc);
  // Fed in uneven pieces, including empty ones.
  std::string million(1000000, 'a');
  Sha256 h;
  // The pieces are 1, 4, 13, 40 and so on: `at` moves by the old size before `piece` grows, as the
  // comma operator works from left to right. substr cuts the last piece at the end of the text.
  for (std::size_t at = 0, piece = 1; at < million.size(); at += piece, piece = piece * 3 + 1)
    h.update(std::string_view(million).substr(at, piece));
  // A null pointer with length zero must leave the digest unchanged.
  h.update(nullptr, 0);
  EXPECT_EQ(h.finish_hex(), kMillionA);
  EXPECT_EQ(sha256_hex(million), kMillionA);
}

TEST(Sha256, FilesHashAsTheirBytesAndMissingOnesFail) {
  TempDir dir(system_temp_dir(), "hash-test-");
  const struct {
    std::string content;
    const std::string& digest;
  } cases[] = {{"", kEmpty}, {"abc", kAbc}, {std::string(1000000, 'a'), kMillionA}};
  for (const auto& c : cases) {
    fs::path file = dir.path() / ("f" + std::to_string(c.content.size()));
    // The unnamed stream closes at the end of the statement, so the content is written out before
    // the file is hashed.
    std::ofstream(file, std::ios::binary) << c.content;
    EXPECT_EQ(sha256_file_hex_plain(file), c.digest) << c.content.size();
  }
  // 3 MiB and a byte: several whole pieces and a short last one.
  std::string big(3 * (1 << 20) + 1, '\0');
  // `i * 7` alone would repeat every 256 bytes; `i / 4096` makes neighbouring 4 KiB blocks differ.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  fs::path file = dir.path() / "big";
  std::ofstream(file, std::ios::binary) << big;
  EXPECT_EQ(sha256_file_hex_plain(file), sha256_hex(big));

  try {
    sha256_file_hex_plain(dir.path() / "missing");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(e.has(ErrorKind::NotFound)) << e.render();
  }
  EXPECT_THROW(sha256_file_hex_plain(dir.path()), Error);  // a folder has no bytes to hash
}

TEST(Sha256, HexShapeAndLowerCaseDigits) {
  EXPECT_TRUE(is_sha256_hex(kAbc));
  EXPECT_FALSE(is_sha256_hex(kAbc.substr(1)));
  EXPECT_FALSE(is_sha256_hex(kAbc + "0"));
  std::string upper = kAbc;
  // B is a hex digit, but a digest counts only in lower case.
  upper[0] = 'B';
  EXPECT_FALSE(is_sha256_hex(upper));
  std::string other = kAbc;
  other[5] = 'g';
  EXPECT_FALSE(is_sha256_hex(other));
  // 0x00 and 0x0f show that a byte keeps its leading zero.
  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex_lower(bytes, sizeof bytes), "000fa0ff");
}

}  // namespace
}  // namespace torvel
