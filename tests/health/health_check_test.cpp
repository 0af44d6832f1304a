// The startup health check against the fake product started from a real version folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "engine/health.h"
#include "engine/versions.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "tests/support/error_text.h"
#include "tests/support/file_bytes.h"
#include "tests/support/installed_product.h"
#include "tests/support/release_server.h"

namespace torvel::health_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Value;
using testkit::error_of;

// Starts the fake product through engine::check_startup_health and compares the error text that
// comes back, with "<no error>" standing for success. SetUp installs 0.7.4, then a test scripts
// the product's "health" role or changes the installation files, and calls check(). The outcome is
// read from three places: the returned text, the ready- files left in the updates folder, and the
// product's own record of how it was started. TearDown then requires that no started product has
// outlived the test.
class HealthCheck : public testkit::InstalledProductTest {
 protected:
  void SetUp() override { install_version("0.7.4"); }
  // Only direct children of the test process count, so an unrelated copy elsewhere on the machine
  // does not matter. The rows that set hang pass here only if the check has ended the product
  // itself.
  void TearDown() override {
    for (const auto& entry : platform::process_snapshot())
      EXPECT_NE(entry.parent_pid, platform::current_pid()) << "a fake product still runs: " << entry.image;
  }
  // Gives bare file names in no particular order; callers join them to context.updates again.
  std::vector<std::string> readiness_files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(context.updates))
      if (e.path().filename().string().starts_with("ready-")) out.push_back(e.path().filename().string());
    return out;
  }
  std::string check() { return error_of([&] { engine::check_startup_health(context); }); }
};

