// The automatic update through the built program, started the way the running product starts it:
// by the handoff driver (which answers the lock file with its approval) or directly with the id of
// a parent that has already ended. The seed release comes from the offline payload folder.
#include <gtest/gtest.h>

#include "common/encoding.h"
#include "engine/component_lock.h"
#include "engine/update.h"
#include "platform/fs.h"
#include "tests/support/automatic_handoff.h"
#include "tests/support/error_text.h"
#include "tests/support/file_bytes.h"
#include "tests/support/update_fixture.h"

namespace torvel::update_test {
namespace {

namespace fs = std::filesystem;
using json::Value;
using testkit::read_all;
using testkit::UpdateTest;
using testkit::write_all;

const std::string kNonce = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

using testkit::read_line;
using testkit::read_to_end;

class AutomaticUpdate : public UpdateTest {
 protected:
  // The options of a test profile, after the handoff options.
  std::vector<std::string> profile_args() const {
    return {"--local-data", base64_encode(context.base.string())};
  }
  void profile_env(platform::SpawnOptions& command) const {
    command.env_changes["LOCALAPPDATA"] = context.base.string();
    command.env_changes["QEL_DESKTOP_TEST_ROOT"] = context.base.string();
    command.env_changes["QEL_UPDATE_SMOKE"] = "1";
  }

  // Through the handoff driver: what the setup program wrote to standard error, read until it
  // (and every program that inherited the stream from it) has ended.
  std::string hand_over(std::vector<std::string> driver_args) const {
    std::vector<std::string> args{"automatic", TORVEL_SETUP_EXE, context.updates.string()};
    args.insert(args.end(), driver_args.begin(), driver_args.end());
    args.push_back("--");
    for (auto& a : profile_args()) args.push_back(a);
    platform::SpawnOptions command;
    command.program = testkit::test_program("handoff_driver");
    command.args = args;
    command.stdout_mode = command.stderr_mode = platform::Stdio::Pipe;
    profile_env(command);
    platform::Process driver = platform::Process::spawn(command);
    std::string pid = read_line(driver.stdout_pipe());
    EXPECT_TRUE(pid.starts_with("setup-pid ")) << pid;
    std::string err = read_to_end(driver.stderr_pipe());
    EXPECT_TRUE(driver.wait().success());
    if (pid.starts_with("setup-pid ")) {
      EXPECT_TRUE(testkit::wait_until_gone(static_cast<std::uint32_t>(std::stoul(pid.substr(10)))));
    }
    return err;
  }

  // Directly, with a parent that is gone already: the exit status too.
  platform::CompletedProcess run_setup(const std::vector<std::string>& handoff_args = {},
                                       const std::map<std::string, std::string>& env = {}) const {
    platform::SpawnOptions command;
    command.program = TORVEL_SETUP_EXE;
    command.args = testkit::automatic_handoff(command.program);
    for (auto& a : handoff_args) command.args.push_back(a);
    for (auto& a : profile_args()) command.args.push_back(a);
    profile_env(command);
    for (auto& [name, value] : env) command.env_changes[name] = value;
    return platform::run_captured(command);
  }

  void expect_installed(const std::string& version) const {
    EXPECT_EQ(platform::canonical_path(context.root / "Current"), platform::canonical_path(context.root / version));
    EXPECT_EQ(read_all(context.root / "active-version.txt"), version + "\r\n");
  }
};

TEST_F(AutomaticUpdate, UpdatesTheInstalledVersionAndStartsIt) {
  install_version("0.7.3");
  write_all(updates_file("automatic-failed-version.txt"), "0.7.4");  // from an earlier attempt
  write_all(updates_file("last-automatic-update.json"), "{\"appVersion\":\"0.7.3\"}");
  fake.role("desktop", Value{{"read_at_start", updates_file("last-automatic-update.json").string()}});
  EXPECT_EQ(hand_over({"--nonce", kNonce, "--require-handoff"}), "");

  expect_installed("0.7.4");
  // The completion record, and no failure left for the product to show.
  const std::string record = read_all(updates_file("last-automatic-update.json"));
  Value parsed = Value::parse(record);
  const std::string stamp = parsed.value("completedAt", "");
  const std::string id = parsed.value("id", "");
  EXPECT_EQ(record, "{\"appVersion\":\"0.7.4\",\"completedAt\":\"" + stamp + "\",\"id\":\"" + id +
                        "\",\"kind\":\"app\",\"schemaVersion\":1,\"version\":\"0.7.4\"}");
  // The started product found it whole at once.
  std::vector<Value> reads = fake.events("read");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0]["bytes"], record);
  EXPECT_FALSE(fs::exists(updates_file("automatic-failed-version.txt")));
  EXPECT_FALSE(fs::exists(updates_file("automatic-error.txt")));
  // The handshake: the lock file stays, the approval was taken.
  EXPECT_EQ(read_all(updates_file("installer-lock-" + kNonce + ".json")), "0.7.4");
  EXPECT_FALSE(fs::exists(updates_file("installer-ready-" + kNonce + ".json")));
  // The integration update of an update (not interactive), then the new version started from
  // Current, and the block cache emptied; no stage left.
  std::vector<Value> integrations;
  for (Value& e : fake.events("start"))
    if (!e["args"].empty() && e["args"][0] == "--qel-update-integrations") integrations.push_back(e);
  ASSERT_EQ(integrations.size(), 1u);
  EXPECT_EQ(integrations[0]["args"].size(), 3u) << integrations[0].dump();
  std::vector<Value> starts = desktop_starts("0.7.4");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(fs::path(starts[0].value("cwd", "")), platform::canonical_path(context.root / "0.7.4"));
  EXPECT_TRUE(desktop_starts("0.7.3").empty());
  EXPECT_TRUE(cached_packs().empty());
  EXPECT_TRUE(stage_folders().empty());
}

