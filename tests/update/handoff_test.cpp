// The handoff check against this very test program as "the running setup program", real parent
// processes and the lock and ready files; the busy recorder against a real second lock holder;
// the completed-update record.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/numbers.h"
#include "engine/component_lock.h"
#include "engine/handoff.h"
#include "installation/args.h"
#include "platform/process.h"
#include "tests/primitives/fixture.h"
#include "tests/support/automatic_handoff.h"

namespace torvel::engine {
namespace {

using namespace std::chrono_literals;
using torvel::testing::error_of;
using torvel::testing::get;
using torvel::testing::put;

const std::string kNonce(64, 'c');

class Handoff : public torvel::testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    context.base = dir() / "base";
    context.local = context.base / "QEL Torvel";
    context.root = context.base / "Programs" / "QEL Torvel";
    context.default_root = context.root;
    context.updates = context.local / "Updates";
    fs::create_directories(context.updates);
    const testkit::InstallerIdentity identity = testkit::installer_identity(platform::current_executable());
    size = identity.size;
    sha = identity.sha256;
  }
  void TearDown() override { installation::set_process_arguments({}); }

  // By default a parent that has ended by the time the check opens it.
  void args(std::vector<std::string> extra, std::optional<std::string> pid = {}, std::optional<std::string> s = {},
            std::optional<std::string> hash = {}) {
    installation::Arguments a = testkit::automatic_handoff(pid ? *pid : testkit::ended_process_id(),
                                                           {s ? *s : size, hash ? *hash : sha});
    a.insert(a.begin(), "setup");
    a.insert(a.end(), extra.begin(), extra.end());
    installation::set_process_arguments(a);
  }
  std::string check() { return error_of([&] { verify_update_handoff(context); }); }
  fs::path lock_file() const { return context.updates / ("installer-lock-" + kNonce + ".json"); }
  fs::path ready_file() const { return context.updates / ("installer-ready-" + kNonce + ".json"); }

  InstallContext context;
  std::string size, sha;
};

