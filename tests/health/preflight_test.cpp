// The update preflight: the fake product in a staged folder backs up the user's data and names
// the backup in a receipt, which the backups code then checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/encoding.h"
#include "engine/health.h"
#include "tests/support/error_text.h"
#include "tests/support/file_bytes.h"
#include "tests/support/installed_product.h"

namespace torvel::health_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Value;
using testkit::error_of;

// Runs engine::run_update_preflight on a staged folder that holds the fake product, and checks
// both the backup folder it returns and the error it reports. The product is told through its
// arguments where to write a receipt; the receipt's text names the backup, which is accepted only
// after checks on its place and version. Tests steer the product through the "preflight" role and
// look for receipts left in the updates folder.
class Preflight : public testkit::InstalledProductTest {
 protected:
  // The settings file is the user data that the backup must contain; the first test reads it back
  // from there.
  void SetUp() override {
    stage = context.root / ".stage-test";
    fs::create_directories(stage / "desktop");
    fs::copy_file(testkit::test_program("fake_product"), stage / "desktop" / "QEL Torvel.exe");
    testkit::write_all(context.local / "Data" / "settings.yaml", "theme: dark\n");
  }
  std::vector<std::string> receipts() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(context.updates))
      if (e.path().filename().string().starts_with("preflight-")) out.push_back(e.path().filename().string());
    return out;
  }
  fs::path stage;
  // A member, so the short poll interval holds for the whole test.
  engine::ScopedHealthTimings timings{engine::HealthTimings{.command_poll = 5ms}};
};

TEST_F(Preflight, VerifiedBackupOfTheProductIsTheResult) {
  fs::path backup = engine::run_update_preflight(context, stage);
  auto made = fake.events("backup");
  // Stops here unless exactly one backup was recorded, since the next lines index it.
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(backup, fs::path(made[0]["folder"].get<std::string>())) << "the receipt's text, trimmed";
  EXPECT_EQ(backup.parent_path(), context.updates / "data-backups");
  EXPECT_EQ(testkit::read_all(backup / "Data" / "settings.yaml"), "theme: dark\n");
  EXPECT_TRUE(receipts().empty()) << "the receipt is removed after reading";

  const Value start = fake.events("start").at(0);
  ASSERT_EQ(start["args"].size(), 7u);
  // The receipt name differs per run, so it is taken from the last argument and encoded again
  // below to compare the complete command line.
  std::string receipt = *base64_decode(start["args"][6].get<std::string>());
  EXPECT_EQ(start["args"], Value::array({"--qel-update-preflight", "--local-data", engine::encode_path_argument(context.base),
                                         "--target-version", "0.7.4", "--backup-receipt",
                                         engine::encode_path_argument(receipt)}));
  EXPECT_EQ(fs::path(receipt).parent_path(), context.updates);
  EXPECT_TRUE(fs::path(receipt).filename().string().starts_with("preflight-"));
  // 14 fixed characters plus 32 make 46.
  EXPECT_EQ(fs::path(receipt).filename().string().size(), std::string("preflight-.txt").size() + 32);
  EXPECT_EQ(start["cwd"], fs::canonical(stage / "desktop").string());
  // Unlike the health check, this run has LOCALAPPDATA set to the base folder.
  EXPECT_EQ(start["vars"]["LOCALAPPDATA"], context.base.string());
}

TEST_F(Preflight, FailuresInTheirOrderOfPrecedence) {
  struct Case {
    const char* name;
    Value behaviour;
    std::string error;
  };
  // The rows fix which error wins. Exit code 3 with a receipt that cannot be removed reports the
  // removal; exit code 4 without a receipt reports the exit code, not the missing file. The
  // receipt's content matters only after a successful run.
  const Case cases[] = {
      {"receipt cannot be removed, even though the run failed", {{"receipt_as_folder", true}, {"exit_code", 3}},
       "is a directory (os error 21)"},
      {"run failed, receipt written", {{"exit_code", 3}}, "process failed: exit code: 3"},
      {"run failed, no receipt", {{"exit_code", 4}, {"no_receipt", true}}, "process failed: exit code: 4"},
      {"no receipt", {{"no_receipt", true}}, "no such file or directory (os error 2)"},
      {"backup made for another version", {{"target_version", "0.7.3"}}, "wrong backup"},
      {"receipt names a folder outside the store", {{"receipt", (context.local / "Data").string() + "\n"}}, "backup outside data-backups"},
      {"receipt of 8 GB", {{"receipt_size", 8ull << 30}}, "oversized file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.role("preflight", c.behaviour);
    EXPECT_EQ(error_of([&] { engine::run_update_preflight(context, stage); }), c.error);
    // Failed runs must remove the receipt as well, even an oversized one; only the row that makes
    // it a folder may leave it.
    if (!c.behaviour.value("receipt_as_folder", false)) {
      EXPECT_TRUE(receipts().empty());
    }
    // remove_all, because the leftover is a folder; the next row expects none.
    for (const auto& name : receipts()) fs::remove_all(context.updates / name);
  }
}

TEST_F(Preflight, NoProductInTheStageIsARunFailure) {
  fs::remove(stage / "desktop" / "QEL Torvel.exe");
  // Any error will do here, as the text for a program that cannot be started is not fixed.
  EXPECT_NE(error_of([&] { engine::run_update_preflight(context, stage); }), "<no error>");
  EXPECT_TRUE(receipts().empty());
}

}  // namespace
}  // namespace torvel::health_test