TEST_F(AutomaticUpdate, TheVersionGateStopsBeforeStaging) {
  struct Case {
    std::string installed;
    std::string error;
  } cases[] = {
      {"0.7.4", "this version is already installed"},
      {"00.7.4", "newer version already installed"},  // equal numbers, another spelling
      {"0.7.10", "newer version already installed"},  // numbers, not text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.installed);
    fs::remove_all(context.root);
    fs::remove_all(context.updates);
    install_version(c.installed);
    platform::CompletedProcess done = run_setup();
    EXPECT_EQ(done.status.code, 1u);
    EXPECT_EQ(done.err, c.error + "\n");
    EXPECT_EQ(read_all(updates_file("automatic-error.txt")), c.error);
    EXPECT_EQ(read_all(updates_file("automatic-failed-version.txt")), "0.7.4");
    EXPECT_FALSE(fs::exists(blocks())) << "nothing staged";
    EXPECT_TRUE(stage_folders().empty());
    EXPECT_FALSE(fs::exists(updates_file("last-automatic-update.json")));
    expect_installed(c.installed);
  }
}

TEST_F(AutomaticUpdate, AProductThatCannotStartLeavesNoCompletionRecord) {
  install_version("0.7.3");
  write_all(updates_file("automatic-download-retry.txt"), "0.7.4");
  // The integration hook runs from the new version; its program is gone afterwards.
  fake.role("integrations", Value{{"remove_program", true}});
  platform::CompletedProcess done = run_setup();
  EXPECT_EQ(done.status.code, 1u);
  expect_installed("0.7.4");
  const std::string error = read_all(updates_file("automatic-error.txt"));
  EXPECT_NE(error, "");
  EXPECT_EQ(done.err, error + "\n");
  EXPECT_EQ(read_all(updates_file("automatic-failed-version.txt")), "0.7.4");
  EXPECT_FALSE(fs::exists(updates_file("last-automatic-update.json")));
  EXPECT_EQ(read_all(updates_file("automatic-download-retry.txt")), "0.7.4") << "the retry marker stays";
  EXPECT_FALSE(cached_packs().empty()) << "the block cache is not pruned";
  EXPECT_TRUE(desktop_starts("0.7.4").empty());
}

TEST_F(AutomaticUpdate, AFailedStartLeavesTheCompletionRecordAsItWas) {
  // The record is written before the product start; when the start fails, the folder holds the
  // record it held before, byte for byte, or none, even when the failed-version marker could not
  // be removed (a folder at its name).
  const std::string earlier = "{\"appVersion\":\"0.7.3\",\"id\":\"earlier\"}\r\n";
  struct Case {
    bool earlier_record;
    bool stuck_marker;
  } cases[] = {{true, false}, {false, true}, {true, true}};
  fake.role("integrations", Value{{"remove_program", true}});
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "earlier record " << c.earlier_record << ", stuck marker " << c.stuck_marker);
    fs::remove_all(context.root);
    fs::remove_all(context.updates);
    install_version("0.7.3");
    if (c.earlier_record) write_all(updates_file("last-automatic-update.json"), earlier);
    if (c.stuck_marker) fs::create_directories(updates_file("automatic-failed-version.txt") / "held");
    platform::CompletedProcess done = run_setup();
    EXPECT_EQ(done.status.code, 1u);
    EXPECT_NE(read_all(updates_file("automatic-error.txt")), "");
    if (c.earlier_record) {
      EXPECT_EQ(read_all(updates_file("last-automatic-update.json")), earlier);
    } else {
      EXPECT_FALSE(fs::exists(updates_file("last-automatic-update.json")));
    }
    EXPECT_TRUE(desktop_starts("0.7.4").empty());
  }
}

