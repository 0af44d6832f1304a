#pragma once
// A SimHub folder whose SimHubWPF.exe is the fake SimHub, the fake PowerShell, a connector binding
// in the profile, and a check that no process of this test's platform root outlives the test.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/connector_gate.h"
#include "tests/support/fake_powershell.h"
#include "tests/support/release_server.h"
#include "tests/support/simhub_fixture.h"

namespace torvel::testkit {

inline constexpr const char* kBinding = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class GateTest : public SimHubTest {
 public:
  void SetUp() override;
  void TearDown() override;

  // Starts the fake SimHub from the folder (as start_simhub does) and waits until it runs.
  void run_simhub();
  std::vector<std::uint32_t> simhub_processes() const;
  // Kills every fake SimHub of the folder; how many there were.
  std::size_t stop_simhub() const;
  // Starts of the fake SimHub so far (each with its working folder).
  std::vector<std::string> simhub_start_folders() const;
  // Processes other than this one that carry this test's platform root.
  std::vector<std::uint32_t> processes_of_this_root() const;

  // The scenario answers of a well-behaved launcher and close script.
#ifdef TORVEL_SETUP_EXE  // defined for the test programs, not for the kit itself
  // Starts the real setup program as the worker.
  static PowerShellAnswer launcher(const std::string& line = "approved") {
    PowerShellAnswer a;
    a.match = "$env:TORVEL_SETUP";
    a.action = "launch-worker";
    a.program = TORVEL_SETUP_EXE;
    a.line = line;
    return a;
  }
#endif
  static PowerShellAnswer closer(int exit_code = 0);
  static PowerShellAnswer restarter();
  std::vector<PowerShellCall> calls_with(const std::string& script_part) const;
  std::vector<fs::path> gate_folders() const;

  fs::path simhub;

 private:
  std::unique_ptr<ScopedEnv> simhub_log_;
};

}  // namespace torvel::testkit
