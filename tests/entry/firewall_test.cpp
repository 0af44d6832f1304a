// The LAN firewall mode: the script and environment Windows PowerShell receives, and how its
// failures end the program.
#include <gtest/gtest.h>

#include "engine/health.h"
#include "platform/process.h"
#include "setup/entry.h"
#include "setup/timings.h"
#include "tests/entry/entry_fixture.h"
#include "tests/support/fake_powershell.h"

namespace torvel::entry_test {
namespace {

using namespace std::chrono_literals;

// Written out here on its own, so that a change to the program's copy shows.
const std::string kScript =
    "\n $ErrorActionPreference='Stop'"
    "\n foreach($rule in @(@('QEL-Torvel-Private-LAN','Torvel local network dashboards','Allow','Private','LocalSubnet'),"
    "@('QEL-Torvel-Public-LAN-Block','Torvel block public network dashboards','Block','Public','Any'))){"
    "\n Get-NetFirewallRule -Name $rule[0] -ErrorAction SilentlyContinue | Remove-NetFirewallRule"
    "\n New-NetFirewallRule -Name $rule[0] -DisplayName $rule[1] -Direction Inbound -Action $rule[2] -Enabled True"
    " -Profile $rule[3] -Protocol TCP -LocalPort 38530 -RemoteAddress $rule[4] -Program Any|Out-Null"
    "\n }";

const Box kSetupBox{setup::SETUP_BOX_TEXT, "Torvel", 0x10};

class Firewall : public EntryTest {
 protected:
  // Each test starts with the fake PowerShell in place; the test for a missing one removes it
  // again.
  void SetUp() override {
    EntryTest::SetUp();
    platform.install_fake_powershell();
  }
  // Builds the reply to one PowerShell start. Giving it kScript as the expected text is what lets
  // a recorded call report through script_matched whether the script arrived unchanged.
  static testkit::PowerShellAnswer answer(int exit_code) {
    testkit::PowerShellAnswer a;
    a.expect_script = kScript;
    a.exit_code = exit_code;
    return a;
  }
};

TEST_F(Firewall, ScriptAndEnvironmentAsPowerShellReceivesThem) {
  EXPECT_EQ(setup::LAN_FIREWALL_SCRIPT, kScript);
  testkit::write_powershell_scenario({answer(0)});
  auto command = setup_command({"--configure-lan-updates"});
  // Set on purpose, so that there is a PSModulePath for the program to remove before it starts
  // PowerShell.
  command.env_changes["PSModulePath"] = "/somewhere/modules";
  command.env_changes["QEL_DESKTOP_SMOKE"] = "1";
  auto result = run(command);
  EXPECT_TRUE(result.status.success()) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(recorded_boxes().empty());

  auto calls = testkit::read_powershell_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command", kScript}));
  EXPECT_EQ(calls[0].script_matched, true);
  EXPECT_TRUE(calls[0].errors.empty()) << testing::PrintToString(calls[0].errors);
  // The script takes no inputs: PowerShell sees the program's own environment, PSModulePath removed.
  std::map<std::string, std::string> expected;
  // The child inherits this process's environment, so the expected values start from it. Just the
  // filtered names are copied, which keeps unrelated variables and PSModulePath out of the
  // comparison.
  for (const auto& [name, value] : platform::environment()) {
    if (name.starts_with("TORVEL_") || name.starts_with("QEL_") || name == "LOCALAPPDATA") expected[name] = value;
  }
  // Assigned after the copy, so that the values given to the child replace those this process may
  // already have under the same names.
  expected["TORVEL_PLATFORM_ROOT"] = platform.root().string();
  expected["QEL_DESKTOP_SMOKE"] = "1";
  EXPECT_EQ(calls[0].env, expected);
}

// A failing script ends the program with 1 whatever its own exit code was; that code appears only
// in the error line. Adding --worker or --automatic keeps the firewall mode but suppresses the
// box.
TEST_F(Firewall, FailureTable) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
    bool box;
  };
  const Case cases[] = {
      {{"--configure-lan-updates"}, 3, "process failed: exit code: 3\n", true},
      {{"--configure-lan-updates", "--worker"}, 3, "process failed: exit code: 3\n", false},
      {{"--automatic", "--configure-lan-updates"}, 1, "process failed: exit code: 1\n", false},
      {{"--configure-lan-updates", "--prepare-blocks"}, 0, "", false},  // the firewall mode, not a preparation
  };
  // Lives outside the loop because the boxes of all rows pile up in one session; each row compares
  // only those added since the row before.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    testkit::write_powershell_scenario({answer(c.exit_code)});
    auto result = run_setup(c.args);
    EXPECT_EQ(result.status.code, c.exit_code ? 1u : 0u);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(new_boxes(seen), c.box ? std::vector<Box>{kSetupBox} : std::vector<Box>{});
  }
}

TEST_F(Firewall, MissingPowerShellFails) {
  fs::remove(platform::powershell_exe());
  auto result = run_setup({"--configure-lan-updates"});
  EXPECT_EQ(result.status.code, 1u);
  EXPECT_FALSE(result.err.empty());
  // The first newline being the last character proves there is exactly one line. The wording
  // itself is left open.
  EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line";
  EXPECT_EQ(recorded_boxes(), std::vector<Box>{kSetupBox});
}

// Runs the program's main function in this process, since the shortened timings set here would not
// reach a child program.
TEST_F(Firewall, ScriptOutlivingItsLimitIsKilled) {
  testkit::PowerShellAnswer hang = answer(0);
  hang.hang = true;
  testkit::write_powershell_scenario({hang});
  setup::SetupTimings fast;
  // Long enough for a sanitized fake PowerShell to start and record its call on a loaded machine.
  fast.firewall_limit = 1500ms;
  setup::ScopedSetupTimings timings(fast);
  engine::ScopedHealthTimings polls(engine::HealthTimings{.command_poll = 5ms});
  // argv needs writable characters, so the arguments are strings that outlive the call; the
  // closing null is not counted in the 2 passed to run_main.
  std::string a0 = "setup", a1 = "--configure-lan-updates";
  char* argv[] = {a0.data(), a1.data(), nullptr};
  testing::internal::CaptureStderr();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(setup::run_main(2, argv), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "operation timed out\n");
  // The limit is 1.5 s, which leaves 4.5 s for starting, killing and reporting on a slow machine
  // while still catching a wait that ignores the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  EXPECT_EQ(recorded_boxes(), std::vector<Box>{kSetupBox});
  ASSERT_EQ(testkit::read_powershell_calls().size(), 1u);
  // The call was recorded when the fake started, but it has no exit code because the process was
  // killed before it could finish.
  EXPECT_EQ(testkit::read_powershell_calls()[0].exit_code, std::nullopt);
}

}  // namespace
}  // namespace torvel::entry_test
