/*
 * Builds the folders and environment that a connector gate test runs in, and reads back what the
 * fakes did from the process table, a log file and the updates folder. SetUp must come first: the
 * SimHub searches compare image paths with the folder it sets, and the start log is read from the
 * path it puts in the environment. TearDown looks for an environment entry instead of an image
 * path, so it also finds programs started from other folders.
 */
#include "tests/support/gate_fixture.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "engine/legacy.h"
#include "engine/simhub.h"
#include "platform/process.h"
#include "platform/root.h"

namespace torvel::testkit {

void GateTest::SetUp() {
  SimHubTest::SetUp();
  platform.install_fake_powershell();
  simhub = make_simhub("SimHub");
  fs::copy_file(test_program("fake_simhub"), simhub / "SimHubWPF.exe", fs::copy_options::overwrite_existing);
  simhub_log_ = std::make_unique<ScopedEnv>("TORVEL_FAKE_SIMHUB_LOG", (platform.base() / "simhub.jsonl").string());
  write(context.base / "QEL Torvel" / "Data" / "connector-binding.txt", kBinding);
}

void GateTest::TearDown() {
  // Workers end by themselves once their gate is gone; give them a moment, then end the rest.
  std::vector<std::uint32_t> left;
  // 500 polls 10 ms apart give the processes about five seconds to end; whatever the last poll
  // found is killed below.
  for (int i = 0; i < 500; ++i) {
    left = processes_of_this_root();
    if (left.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (auto pid : left) {
    try {
      // An Error for one pid, which may have exited since the scan, is dropped so that the loop
      // still reaches the others.
      platform::Process::open(pid).kill();
    } catch (const Error&) {
    }
  }
  // The list dates from before the kills, so a process that had to be killed still fails the test.
  EXPECT_TRUE(left.empty()) << left.size() << " processes outlived the test";
}

void GateTest::run_simhub() {
  engine::start_simhub(simhub);
  for (int i = 0; i < 1000 && simhub_processes().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // A fatal assertion leaves only this helper; the calling test goes on unless it checks for the
  // failure itself.
  ASSERT_FALSE(simhub_processes().empty());
}

std::vector<std::uint32_t> GateTest::simhub_processes() const {
  std::vector<std::uint32_t> out;
  for (const auto& entry : platform::process_snapshot())
    if (entry.image == simhub / "SimHubWPF.exe") out.push_back(entry.pid);
  return out;
}

std::size_t GateTest::stop_simhub() const {
  auto pids = simhub_processes();
  for (auto pid : pids) {
    try {
      auto process = platform::Process::open(pid);
      process.kill();
      process.wait();
    } catch (const Error&) {
    }
  }
  // Counts the processes found, including those whose kill raised an Error.
  return pids.size();
}

std::vector<std::string> GateTest::simhub_start_folders() const {
  std::vector<std::string> out;
  std::ifstream in(platform.base() / "simhub.jsonl", std::ios::binary);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line).at("cwd").get<std::string>());
  return out;
}

std::vector<std::uint32_t> GateTest::processes_of_this_root() const {
  const std::string marker = "TORVEL_PLATFORM_ROOT=" + platform.root().string();
  std::vector<std::uint32_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only names made of digits are process ids. Skipping the rest, such as "self", also keeps
    // stoul from throwing.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::uint32_t pid = static_cast<std::uint32_t>(std::stoul(name));
    if (pid == platform::current_pid()) continue;
    // If the process has just exited or its environment may not be read, the text stays empty and
    // the pid is not listed.
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string env = text.str();
    // A zombie has no environment left; it runs nothing.
    for (std::size_t start = 0, end; start < env.size(); start = end + 1) {
      end = env.find('\0', start);
      if (end == std::string::npos) end = env.size();
      // The whole entry must match, so a root ending in "/t1" does not pick up processes of one
      // ending in "/t12".
      if (env.compare(start, end - start, marker) == 0) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

PowerShellAnswer GateTest::closer(int exit_code) {
  PowerShellAnswer a;
  a.match = "GetProcessesByName";
  a.action = "close-simhub";
  a.exit_code = exit_code;
  return a;
}

PowerShellAnswer GateTest::restarter() {
  PowerShellAnswer a;
  a.match = "Get-Process -Name SimHubWPF";
  a.action = "restart-simhub";
  return a;
}

std::vector<PowerShellCall> GateTest::calls_with(const std::string& script_part) const {
  std::vector<PowerShellCall> out;
  for (auto& call : read_powershell_calls())
    if (call.script.find(script_part) != std::string::npos) out.push_back(std::move(call));
  return out;
}

std::vector<fs::path> GateTest::gate_folders() const {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(context.updates))
    if (entry.path().filename().string().starts_with("connector-")) out.push_back(entry.path());
  return out;
}

}  // namespace torvel::testkit
