// --prepare-blocks through the built program, with the offline payload folder beside it.
#include <gtest/gtest.h>

#include <thread>

#include "common/encoding.h"
#include "platform/process.h"
#include "tests/support/fake_product_log.h"
#include "tests/support/file_bytes.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/release_builder.h"

namespace torvel::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Value;

// Gives a test its own copy of the setup program with the 0.7.4 payload folder next to it, a
// profile folder and a log for the fake product. The members are declared below the constructor
// but are built before its body runs, so the body can already use setup and fake.
class PrepareBlocks : public testkit::PlatformTest {
 protected:
  PrepareBlocks() {
    fs::copy_file(TORVEL_SETUP_EXE, setup);
    testkit::BuildOptions options;
    options.pack_folder = setup.parent_path() / "QEL-Torvel-0.7.4-Payload";
    options.keep_archives = false;
    testkit::build_release(testkit::demo_release_spec("0.7.4", testkit::test_program("fake_product")), options);
    fake.scenario(Value::object());
  }

  // Builds the arguments and environment without starting anything, so a test can still change the
  // streams. The extra arguments go last, after the fixed ones.
  platform::SpawnOptions command(std::vector<std::string> extra = {}) const {
    platform::SpawnOptions c;
    c.program = setup;
    // The profile path travels as base64, so spaces or other special characters in it cannot upset
    // the command line.
    c.args = {"--prepare-blocks", "--local-data", base64_encode(base.string())};
    c.args.insert(c.args.end(), extra.begin(), extra.end());
    // A test profile: the product's test switches name it.
    c.env_changes["LOCALAPPDATA"] = base.string();
    c.env_changes["QEL_DESKTOP_TEST_ROOT"] = base.string();
    c.env_changes["QEL_UPDATE_SMOKE"] = "1";
    return c;
  }

  fs::path cache() const { return base / "QEL Torvel" / "Updates" / "blocks"; }
  bool stage_left() const {
    std::error_code ec;
    // With the error code overload a missing Updates folder gives an empty range, so the answer is
    // false instead of an exception.
    for (const auto& e : fs::directory_iterator(base / "QEL Torvel" / "Updates", ec))
      if (e.path().filename().string().starts_with("stage-")) return true;
    return false;
  }

  fs::path setup = platform.folder("setup") / "torvel-setup";
  fs::path base = platform.folder("profile");
  testkit::FakeProductLog fake{platform.folder("fake")};
};

TEST_F(PrepareBlocks, FillsTheCacheFromTheOfflinePacks) {
  // A cache entry that does not belong to the 0.7.4 packs. The run has to remove it while it fills
  // the cache.
  fs::path stale = cache() / std::string(64, '5');
  testkit::write_all(stale / "archive.zip", "an archive of another release");
  platform::CompletedProcess done = platform::run_captured(command());
  EXPECT_TRUE(done.status.success()) << done.err;
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(stage_left());
  // The host engine was assembled from the packs and ran in prepare mode.
  std::vector<Value> requests = fake.events("request");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(Value::parse(requests[0]["line"].get<std::string>())["mode"], "prepare");
}

TEST_F(PrepareBlocks, ALaterSetupRunCancelsIt) {
  // The pause of 3000 ms keeps the first preparation busy long enough for the second one to start.
  fake.scenario(Value{{"linger_ms", 3000}});
  platform::SpawnOptions first_command = command();
  first_command.stdout_mode = first_command.stderr_mode = platform::Stdio::Pipe;
  platform::Process first = platform::Process::spawn(first_command);
  // Once the host engine runs, a second preparation (without the pause) takes the setup lock.
  for (auto until = std::chrono::steady_clock::now() + 60s; fake.events("input closed").empty();) {
    // The loop header has no step, so this limit ends the test after 60 seconds if the fake
    // product never reports the event.
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(10ms);
  }
  // The second run gets a log folder and an empty scenario of its own, so its events do not mix
  // with those of the first.
  testkit::FakeProductLog quick{platform.folder("quick")};
  quick.scenario(Value::object());
  platform::CompletedProcess second = platform::run_captured(command());
  EXPECT_TRUE(second.status.success()) << second.err;
  std::string err;
  char buffer[4096];
  // Standard error is read to its end before wait(). A child blocked on a full pipe would never
  // exit, and the wait would hang.
  for (std::size_t n; (n = first.stderr_pipe().read(buffer, sizeof buffer)) > 0;) err.append(buffer, n);
  EXPECT_EQ(first.wait().code, 1u);
  EXPECT_NE(err.find("preparation cancelled"), std::string::npos) << err;
  EXPECT_FALSE(stage_left());
}

TEST_F(PrepareBlocks, TheEndOfStandardInputCancelsIt) {
  fake.scenario(Value{{"linger_ms", 500}});
  platform::SpawnOptions c = command({"--watch-stdin"});
  // The null device is at its end from the first read, so with --watch-stdin the run sees its
  // input close at once.
  c.stdin_mode = platform::Stdio::Null;
  platform::CompletedProcess done = platform::run_captured(c);
  EXPECT_EQ(done.status.code, 1u);
  EXPECT_NE(done.err.find("preparation cancelled"), std::string::npos) << done.err;
}

}  // namespace
}  // namespace torvel::engine
