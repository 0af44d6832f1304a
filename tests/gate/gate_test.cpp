/*
 * Runs the gate between the setup process and its SimHub worker, with the real setup program as
 * the worker and scripted answers in place of PowerShell. Setup asks for approval, the worker
 * closes SimHub and locks `ready` in the gate folder, and the connector is installed only after
 * setup activates it. GateTest cases play the setup side through launch_connector_worker and
 * activate_connector or release_connector_worker. WorkerSide cases start the worker directly on a
 * gate they made themselves. The marker file, the gate folder and the log of SimHub starts are the
 * evidence most checks rest on, so the order of setup steps matters.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

#include "common/error.h"
#include "engine/connector_gate.h"
#include "engine/files.h"
#include "engine/health.h"
#include "engine/legacy.h"
#include "engine/simhub.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"
#include "tests/support/gate_fixture.h"
#include "tests/support/error_text.h"

namespace torvel::engine {
namespace {

using testkit::error_of;
using testkit::GateTest;
using testkit::PowerShellAnswer;
using testkit::write_powershell_scenario;

TEST(GateTimings, RealValues) {
  GateTimings real;
  EXPECT_EQ(real.poll, std::chrono::milliseconds(100));
  EXPECT_EQ(real.close_limit, std::chrono::seconds(90));
}

// The scripts are compared whole because the scripted answers and calls_with recognise them by
// fragments: `$env:TORVEL_SETUP` means the launcher, `GetProcessesByName` the close script,
// `Get-Process -Name` the restart script. A reworded script must keep its fragment, and no other
// script may gain it.
TEST(GateScripts, ByteForByte) {
  EXPECT_EQ(std::string(ELEVATION_LAUNCHER_SCRIPT),
            "\n $ErrorActionPreference='Stop'"
            "\n $p=Start-Process -FilePath $env:TORVEL_SETUP -ArgumentList @('--worker','--root',$env:TORVEL_ROOT,"
            "'--local-data',$env:TORVEL_LOCAL,'--activation-gate',$env:TORVEL_GATE,'--approval-parent',"
            "$env:TORVEL_PARENT) -Verb RunAs -PassThru -WindowStyle Hidden"
            "\n [Console]::Out.WriteLine('approved')"
            "\n [Console]::Out.Flush()"
            "\n $p.WaitForExit()"
            "\n exit $p.ExitCode");
  EXPECT_EQ(std::string(SIMHUB_RESTART_SCRIPT),
            "\n $ErrorActionPreference='Stop'\n if (!(Get-Process -Name SimHubWPF -ErrorAction SilentlyContinue)) {"
            "\n   Start-Process -FilePath (Join-Path $env:TORVEL_HUB 'SimHubWPF.exe') -WorkingDirectory $env:TORVEL_HUB"
            "\n }\n ");
  // Each matching process gets up to 10 s after the polite close and 10 s more after the kill,
  // then the script exits 1. The repeated WaitForExit(0) skips a process that ended meanwhile,
  // whose image can no longer be read. Only an image at the exact path under TORVEL_HUB is closed.
  EXPECT_EQ(std::string(SIMHUB_CLOSE_SCRIPT),
            "\n $ErrorActionPreference='Stop'"
            "\n foreach($exe in @('SimHubWPF.exe','QEL.Torvel.OverlayHost\\QEL.Torvel.OverlayHost.exe',"
            "'QEL.Torvel.Host\\QEL.Torvel.Host.exe')){"
            "\n $path=Join-Path $env:TORVEL_HUB $exe"
            "\n foreach($p in [Diagnostics.Process]::GetProcessesByName([IO.Path]::GetFileNameWithoutExtension($exe))){"
            "\n if($p.WaitForExit(0)){continue}"
            "\n try { $image=$p.MainModule.FileName } catch { if($p.WaitForExit(0)){continue}; throw }"
            "\n if($exe -eq 'SimHubWPF.exe' -and !$image){if($p.WaitForExit(0)){continue};exit 1}"
            "\n if($image -eq $path){"
            "\n $null=$p.CloseMainWindow()"
            "\n if(!$p.WaitForExit(10000)){$p.Kill();if(!$p.WaitForExit(10000)){exit 1}}"
            "\n }\n }\n }");
}

// The whole gate with the real program as the worker: approval, SimHub closed, the lock seen,
// activation, the connector installed, marker and gate gone.
TEST_F(GateTest, ApproveLockActivate) {
  // SimHub has to run first, or finding no SimHub process after the launch would prove nothing.
  // This start is also the single one expected in the log at the end.
  run_simhub();
  write_powershell_scenario({launcher(), closer()});
  fs::path marker = pending_connector_marker_path(context.updates, simhub);
  write(marker, "0.7.4");

  std::vector<std::string> posted;
  ConnectorWorker worker = launch_connector_worker(context, simhub, [&](const std::string& s) { posted.push_back(s); });
  EXPECT_EQ(posted, (std::vector<std::string>{"Approve the Windows prompt to update SimHub.", "Closing SimHub\u2026"}));
  EXPECT_TRUE(simhub_processes().empty());
  EXPECT_FALSE(fs::exists(simhub / "QEL.Torvel.Connector.dll"));  // held at the gate

  auto launch = calls_with("$env:TORVEL_SETUP");
  ASSERT_EQ(launch.size(), 1u);
  EXPECT_EQ(launch[0].script, ELEVATION_LAUNCHER_SCRIPT);
  EXPECT_EQ(launch[0].env.at("TORVEL_SETUP"), platform::current_executable().string());
  // The launcher hands these paths on as command-line arguments, so they travel encoded. The close
  // script joins TORVEL_HUB to file names itself and gets the plain path.
  EXPECT_EQ(launch[0].env.at("TORVEL_ROOT"), encode_path_argument(simhub));
  EXPECT_EQ(launch[0].env.at("TORVEL_LOCAL"), encode_path_argument(context.base));
  EXPECT_EQ(launch[0].env.at("TORVEL_GATE"), encode_path_argument(worker.gate.path()));
  // The test process plays the setup program here, so its own id is the one the worker watches: a
  // worker gives up when that process ends.
  EXPECT_EQ(launch[0].env.at("TORVEL_PARENT"), std::to_string(platform::current_pid()));
  EXPECT_EQ(calls_with("GetProcessesByName").at(0).env.at("TORVEL_HUB"), simhub.string());

  activate_connector(std::move(worker), context.updates, simhub);
  EXPECT_EQ(read_file_bytes(simhub / "QEL.Torvel.Connector.dll"), "demo connector plugin\n");
  EXPECT_EQ(read_file_bytes(simhub / "PluginsData/QEL.Torvel.Connector/binding.txt"), std::string(testkit::kBinding) + "\r\n");
  EXPECT_EQ(read_file_bytes(simhub / "QEL.Torvel.version"), "0.7.4");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(gate_folders().empty());
  EXPECT_EQ(calls_with("GetProcessesByName").size(), 2u);  // at the gate and before the changes
  // Only the restart script contains this fragment, so an empty result means that a successful
  // activation leaves SimHub closed.
  EXPECT_TRUE(calls_with("Get-Process -Name").empty());
  EXPECT_EQ(simhub_start_folders(), std::vector<std::string>{simhub.string()});
}

TEST_F(GateTest, OnlyAnApprovedLineLetsTheWorkerGoOn) {
  run_simhub();
  struct Case {
    const char* name;
    PowerShellAnswer answer;
    std::string expected;
  };
  PowerShellAnswer refused;
  refused.exit_code = 1;
  refused.stderr_text = "The operation was canceled by the user.\r\n";
  PowerShellAnswer other;
  other.line = "denied";
  PowerShellAnswer cut;
  cut.stdout_text = "approv";
  // The wanted word stands at the very end of an overlong line. A reader that kept only the tail,
  // or searched anywhere in the line, would take it for an approval.
  PowerShellAnswer long_line;
  long_line.line = std::string(10000, 'a') + "approved";
  const Case cases[] = {
      {"padded approval", launcher(" approved"), "<no error>"},
      {"refused", refused, "connector approval cancelled"},
      {"another line", other, "connector approval cancelled"},
      {"output ends early", cut, "connector approval cancelled"},
      {"nothing", PowerShellAnswer{}, "connector approval cancelled"},
      {"beyond the buffer", long_line, "connector approval cancelled"},
  };
  for (const auto& c : cases) {
    write_powershell_scenario({c.answer, closer()});
    // A refusal throws from the launch, so the release is reached only by the padded approval. It
    // lets go of an approved worker without activating anything, and the gate folder must be gone
    // either way.
    EXPECT_EQ(error_of([&] {
                auto worker = launch_connector_worker(context, simhub, {});
                release_connector_worker(std::move(worker));
              }),
              c.expected)
        << c.name;
    EXPECT_TRUE(gate_folders().empty()) << c.name;
  }
  // Only the approved launcher's worker closed SimHub.
  EXPECT_EQ(calls_with("GetProcessesByName").size(), 1u);
}

// A worker that ends before it holds the gate: SimHub started again only when it is not running,
// and the worker's own error under the fixed texts.
TEST_F(GateTest, WorkerEndingBeforeTheLockRestartsSimHubOnlyWhenClosed) {
  // `starts` counts every SimHub start of the case, including the one made by run_simhub: 2 is
  // that one plus a restart, 1 means it was left running. The error text is the same in both
  // cases, so the count is what tells them apart.
  struct Case {
    const char* name;
    PowerShellAnswer close;
    std::size_t starts;
    std::string expected;
  };
  PowerShellAnswer refuses;
  refuses.match = "GetProcessesByName";
  refuses.exit_code = 1;
  const Case cases[] = {
      {"closed, then died", closer(1), 2,
       "close SimHub before migrating: worker stopped before migration: process failed: exit code: 1"},
      {"could not close", refuses, 1,
       "close SimHub before migrating: worker stopped before migration: process failed: exit code: 1"},
  };
  for (const auto& c : cases) {
    stop_simhub();
    // The start log is dropped once the last case's SimHub is stopped, so that each case counts
    // from zero.
    fs::remove(platform.base() / "simhub.jsonl");
    run_simhub();
    write_powershell_scenario({launcher(), c.close, restarter()});
    try {
      launch_connector_worker(context, simhub, {});
      ADD_FAILURE() << c.name << ": no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.render(), c.expected) << c.name;
      EXPECT_TRUE(e.has(ErrorKind::SimHubNotClosed)) << c.name;
    }
    // A restarted SimHub is detached: give it time to log its start.
    for (int i = 0; i < 500 && simhub_start_folders().size() < c.starts; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(simhub_start_folders().size(), c.starts) << c.name;
    // Exactly one process in both cases: the restarted SimHub, or the one that never closed. Two
    // would mean a restart beside a running SimHub.
    EXPECT_EQ(simhub_processes().size(), 1u) << c.name;
    EXPECT_TRUE(gate_folders().empty()) << c.name;
  }
  stop_simhub();
}

TEST_F(GateTest, ALauncherDeadAtActivationKeepsTheMarker) {
  write_powershell_scenario({launcher(), closer()});
  fs::path marker = pending_connector_marker_path(context.updates, simhub);
  write(marker, "first-import");
  ConnectorWorker worker = launch_connector_worker(context, simhub, {});
  worker.launcher.kill();  // the worker itself waits on and ends once its gate is gone
  // Waiting makes sure the launcher has ended before activation looks at it; a kill alone may not
  // have taken effect yet.
  worker.launcher.wait();
  EXPECT_EQ(error_of([&] { activate_connector(std::move(worker), context.updates, simhub); }), "connector worker exited");
  // The marker outlives the failure, so the connector change is still recorded as pending.
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_TRUE(gate_folders().empty());
  EXPECT_FALSE(fs::exists(simhub / "QEL.Torvel.Connector.dll"));
}

TEST_F(GateTest, AFailedConnectorChangeIsAFailedMigration) {
  write_powershell_scenario({launcher(), closer()});
  // Versions have to be compared number by number: 0.7.10 is newer than 0.7.4 because 10 > 4,
  // while as text it would sort before it and the change would go ahead.
  write(simhub / "QEL.Torvel.version", "0.7.10");
  fs::path marker = pending_connector_marker_path(context.updates, simhub);
  write(marker, "0.7.4");
  ConnectorWorker worker = launch_connector_worker(context, simhub, {});
  EXPECT_EQ(error_of([&] { activate_connector(std::move(worker), context.updates, simhub); }),
            "connector migration failed: newer SimHub integration");
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_TRUE(gate_folders().empty());
}

// The worker's side of the gate, the real program with a gate the test made.
class WorkerSide : public GateTest {
 public:
  // The base SetUp runs first, since the folders used here come from it. No launcher answer is
  // needed because the tests spawn the worker themselves.
  void SetUp() override {
    GateTest::SetUp();
    write_powershell_scenario({closer()});
    gate = platform.folder("gate");
    write(gate / "waiting", "");
    // The test creates `ready` and keeps it open; the worker signals by locking it, which the test
    // sees by probing through this handle.
    ready = platform::File::open(gate / "ready", platform::OpenMode::CreateNew);
  }

  platform::Process start_worker(std::uint32_t parent) { return start_worker(std::to_string(parent)); }
  // Takes the id as text so that tests can also pass values that are no valid process id.
  platform::Process start_worker(const std::string& parent) {
    platform::SpawnOptions o;
    o.program = TORVEL_SETUP_EXE;
    o.args = {"--worker", "--root", encode_path_argument(simhub), "--local-data", encode_path_argument(context.base),
              "--activation-gate", encode_path_argument(gate), "--approval-parent", parent};
    o.env_changes[platform::ELEVATED_PROCESS_VARIABLE] = "1";
    o.stderr_mode = platform::Stdio::Pipe;
    return platform::Process::spawn(o);
  }
  static std::string finish(platform::Process& worker) {
    std::string err;
    char buffer[4096];
    // Reads to the end of the pipe before waiting: a worker blocked on a full pipe would never
    // exit. The result joins status and text, as in "exit code: 1 missing Setup process\n".
    for (std::size_t n; (n = worker.stderr_pipe().read(buffer, sizeof buffer)) > 0;) err.append(buffer, n);
    auto status = worker.wait();
    return status.render() + " " + err;
  }
  void wait_for_lock() {
    // Polls for about 10 s (2000 times 5 ms). The assertion below ends only this helper, not the
    // test that called it.
    for (int i = 0; i < 2000 && !probe_file_locked(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(probe_file_locked(ready));
  }

  fs::path gate;
  platform::File ready;
};

TEST_F(WorkerSide, TheProbeLeavesNoLock) {
  EXPECT_FALSE(probe_file_locked(ready));
  platform::File other = platform::File::open(gate / "ready", platform::OpenMode::ReadWrite);
  // Had the first probe kept its lock, this one could not be taken. The lock goes with the second
  // handle, so closing that handle frees the range again.
  other.try_lock_range(0, std::numeric_limits<std::uint64_t>::max(), true);
  EXPECT_TRUE(probe_file_locked(ready));
  other.close();
  EXPECT_FALSE(probe_file_locked(ready));
}

TEST_F(WorkerSide, CancelledWhenWaitingGoesOrTheSetupProcessEnds) {
  auto worker = start_worker(platform::current_pid());
  wait_for_lock();
  // The setup process is still alive here, so the missing `waiting` file is the only reason to
  // stop.
  fs::remove(gate / "waiting");
  EXPECT_EQ(finish(worker), "exit code: 1 desktop activation cancelled\n");
  EXPECT_FALSE(probe_file_locked(ready));

  write(gate / "waiting", "");
  platform::SpawnOptions sleeper;
  sleeper.program = testkit::test_program("platform_helper");
  sleeper.args = {"sleep", "30000"};
  // A helper process stands in for setup, because the test cannot end itself to show what the
  // worker does then.
  auto setup = platform::Process::spawn(sleeper);
  auto worker2 = start_worker(setup.pid());
  wait_for_lock();
  setup.kill();
  setup.wait();
  EXPECT_EQ(finish(worker2), "exit code: 1 desktop activation cancelled\n");
  EXPECT_FALSE(fs::exists(simhub / "QEL.Torvel.Connector.dll"));
}

TEST_F(WorkerSide, EarlyEndsTheWorkerTellsThroughTheGate) {
  platform::SpawnOptions quick;
  quick.program = testkit::test_program("platform_helper");
  quick.args = {"exit", "0"};
  auto gone = platform::Process::spawn(quick);
  std::uint32_t gone_pid = gone.pid();
  gone.wait();
  auto worker = start_worker(gone_pid);
  EXPECT_EQ(finish(worker), "exit code: 1 missing Setup process\n");
  // The text is also left in the gate folder, since the launcher script passes on nothing of the
  // worker but its exit code.
  EXPECT_EQ(read_file_bytes(gate / WORKER_ERROR_FILE), "missing Setup process\n");

  // With `waiting` gone before the start, the worker stops before the lock and says so in other
  // words than one cancelled while holding it.
  fs::remove(gate / "waiting");
  auto cancelled = start_worker(platform::current_pid());
  EXPECT_EQ(finish(cancelled), "exit code: 1 cancelled migration\n");

  // The setup program's id is read as every integer of the command line is.
  write(gate / "waiting", "");
  // A leading plus is accepted, so that case gets as far as the missing process. 4294967296 is
  // 2^32, one more than 32 bits hold; with an "x" behind it the bad digit is reported, not the
  // size. A minus sign counts as a bad digit.
  struct Case {
    std::string parent;
    std::string error;
  } cases[] = {
      {"", "cannot parse integer from empty string"},
      {"+" + std::to_string(gone_pid), "missing Setup process"},
      {"4294967296x", "invalid digit found in string"},
      {"4294967296", "number too large to fit in target type"},
      {"-1", "invalid digit found in string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parent);
    auto worker = start_worker(c.parent);
    EXPECT_EQ(finish(worker), "exit code: 1 " + c.error + "\n");
  }

  // A link at `ready` in the user's gate folder is refused by the elevated worker.
  ready.close();
  fs::remove(gate / "ready");
  // The link's target exists, so the refusal comes from the link itself and not from a file that
  // cannot be opened.
  write(platform.base() / "elsewhere", "");
  fs::create_symlink(platform.base() / "elsewhere", gate / "ready");
  auto linked = start_worker(platform::current_pid());
  EXPECT_EQ(finish(linked), "exit code: 1 unexpected link\n");
}

TEST_F(GateTest, TheCloseScriptsLimitEndsIt) {
  PowerShellAnswer hangs;
  hangs.match = "GetProcessesByName";
  hangs.hang = true;
  write_powershell_scenario({hangs});
  {
    // A limit only the hanging script meets (it would answer after a minute).
    ScopedGateTimings fast({.poll = std::chrono::milliseconds(5), .close_limit = std::chrono::milliseconds(1500)});
    ScopedHealthTimings poll({.command_poll = std::chrono::milliseconds(5)});
    EXPECT_EQ(error_of([&] { close_simhub_processes(simhub); }), "operation timed out");
  }
  // The short limits ended with the block above. A script that does finish has its own exit code
  // reported, here 3.
  write_powershell_scenario({closer(3)});
  EXPECT_EQ(error_of([&] { close_simhub_processes(simhub); }), "process failed: exit code: 3");
}

TEST_F(GateTest, CloseLeavesSimHubOfAnotherFolderAlone) {
  fs::path other = make_simhub("Other");
  // Both folders run a program of the same name, so only the full image path tells the two apart.
  fs::copy_file(testkit::test_program("fake_simhub"), other / "SimHubWPF.exe", fs::copy_options::overwrite_existing);
  run_simhub();
  start_simhub(other);
  write_powershell_scenario({closer()});
  close_simhub_processes(simhub);
  EXPECT_TRUE(simhub_processes().empty());
  bool other_runs = false;
  // The other SimHub may not show in the process list at once, so it gets about 5 s to appear.
  for (int i = 0; i < 1000 && !other_runs; ++i) {
    for (const auto& e : platform::process_snapshot()) other_runs = other_runs || e.image == other / "SimHubWPF.exe";
    if (!other_runs) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(other_runs);
  // Ends the other folder's SimHub, which would otherwise run on after the test.
  for (const auto& e : platform::process_snapshot())
    if (e.image == other / "SimHubWPF.exe") platform::Process::open(e.pid).kill();
}

TEST_F(GateTest, RestartGuardStartsSimHubOnceArmed) {
  { SimHubRestartGuard empty; }
  SimHubRestartGuard guard;
  guard.arm(simhub);
  drop_simhub_restart_guard(std::move(guard));
  // The start is logged by SimHub itself, some time after the guard is dropped. A single entry
  // also shows that the unarmed guard above started nothing.
  for (int i = 0; i < 1000 && simhub_start_folders().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(simhub_start_folders(), std::vector<std::string>{simhub.string()});
  EXPECT_EQ(stop_simhub(), 1u);
}

}  // namespace
}  // namespace torvel::engine
