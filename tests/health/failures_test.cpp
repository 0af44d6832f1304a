// The failure recorder over consecutive runs: the marker matrix and the relaunch rules, with the
// fake product installed in real version folders.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "engine/failures.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "tests/support/file_bytes.h"
#include "tests/support/installed_product.h"

namespace torvel::health_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Error plain() { return Error("staging failed").context("install failed"); }
Error transient() { return Error("connection refused", ErrorKind::HttpConnect).context("runtime download failed"); }

class FailureRecord : public testkit::InstalledProductTest {
 protected:
  void SetUp() override {
    fs::create_directories(context.local / "Logs");
    fake.role("desktop", {{"exit_after_ms", 50}});  // a relaunched product ends by itself
  }
  std::string marker(std::string_view name) const {
    fs::path path = context.updates / name;
    return fs::exists(path) ? testkit::read_all(path) : "<none>";
  }
  std::string log() const {
    fs::path path = context.local / "Logs" / "setup-error.log";
    return fs::exists(path) ? testkit::read_all(path) : "<none>";
  }
  // The product's plain starts (no arguments) so far; a relaunch is detached, so give it time to
  // show up when one is expected.
  std::size_t relaunches(std::size_t expected) const {
    auto count = [&] {
      std::size_t n = 0;
      for (const auto& start : fake.events("start")) n += start["args"].empty();
      return n;
    };
    for (int i = 0; i < 500 && count() < expected; ++i) std::this_thread::sleep_for(20ms);
    if (expected == 0) std::this_thread::sleep_for(200ms);
    // The next run must find nothing running.
    auto running = [&] {
      for (const auto& entry : platform::process_snapshot())
        if (entry.image.string().starts_with(context.root.string())) return true;
      return false;
    };
    for (int i = 0; i < 500 && running(); ++i) std::this_thread::sleep_for(20ms);
    return count();
  }
};

TEST_F(FailureRecord, MarkerMatrixOverConsecutiveRuns) {
  // First transient failure of an automatic run: only the retry marker and the error.
  engine::record_update_failure(context, transient(), true);
  EXPECT_EQ(marker("automatic-download-retry.txt"), "0.7.4");
  EXPECT_EQ(marker("automatic-error.txt"), "runtime download failed: connection refused");
  EXPECT_EQ(marker("automatic-failed-version.txt"), "<none>");
  EXPECT_EQ(log(), "runtime download failed: connection refused");
  // The second one finds the marker at 0.7.4: now the version counts as failed.
  engine::record_update_failure(context, transient(), true);
  EXPECT_EQ(marker("automatic-failed-version.txt"), "0.7.4");
  EXPECT_EQ(marker("automatic-download-retry.txt"), "0.7.4");

  // The marker is compared raw: "0.7.4" with a line end is another version's marker.
  fs::remove(context.updates / "automatic-failed-version.txt");
  testkit::write_all(context.updates / "automatic-download-retry.txt", "0.7.4\r\n");
  engine::record_update_failure(context, transient(), true);
  EXPECT_EQ(marker("automatic-download-retry.txt"), "0.7.4");
  EXPECT_EQ(marker("automatic-failed-version.txt"), "<none>");

  // Any other automatic failure: error and failed version, the retry marker left alone.
  engine::record_update_failure(context, plain(), true);
  EXPECT_EQ(marker("automatic-error.txt"), "install failed: staging failed");
  EXPECT_EQ(marker("automatic-failed-version.txt"), "0.7.4");
  EXPECT_EQ(log(), "install failed: staging failed");

  engine::clear_download_retry_marker(context.updates);
  EXPECT_EQ(marker("automatic-download-retry.txt"), "<none>");
  engine::clear_download_retry_marker(context.updates);  // absent: nothing to do, no error
}

TEST_F(FailureRecord, InteractiveRunsWriteNoAutomaticError) {
  engine::record_update_failure(context, transient(), false);
  EXPECT_EQ(marker("automatic-error.txt"), "<none>");
  EXPECT_EQ(marker("automatic-download-retry.txt"), "<none>");
  EXPECT_EQ(marker("automatic-failed-version.txt"), "0.7.4");
  EXPECT_EQ(log(), "runtime download failed: connection refused");
}

TEST_F(FailureRecord, NeverFailsAndCreatesNoLogsFolder) {
  fs::remove_all(context.local / "Logs");
  // A link where a marker goes is refused; the other files are still written.
  fs::path elsewhere = platform.folder("elsewhere") / "target.txt";
  testkit::write_all(elsewhere, "kept");
  fs::create_symlink(elsewhere, context.updates / "automatic-error.txt");
  engine::record_update_failure(context, plain(), true);
  EXPECT_EQ(testkit::read_all(elsewhere), "kept");
  EXPECT_EQ(marker("automatic-failed-version.txt"), "0.7.4");
  EXPECT_FALSE(fs::exists(context.local / "Logs"));
  // A missing updates folder loses the markers, nothing else.
  fs::remove_all(context.updates);
  engine::record_update_failure(context, plain(), false);
}

TEST_F(FailureRecord, RelaunchRules) {
  struct Case {
    const char* name;
    const char* installed;  // the active version
    Error error;
    bool automatic;
    bool relaunch;
  };
  const Case cases[] = {
      {"interactive always", "0.7.4", plain(), false, true},
      {"never after an incomplete install rollback", "0.7.3",
       Error("incomplete install rollback", ErrorKind::IncompleteInstallRollback).context("activation failed"), false,
       false},
      {"automatic with an older version installed", "0.7.3", plain(), true, true},
      {"automatic with 0.7.4 installed", "0.7.4", plain(), true, false},
      {"automatic with 0.7.4 installed, already current", "0.7.4",
       Error("this version is already installed", ErrorKind::AlreadyCurrent), true, true},
  };
  std::size_t expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install_version(c.installed);
    engine::record_update_failure(context, c.error, c.automatic);
    expected += c.relaunch;
    EXPECT_EQ(relaunches(c.relaunch ? expected : 0), expected);
  }
  // The relaunched product runs from its version folder.
  auto starts = fake.events("start");
  EXPECT_EQ(starts.back()["cwd"], fs::canonical(context.root / "0.7.4").string());
}

TEST_F(FailureRecord, RelaunchGivesUpOnAnUnexpectedInstallation) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"active version is no version", [&] { testkit::write_all(context.root / "active-version.txt", "latest"); }},
      {"version folder without the product", [&] { fs::remove(context.root / "0.7.3" / "QEL Torvel.exe"); }},
      {"Current points elsewhere", [&] { platform::create_junction(context.root / "Current", context.root / "0.7.4"); }},
      {"Current is a plain folder", [&] {
         platform::remove_junction(context.root / "Current");
         fs::create_directory(context.root / "Current");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install_version("0.7.4", false);
    install_version("0.7.3");
    c.arrange();
    engine::record_update_failure(context, plain(), false);
    EXPECT_EQ(relaunches(0), 0u);
    EXPECT_EQ(marker("automatic-failed-version.txt"), "0.7.4") << "the markers are written all the same";
    if (fs::is_directory(context.root / "Current") && !fs::is_symlink(context.root / "Current"))
      fs::remove(context.root / "Current");
  }
  // Without Current the active version's folder is started.
  install_version("0.7.3");
  platform::remove_junction(context.root / "Current");
  engine::record_update_failure(context, plain(), false);
  EXPECT_EQ(relaunches(1), 1u);
}

}  // namespace
}  // namespace torvel::health_test