TEST_F(HealthCheck, ReadinessTable) {
  struct Case {
    const char* name;
    Value behaviour;
    engine::HealthTimings timings;
    std::string error;
  };
  // Both limits lie above the 4 s bound at the end of the loop, so a row using these timings must
  // be decided by what the product does, not by a deadline.
  const engine::HealthTimings fast{.health_poll = 5ms, .ready_limit = 5s, .exit_limit = 5s};
  // Readiness is seen while the product still runs: it exits long after the first deadline.
  // A sanitized fake product under a loaded machine may need most of a second to start.
  const engine::HealthTimings short_ready{.health_poll = 5ms, .ready_limit = 1s, .exit_limit = 5s};
  // For the row that is ready but hangs: the exit limit has to run out there, and 5 s would break
  // the 4 s bound.
  const engine::HealthTimings short_both{.health_poll = 5ms, .ready_limit = 300ms, .exit_limit = 300ms};
  const Value none(nullptr);
  // A beginning of the version is not yet an error: "0.7" is waited on while the product runs and
  // becomes a wrong version once it has exited. A line end closes the text, so "0.7.3\n" is
  // refused although that product hangs. Every row sets readiness, because the file count below
  // looks that key up.
  const Case cases[] = {
      {"0.7.4 without line end while running", {{"readiness", "0.7.4"}, {"linger_ms", 3000}}, short_ready, "<no error>"},
      {"0.7.4 in parts", {{"readiness", "0."}, {"more_readiness", {{{"text", "7"}, {"delay_ms", 50}}, {{"text", ".4\r\n"}, {"delay_ms", 50}}}}},
       fast, "<no error>"},
      {"0.7 while running waits for the rest", {{"readiness", "0.7"}, {"more_readiness", {{{"text", ".4"}, {"delay_ms", 200}}}}},
       fast, "<no error>"},
      {"0.7 after exit is a wrong version", {{"readiness", "0.7"}, {"linger_ms", 200}}, fast, "wrong startup version"},
      {"another version with a line end", {{"readiness", "0.7.3\n"}, {"hang", true}}, fast, "wrong startup version"},
      {"white space only is not written", {{"readiness", " \r\n\t"}}, fast, "startup not confirmed: exit code: 0"},
      {"exit 0 without readiness", {{"readiness", none}}, fast, "startup not confirmed: exit code: 0"},
      {"exit 3 after readiness", {{"readiness", "0.7.4\n"}, {"exit_code", 3}}, fast, "startup not confirmed: exit code: 3"},
      {"never ready, never exits", {{"readiness", none}, {"hang", true}}, short_ready, "startup timed out"},
      {"ready, never exits", {{"readiness", "0.7.4"}, {"hang", true}}, short_both, "startup timed out"},
      // Read with a bound: a huge file is one that cannot be read, so no readiness.
      {"0.7.4 and 8 GB of zeros", {{"readiness", "0.7.4\n"}, {"readiness_size", 8ull << 30}}, fast,
       "startup not confirmed: exit code: 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Failing rows leave their readiness file behind, which would spoil the count of the next row.
    for (const auto& name : readiness_files()) fs::remove(context.updates / name);
    fake.role("health", c.behaviour);
    engine::ScopedHealthTimings timings(c.timings);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(check(), c.error);
    // Leaves room for the row that lingers 3 s, yet stays under the 5 s limits.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    // Removed on success only.
    EXPECT_EQ(readiness_files().size(), c.error == "<no error>" || c.behaviour["readiness"].is_null() ? 0u : 1u);
  }
}

TEST_F(HealthCheck, StartsCurrentWithTheSetupEnvironmentAndBothPaths) {
  // Both variables are set in the test's own process and must reach the product unchanged.
  testkit::ScopedEnv smoke("QEL_DESKTOP_SMOKE", "1");
  testkit::ScopedEnv local("LOCALAPPDATA", "/not/the/base");
  engine::ScopedHealthTimings timings(engine::HealthTimings{.health_poll = 5ms});
  // With no Logs folder beforehand, its presence at the end shows that this run created it.
  ASSERT_FALSE(fs::exists(context.local / "Logs"));
  EXPECT_EQ(check(), "<no error>");
  auto starts = fake.events("start");
  ASSERT_EQ(starts.size(), 1u);
  const Value& start = starts[0];
  // The link is resolved on the expected side too, so the paths compare as real folders.
  EXPECT_EQ(start["program"], fs::canonical(context.root / "Current" / "QEL Torvel.exe").string());
  EXPECT_EQ(start["args"], Value::array({"--qel-install-health"}));
  EXPECT_EQ(start["cwd"], fs::canonical(context.root / "Current").string());
  // Nothing removed, LOCALAPPDATA untouched: this is no hook command.
  EXPECT_EQ(start["vars"]["QEL_DESKTOP_SMOKE"], "1");
  EXPECT_EQ(start["vars"]["LOCALAPPDATA"], "/not/the/base");
  std::string readiness = start["vars"]["QEL_UPDATE_READINESS_PATH"];
  std::string name = fs::path(readiness).filename().string();
  // The fixed part has 16 characters, so the name must have 48. The assertion also guards the
  // substr below, which skips the 12 characters of "ready-0.7.4-" and expects 32 lowercase hex
  // digits.
  ASSERT_EQ(name.size(), std::string("ready-0.7.4-.txt").size() + 32) << name;
  EXPECT_TRUE(name.starts_with("ready-0.7.4-") && name.ends_with(".txt")) << name;
  EXPECT_EQ(name.substr(12, 32).find_first_not_of("0123456789abcdef"), std::string::npos) << name;
  EXPECT_EQ(fs::path(readiness).parent_path(), context.updates);
  EXPECT_EQ(start["vars"]["QEL_UPDATE_DIAGNOSTICS_PATH"], (context.local / "Logs" / "update-startup.log").string());
  EXPECT_TRUE(fs::is_directory(context.local / "Logs"));
}

TEST_F(HealthCheck, ActiveVersionMustBeTheCandidate) {
  install_version("0.7.3", false);
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  // The cases run in order on the same installation, each leaving its changes to the next.
  const Case cases[] = {
      {"active-version.txt names another version", [&] { testkit::write_all(context.root / "active-version.txt", "0.7.3\r\n"); }},
      {"Current points at another version", [&] {
         // Undoes the first case, so that only the link disagrees with 0.7.4.
         testkit::write_all(context.root / "active-version.txt", "0.7.4");
         platform::create_junction(context.root / "Current", context.root / "0.7.3");
       }},
  };
  for (const auto& c : cases) {
    c.arrange();
    EXPECT_EQ(check(), "active version does not match startup candidate") << c.name;
  }
  // The mismatch has to be found before anything is started.
  EXPECT_TRUE(fake.events("start").empty());
  // Read with a bound, whatever its size says.
  testkit::write_all(context.root / "active-version.txt", "0.7.4");
  // Grows the file with zeros behind the version text. Current still points at 0.7.3 here, so
  // getting the size error shows that the file is read before the link is judged.
  fs::resize_file(context.root / "active-version.txt", 8ull << 30);
  EXPECT_EQ(check(), "oversized file");
  fs::remove(context.root / "active-version.txt");
  EXPECT_NE(check(), "<no error>");
}

}  // namespace
}  // namespace torvel::health_test