TEST_F(Handoff, IdentityTable) {
  struct Case {
    std::string pid;
    std::string size;
    std::string sha;
    std::string error;
  };
  std::string upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string own = std::to_string(platform::current_pid());
  const std::string gone = testkit::ended_process_id();
  const Case cases[] = {
      {"+" + gone, size, sha, "<no error>"},
      {gone, size, upper, "<no error>"},
      {"", size, sha, "cannot parse integer from empty string"},
      {"-1", size, sha, "invalid digit found in string"},
      {"99999999999", size, sha, "number too large to fit in target type"},
      {"0", size, sha, "invalid installer identity"},
      {own, size, sha, "invalid installer identity"},
      {gone, std::to_string(parse_u64(size) + 1), sha, "invalid installer identity"},
      {gone, size, sha.substr(1), "invalid installer identity"},
      {gone, size, std::string(64, '0'), "invalid installer identity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid + " " + c.size + " " + c.sha);
    args({}, c.pid, c.size, c.sha);
    EXPECT_EQ(check(), c.error);
  }
}

TEST_F(Handoff, LockAndReadyFiles) {
  // An upper-case nonce is refused before anything is written.
  std::string upper(64, 'C');
  args({"--component-lock-nonce", upper});
  EXPECT_EQ(check(), "invalid lock");
  EXPECT_TRUE(fs::is_empty(context.updates));

  // Without --require-handoff the lock file is written and no approval is read.
  args({"--component-lock-nonce", kNonce});
  EXPECT_EQ(check(), "<no error>");
  EXPECT_EQ(get(lock_file()), "0.7.4");

  // With it, the approval must hold exactly the version; a mismatch leaves it, a match removes it.
  args({"--component-lock-nonce", kNonce, "--require-handoff"});
  EXPECT_NE(check(), "<no error>");  // no approval file
  put(ready_file(), "0.7.4\r\n");
  EXPECT_EQ(check(), "desktop did not approve this update");
  EXPECT_TRUE(fs::exists(ready_file()));
  put(ready_file(), "0.7.4");
  EXPECT_EQ(check(), "<no error>");
  EXPECT_FALSE(fs::exists(ready_file()));
  EXPECT_TRUE(fs::exists(lock_file()));  // never removed

  // --require-handoff alone is not looked at.
  fs::remove(lock_file());
  args({"--require-handoff"});
  EXPECT_EQ(check(), "<no error>");
  EXPECT_FALSE(fs::exists(lock_file()));
}

TEST_F(Handoff, ParentThatDoesNotEndIsBusy) {
  platform::SpawnOptions o;
  o.program = testkit::test_program("platform_helper");
  o.args = {"sleep", "20000"};
  auto parent = platform::Process::spawn(o);
  {
    ScopedUpdateTimings quick({.parent_wait = 200ms, .parent_wait_with_nonce = 400ms});
    args({}, std::to_string(parent.pid()));
    EXPECT_EQ(check(), "desktop busy");
  }
  parent.kill();
  parent.wait();
}

TEST(HandoffTimings, RealValues) {
  UpdateTimings t;
  EXPECT_EQ(t.parent_wait, 30s);
  EXPECT_EQ(t.parent_wait_with_nonce, 90s);
  EXPECT_EQ(t.busy_attempts, 20);
  EXPECT_EQ(t.busy_pause, 250ms);
}

TEST_F(Handoff, BusyRecorder) {
  const Error error("component busy");
  // With a nonce nothing here: the entry writes the failure files of the run at once.
  args({"--component-lock-nonce", kNonce});
  EXPECT_FALSE(record_busy_automatic_failure(context, error));
  EXPECT_FALSE(fs::exists(context.updates / "automatic-error.txt"));
  EXPECT_FALSE(fs::exists(lock_file()));

  // A handoff that does not hold records nothing either.
  args({}, "0");
  record_busy_automatic_failure(context, error);
  EXPECT_FALSE(fs::exists(context.updates / "automatic-error.txt"));

  // The lock held elsewhere for every attempt: written without it.
  args({});
  {
    platform::File held = acquire_component_lock(context.local);
    ScopedUpdateTimings quick({.busy_attempts = 20, .busy_pause = 1ms});
    record_busy_automatic_failure(context, error);
  }
  EXPECT_EQ(get(context.updates / "automatic-failed-version.txt"), "0.7.4");
  EXPECT_EQ(get(context.updates / "automatic-error.txt"), "component busy");
}

TEST_F(Handoff, BusyRecorderAgainstAnotherProcess) {
  // Only the recorder of failed runs writes the setup error log: it shows whether the lock was had.
  const Error error("component busy");
  fs::create_directories(context.local / "Logs");
  args({});

  // Held through every attempt: written without the lock.
  {
    auto holder = testkit::hold_component_lock(context.local);
    ScopedUpdateTimings quick({.busy_attempts = 20, .busy_pause = 5ms});
    record_busy_automatic_failure(context, error);
    holder.kill();
    holder.wait();
  }
  EXPECT_EQ(get(context.updates / "automatic-failed-version.txt"), "0.7.4");
  EXPECT_EQ(get(context.updates / "automatic-error.txt"), "component busy");
  EXPECT_FALSE(fs::exists(context.local / "Logs" / "setup-error.log"));
  fs::remove(context.updates / "automatic-failed-version.txt");
  fs::remove(context.updates / "automatic-error.txt");

  // Let go while the attempts go on: recorded under the lock.
  {
    auto holder = testkit::hold_component_lock(context.local);
    ScopedUpdateTimings quick({.busy_attempts = 20, .busy_pause = 50ms});
    const auto let_go_after = 3 * update_timings().busy_pause;  // a few attempts in
    std::thread release([&] {
      std::this_thread::sleep_for(let_go_after);
      holder.kill();
      holder.wait();
    });
    record_busy_automatic_failure(context, error);
    release.join();
  }
  EXPECT_EQ(get(context.local / "Logs" / "setup-error.log"), "component busy");
  EXPECT_EQ(get(context.updates / "automatic-error.txt"), "component busy");
  EXPECT_EQ(get(context.updates / "automatic-failed-version.txt"), "0.7.4");
}

TEST_F(Handoff, CompletedUpdateRecord) {
  put(context.updates / "automatic-failed-version.txt", "0.7.4");
  write_last_automatic_update(context.updates);
  const std::string text = get(context.updates / "last-automatic-update.json");
  auto record = nlohmann::json::parse(text);
  ASSERT_TRUE(record.is_object());
  const std::string stamp = record.value("completedAt", "");
  const std::string id = record.value("id", "");
  // Compact, keys sorted, exactly these members.
  EXPECT_EQ(text, "{\"appVersion\":\"0.7.4\",\"completedAt\":\"" + stamp + "\",\"id\":\"" + id +
                      "\",\"kind\":\"app\",\"schemaVersion\":1,\"version\":\"0.7.4\"}");
  ASSERT_EQ(stamp.size(), 24u);
  EXPECT_EQ(stamp[10], 'T');
  EXPECT_EQ(stamp.substr(19, 1) + stamp.substr(23), ".Z");
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(fs::exists(context.updates / "automatic-failed-version.txt"));
}

}  // namespace
}  // namespace torvel::engine
