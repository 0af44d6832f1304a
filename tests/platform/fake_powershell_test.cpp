/*
 * Runs the fake PowerShell as a real child process and checks both what it answers and what it
 * records. A test that needs particular answers writes a scenario before it spawns the program;
 * command() supplies the one argument list the fake accepts, and read_powershell_calls() reads the
 * records back afterwards. Calls are numbered from 0 in the order they were made. Refused calls
 * are recorded too, and each kind of refusal has its own exit code from 96 to 99.
 */
#include "tests/support/fake_powershell.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/process.h"
#include "platform/system.h"
#include "tests/support/platform_fixture.h"

namespace torvel::testkit {
namespace {

using namespace std::chrono_literals;
using platform::CompletedProcess;
using platform::SpawnOptions;

class FakePowerShell : public PlatformTest {
 protected:
  void SetUp() override { platform.install_fake_powershell(); }

  // Returns fresh options on each call, so a test can alter its copy before running it.
  static SpawnOptions command(const std::string& script) {
    SpawnOptions o;
    o.program = platform::powershell_exe();
    o.args = {"-NoProfile", "-NonInteractive", "-Command", script};
    // An empty optional takes the variable out of the child's environment. If one inherited from
    // the test's own environment got through, the fake would exit with 99.
    o.env_changes["PSModulePath"] = std::nullopt;
    return o;
  }
};

TEST_F(FakePowerShell, AnswersEachScenarioForm) {
  PowerShellAnswer fail_rule;
  fail_rule.match = "New-NetFirewallRule";
  fail_rule.exit_code = 1;
  fail_rule.stderr_text = "access denied";
  PowerShellAnswer line;
  line.match = "Get-AuthenticodeSignature";
  line.line = "Valid";
  PowerShellAnswer json;
  json.match = "ConvertTo-Json";
  // The object is printed on one line with its keys sorted, so Count comes before Target although
  // it is given second, and the single backslash of the path is doubled by JSON.
  json.json = nlohmann::json{{"Target", "C:\\x.exe"}, {"Count", 2}};
  PowerShellAnswer exact;
  exact.match = "exact";
  // The match text picks the answer, then the whole script must equal expect_script. "exact
  // script, but not quite" contains "exact" but differs, so it ends with 97. A script that no
  // answer matches succeeds with no output.
  exact.expect_script = "exact script";
  write_powershell_scenario({fail_rule, line, json, exact});

  struct Case {
    std::string script;
    std::uint32_t code;
    std::string out, err;
  } cases[] = {
      {"New-NetFirewallRule -Name x", 1, "", "access denied"},
      {"(Get-AuthenticodeSignature $p).Status", 0, "Valid\r\n", ""},
      {"$x | ConvertTo-Json -Compress", 0, "{\"Count\":2,\"Target\":\"C:\\\\x.exe\"}\r\n", ""},
      {"Remove-Item nothing-matches", 0, "", ""},
      {"exact script", 0, "", ""},
      {"exact script, but not quite", 97, "", "fake powershell: script differs from the expected text\n"},
  };
  for (const auto& c : cases) {
    CompletedProcess r = platform::run_captured(command(c.script));
    EXPECT_EQ(r.status.code, c.code) << c.script;
    EXPECT_EQ(r.out, c.out) << c.script;
    EXPECT_EQ(r.err, c.err) << c.script;
  }
  // The cases ran one after another, so a call's index is its case's index. Calls 4 and 5 hit the
  // answer with expect_script; call 0 hit one without it and has no match to report.
  auto calls = read_powershell_calls();
  ASSERT_EQ(calls.size(), std::size(cases));
  EXPECT_EQ(calls[4].script_matched, true);
  EXPECT_EQ(calls[5].script_matched, false);
  EXPECT_EQ(calls[5].call, 5);
  EXPECT_FALSE(calls[0].script_matched);
}

TEST_F(FakePowerShell, HangsUntilKilledAndIsRecordedFirst) {
  PowerShellAnswer hang;
  // No match text is set, so this answer applies to whatever script the call with number 0 brings.
  hang.hang = true;
  hang.call = 0;
  write_powershell_scenario({hang});
  // The loop below polls for the record up to 1000 times 10 ms, about 10 seconds, and fails if the
  // process ends in the meantime.
  platform::Process p = platform::Process::spawn(command("Start-Sleep 1000"));
  // The call is recorded before the hang; on a loaded machine the start itself takes a while.
  for (int i = 0; i < 1000 && read_powershell_calls().empty(); ++i) EXPECT_FALSE(p.wait_for(10ms));
  EXPECT_FALSE(p.try_wait());
  p.kill();
  EXPECT_EQ(p.wait().signal, 9);
  auto calls = read_powershell_calls();
  ASSERT_EQ(calls.size(), 1u);
  // The record was written before the hang and the kill left no chance to complete it, so it has
  // no exit code.
  EXPECT_FALSE(calls[0].exit_code);
  // The next call is another one: the answer was for the first only.
  EXPECT_TRUE(platform::run_captured(command("x")).status.success());
}

TEST_F(FakePowerShell, RecordsWhatItReceived) {
  SpawnOptions o = command("Write-Output $env:TORVEL_ROOT");
  o.env_changes["TORVEL_ROOT"] = "C:\\Torvel";
  o.env_changes["QEL_UPDATE_READINESS_PATH"] = "ready.txt";
  o.env_changes["UNRELATED_VARIABLE"] = "x";
  o.working_dir = platform.folder("cwd");
  ASSERT_TRUE(platform::run_captured(o).status.success());
  auto calls = read_powershell_calls();
  ASSERT_EQ(calls.size(), 1u);
  const PowerShellCall& c = calls[0];
  EXPECT_EQ(c.args, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command", "Write-Output $env:TORVEL_ROOT"}));
  // The script is the last argument, recorded as plain text: $env:TORVEL_ROOT is not expanded.
  EXPECT_EQ(c.script, "Write-Output $env:TORVEL_ROOT");
  EXPECT_EQ(c.cwd, platform.folder("cwd").string());
  EXPECT_EQ(c.env.at("TORVEL_ROOT"), "C:\\Torvel");
  EXPECT_EQ(c.env.at("QEL_UPDATE_READINESS_PATH"), "ready.txt");
  // These options never set this variable. It reaches the child through the platform fixture,
  // while UNRELATED_VARIABLE, which was set, is left out of the record.
  EXPECT_EQ(c.env.at("TORVEL_PLATFORM_ROOT"), platform.root().string());
  EXPECT_FALSE(c.env.count("UNRELATED_VARIABLE"));
  EXPECT_TRUE(c.errors.empty());
}

TEST_F(FakePowerShell, RefusesOtherArgumentsAndAModulePath) {
  SpawnOptions extra = command("x");
  // One argument more than command() gives is enough for a refusal with 98.
  extra.args.insert(extra.args.begin(), "-ExecutionPolicy");
  EXPECT_EQ(platform::run_captured(extra).status.code, 98u);
  SpawnOptions module_path = command("x");
  // The lowercase spelling is refused as well, since Windows ignores case in variable names. The
  // record keeps the name as it was spelled.
  module_path.env_changes["psmodulepath"] = "C:\\Modules";
  EXPECT_EQ(platform::run_captured(module_path).status.code, 99u);
  auto calls = read_powershell_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].errors.size(), 1u);
  EXPECT_EQ(calls[1].env.at("psmodulepath"), "C:\\Modules");
}

TEST_F(FakePowerShell, RefusesADamagedScenarioClearly) {
  const char* scenarios[] = {
      "{",                                              // no JSON
      "[]",                                             // no object
      R"({"answers":[3]})",                             // an answer that is no object
      R"({"answers":[{"match":7}]})",                   // a match that is no text
      R"({"answers":[{"exit_code":"1"}]})",             // an exit code that is no number
      R"({"answers":[{"line":["a"]}]})",                // a line that is no text
  };
  for (const char* scenario : scenarios) {
    // The text is written directly because write_powershell_scenario() takes only well-formed
    // answers. The temporary stream closes at the end of this statement, so the file is complete
    // before the child starts.
    std::ofstream(fake_powershell_dir() / "scenario.json", std::ios::binary | std::ios::trunc) << scenario;
    CompletedProcess r = platform::run_captured(command("x"), 10s);
    EXPECT_EQ(r.status.code, 96u) << scenario;
    // Only the start of the message is fixed; what follows depends on the damage.
    EXPECT_TRUE(r.err.starts_with("fake powershell: damaged scenario file: ")) << scenario << ": " << r.err;
    EXPECT_EQ(r.out, "") << scenario;
  }
  EXPECT_EQ(read_powershell_calls().size(), std::size(scenarios));
}

}  // namespace
}  // namespace torvel::testkit