TEST_F(AutomaticUpdate, AHugeApprovalIsAMismatchReadOnlyInPart) {
  install_version("0.7.3");
  // The approval planted as an 8 GB (sparse) file that begins with the right text.
  const fs::path ready = updates_file("installer-ready-" + kNonce + ".json");
  write_all(ready, "0.7.4");
  fs::resize_file(ready, 8ull << 30);
  // Under the sanitizer an allocation of more than 64 MiB stops the program at once, so one that
  // went on to hold the file whole is caught early.
  platform::CompletedProcess done = run_setup({"--component-lock-nonce", kNonce, "--require-handoff"},
                                              {{"ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0:max_allocation_size_mb=64"}});
  EXPECT_EQ(done.status.code, 1u);
  EXPECT_EQ(done.err, "desktop did not approve this update\n");
  EXPECT_EQ(read_all(updates_file("automatic-error.txt")), "desktop did not approve this update");
  EXPECT_EQ(fs::file_size(ready), 8ull << 30) << "a failed approval check leaves the file";
  expect_installed("0.7.3");
}

TEST_F(AutomaticUpdate, AFailedActivationIsRecordedAndTheOlderVersionStartsAgain) {
  install_version("0.7.3");
  fake.role("health", Value{{"exit_code", 5}});
  platform::CompletedProcess done = run_setup();
  EXPECT_EQ(done.status.code, 1u);
  const std::string error = read_all(updates_file("automatic-error.txt"));
  EXPECT_NE(error.find("startup not confirmed: exit code: 5"), std::string::npos) << error;
  EXPECT_EQ(done.err, error + "\n");
  EXPECT_EQ(read_all(updates_file("automatic-failed-version.txt")), "0.7.4");
  EXPECT_FALSE(fs::exists(updates_file("last-automatic-update.json")));
  expect_installed("0.7.3");
  EXPECT_EQ(desktop_starts("0.7.3").size(), 1u) << "the recorder starts the older version again";
  EXPECT_TRUE(desktop_starts("0.7.4").empty());
  EXPECT_TRUE(stage_folders().empty());
}

// A linked Data folder, which the rollback's restore refuses: the update fails before the
// activation, the older version active and started again, and a later run is not stuck on it.
TEST_F(AutomaticUpdate, ALinkedDataFolderFailsTheUpdateBeforeTheActivation) {
  install_version("0.7.3");
  const fs::path elsewhere = context.base / "Elsewhere";
  fs::create_directories(elsewhere);
  if (fs::exists(context.local / "Data")) fs::rename(context.local / "Data", elsewhere / "Data");
  fs::create_directories(elsewhere / "Data");
  fs::create_directory_symlink(elsewhere / "Data", context.local / "Data");
  fake.role("health", Value{{"exit_code", 3}});
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    platform::CompletedProcess done = run_setup();
    EXPECT_EQ(done.status.code, 1u);
    EXPECT_EQ(read_all(updates_file("automatic-error.txt")), "unexpected link");
    EXPECT_EQ(done.err, "unexpected link\n");
    expect_installed("0.7.3");
    EXPECT_EQ(desktop_starts("0.7.3").size(), static_cast<std::size_t>(run));
    EXPECT_TRUE(desktop_starts("0.7.4").empty());
    EXPECT_FALSE(fs::exists(context.root / "0.7.4"));
    EXPECT_TRUE(stage_folders().empty());
    EXPECT_EQ(fs::status(context.local / "Data").type(), fs::file_type::directory);
    EXPECT_TRUE(fs::is_symlink(context.local / "Data"));
  }
}

TEST_F(AutomaticUpdate, ABusyComponentLockWithANonceIsRecordedAtOnce) {
  install_version("0.7.3");
  platform::Process holder = testkit::hold_component_lock(context.local);
  const std::string busy = testkit::error_of([&] { engine::acquire_component_lock(context.local); });

  EXPECT_EQ(hand_over({"--nonce", kNonce, "--no-ready"}), busy + "\n");
  // Both failure files, as for any failure that is not a transient download failure.
  EXPECT_EQ(read_all(updates_file("automatic-error.txt")), busy);
  EXPECT_EQ(read_all(updates_file("automatic-failed-version.txt")), "0.7.4");
  EXPECT_FALSE(fs::exists(updates_file("last-automatic-update.json")));
  // Neither the run nor the busy recorder reached the handoff, whose wait comes before its attempts.
  EXPECT_FALSE(fs::exists(updates_file("installer-lock-" + kNonce + ".json")));
  expect_installed("0.7.3");
  holder.kill();
  holder.wait();
}

}  // namespace
}  // namespace torvel::update_test
