// The byte budget: archive entries, then product files, then copies count against one total.
// The product file's size is only declared (its blocks repeat one small block), so reaching
// 1.5 GiB costs nothing.
#include <gtest/gtest.h>

#include "bootstrap/zip.h"
#include "tests/payload/payload_fixture.h"

namespace torvel::bootstrap::test {
namespace {

// desktop/big.bin declared `big` bytes, desktop/small.txt (5 bytes), a copy of small.txt (5 bytes),
// plus a directory entry, which counts nothing.
std::string budget_release(std::uint64_t big) {
  ReleaseSpec spec;
  spec.version.clear();
  spec.runtimes.push_back({"desktop",
                           std::nullopt,
                           {ReleaseFile::text("desktop/big.bin", "x"), ReleaseFile::text("desktop/small.txt", "hello")}});
  spec.copies.push_back({"desktop/small.txt", "desktop/copy.txt"});
  spec.edit_manifest = [big](const std::string&, json::Value& m) {
    json::Value& f = m["files"][0];
    f["size"] = big;
    json::Value block = f["blocks"][0];
    f["blocks"] = json::Value::array();
    for (std::uint64_t i = 0; i < (big + BLOCK_SIZE - 1) / BLOCK_SIZE; ++i) f["blocks"].push_back(block);
  };
  spec.edit_entries = [](std::vector<ZipEntrySpec>& entries) {
    entries.push_back(testkit::zip_entry("desktop/folder/", ""));
  };
  return testkit::build_release(spec).payload;
}

std::uint64_t entries_total(const std::string& archive) {
  ZipReader zip(bytes_of(archive));
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < zip.size(); ++i)
    if (!zip.entry(i).is_directory()) total += zip.entry(i).size;
  return total;
}

class Budget : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every size below has ten digits and 768 blocks, so the entries' total stays the same.
    entries = entries_total(budget_release(PAYLOAD_BYTE_BUDGET - 1000000));
  }
  // The declared size of big.bin that makes the whole payload `over` bytes past the budget.
  std::uint64_t big_for(std::int64_t over) const {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(PAYLOAD_BYTE_BUDGET - entries - 10) + over);
  }
  std::uint64_t entries = 0;
};

TEST_F(Budget, MetExactlyIsAccepted) {
  std::string archive = budget_release(big_for(0));
  ASSERT_EQ(entries_total(archive), entries);
  Payload payload = parse_payload(bytes_of(archive), std::nullopt);
  EXPECT_EQ(payload.packs.at(0).files.at(0).size, big_for(0));
}

TEST_F(Budget, OneByteMoreIsRefusedAtTheStepThatCrossesIt) {
  // big.bin and small.txt fit, the copy does not.
  EXPECT_EQ(parse_error(budget_release(big_for(1))), "invalid payload copy");
  // big.bin fits, small.txt does not.
  EXPECT_EQ(parse_error(budget_release(big_for(6))), "invalid file");
  // big.bin alone is over.
  EXPECT_EQ(parse_error(budget_release(big_for(11))), "invalid file");
}

TEST_F(Budget, EntriesCrossItBeforeAnyFileCounts) {
  std::string archive = budget_release(big_for(0));
  {
    // The entries alone reach a lowered budget exactly: the first product file crosses it.
    ScopedPayloadBudget lowered(entries);
    EXPECT_EQ(parse_error(archive), "invalid file");
  }
  {
    ScopedPayloadBudget lowered(entries - 1);
    EXPECT_EQ(parse_error(archive), "oversized entry");
  }
  EXPECT_EQ(parse_error(archive), "<no error>");
}

TEST(BudgetSeam, DefaultsToTheRealBudget) {
  EXPECT_EQ(payload_byte_budget(), 0x60000000u);
  EXPECT_EQ(PAYLOAD_ENTRY_LIMIT, 0x2000000u);
  EXPECT_EQ(MANIFEST_ENTRY_LIMIT, 0x400000u);
  EXPECT_EQ(COPY_LIST_ENTRY_LIMIT, 0x80000u);
  EXPECT_EQ(MAX_PART_LENGTH, 0x210000u);
  EXPECT_EQ(BLOCK_SIZE, 0x200000u);
  EXPECT_EQ(MAX_PACKS, 32u);
  EXPECT_EQ(MAX_COPIES, 4096u);
}

}  // namespace
}  // namespace torvel::bootstrap::test
