/*
 * Starts a real helper program in its different modes and checks what a parent can observe of it:
 * environment, working folder, exit status, pipes, time limits and process ids. Tests that need
 * only the finished result go through run_captured, which returns the status with both output
 * texts; the others keep the Process object and wait on it themselves. Changes to this process,
 * such as set_env or current_path, are made before the spawn they should affect. Long sleepers are
 * killed and then waited for rather than left to run out.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>

#include "common/error.h"
#include "tests/support/platform_fixture.h"

namespace torvel::platform {
namespace {

using namespace std::chrono_literals;
using testkit::PlatformTest;

// The first element of args picks the helper's mode, and the rest are passed on to that mode. The
// other options keep their defaults, so a test sets just the redirection, folder or environment
// change it is about.
SpawnOptions helper(std::vector<std::string> args) {
  SpawnOptions o;
  o.program = testkit::test_program("platform_helper");
  o.args = std::move(args);
  return o;
}

// A final newline adds no empty element, so "ONLY=1\n" gives one line and an empty text gives
// none. That lets the size of the result stand for the number of printed entries.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Returns all entries of that name, not just the first. Comparing the result with a one-element
// vector therefore also proves that no second spelling of the name reached the child.
std::vector<std::string> matching(const std::vector<std::string>& env, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& e : env) {
    // The name ends at the first '=', so "torvel_test_added=a=b c" is split after "added" and the
    // value keeps its own '='.
    std::string n = e.substr(0, e.find('='));
    // The sizes must be compared first: std::equal gets no end for the second range and would run
    // past a shorter name.
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          // The casts matter because std::tolower is undefined for a negative char.
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      out.push_back(e);
  }
  return out;
}

TEST_F(PlatformTest, ChildSeesExactlyTheEnvironmentChanges) {
  // Set here in mixed case but changed below in capitals, so the removal and the replacement work
  // only if names are matched without regard to case.
  set_env("Torvel_Test_Removed", "old");
  set_env("Torvel_Test_Replaced", "old");
  set_env("TORVEL_TEST_KEPT", "kept");
  SpawnOptions o = helper({"print-env"});
  o.env_changes["TORVEL_TEST_REMOVED"] = std::nullopt;
  o.env_changes["TORVEL_TEST_REPLACED"] = "new";
  o.env_changes["torvel_test_added"] = "a=b c";
  CompletedProcess r = run_captured(o);
  ASSERT_TRUE(r.status.success()) << r.err;
  auto env = lines(r.out);
  EXPECT_TRUE(matching(env, "TORVEL_TEST_REMOVED").empty());
  // The replaced entry takes the spelling of the change, not that of the inherited variable.
  EXPECT_EQ(matching(env, "TORVEL_TEST_REPLACED"), std::vector<std::string>{"TORVEL_TEST_REPLACED=new"});
  EXPECT_EQ(matching(env, "TORVEL_TEST_ADDED"), std::vector<std::string>{"torvel_test_added=a=b c"});
  EXPECT_EQ(matching(env, "TORVEL_TEST_KEPT"), std::vector<std::string>{"TORVEL_TEST_KEPT=kept"});
  // Everything else is inherited unchanged.
  auto ours = environment_entries();
  // The two mixed-case variables are left out because the child has lost one and holds the other
  // under a new spelling. The prefix test heeds case, so TORVEL_TEST_KEPT stays in the list.
  std::erase_if(ours, [](const std::string& e) { return e.rfind("Torvel_Test_", 0) == 0; });
  for (const auto& e : ours) EXPECT_NE(std::find(env.begin(), env.end(), e), env.end()) << e;
  // The two extra entries are the replaced and the added variable: with 40 entries left in ours,
  // the child must print 42. This catches surplus entries, which the loop above would miss.
  EXPECT_EQ(env.size(), ours.size() + 2);

  // This process's own lookups ignore case too.
  EXPECT_EQ(get_env("torvel_test_kept"), "kept");
  set_env("TORVEL_TEST_KEPT", std::nullopt);
  EXPECT_FALSE(get_env("TORVEL_TEST_KEPT"));
  // The map keeps each name as it was set and looks it up by exact case, unlike get_env. The old
  // spelling also shows that the child's changes did not leak into this process.
  EXPECT_TRUE(environment().count("TORVEL_TEST_REPLACED") == 0 && environment().count("Torvel_Test_Replaced") == 1);
}

TEST_F(PlatformTest, ClearedEnvironmentHoldsOnlyTheChanges) {
  SpawnOptions o = helper({"print-env"});
  o.clear_env = true;
  o.env_changes["ONLY"] = "1";
  CompletedProcess r = run_captured(o);
  EXPECT_EQ(lines(r.out), std::vector<std::string>{"ONLY=1"});
}

TEST_F(PlatformTest, ChildRunsInItsWorkingFolder) {
  fs::path dir = platform.folder("work dir");
  SpawnOptions o = helper({"print-cwd"});
  o.working_dir = dir;
  CompletedProcess r = run_captured(o);
  EXPECT_EQ(r.out, dir.string() + "\n");
  // A missing working folder makes the run throw; the child does not start somewhere else instead.
  o.working_dir = dir / "missing";
  EXPECT_THROW(run_captured(o), Error);
  // A relative program path is taken from this process's working folder, not the child's.
  fs::path here = fs::current_path();
  fs::current_path(testkit::test_program("platform_helper").parent_path());
  o.program = "./platform_helper";
  o.working_dir = dir;
  CompletedProcess relative = run_captured(o);
  // The working folder belongs to the whole process, so it is put back before anything else relies
  // on it.
  fs::current_path(here);
  EXPECT_EQ(relative.out, dir.string() + "\n");
}

TEST_F(PlatformTest, ExitCodesAndStartFailures) {
  for (int code : {0, 3, 255}) {
    CompletedProcess r = run_captured(helper({"exit", std::to_string(code)}));
    EXPECT_EQ(r.status.code, static_cast<std::uint32_t>(code));
    EXPECT_FALSE(r.status.signal);
    EXPECT_EQ(r.status.render(), "exit code: " + std::to_string(code));
  }
  SpawnOptions missing;
  missing.program = platform.base() / "no-such-program.exe";
  try {
    Process::spawn(missing);
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(e.has(ErrorKind::NotFound)) << e.render();
  }
}

TEST_F(PlatformTest, RunPastItsLimitIsKilledAndReported) {
  Process p = Process::spawn(helper({"sleep", "20000"}));
  EXPECT_FALSE(p.try_wait());
  auto start = std::chrono::steady_clock::now();
  // Running out of time only returns an empty result. The child goes on, which is why the kill is
  // still needed.
  EXPECT_FALSE(p.wait_for(50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  p.kill();
  auto status = p.wait_for(5s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, 9);
  EXPECT_FALSE(status->success());
  EXPECT_EQ(status->render(), "signal: 9");
  p.kill();  // already ended: no error
  // wait_for has already collected the end of the child, so the status must be remembered for this
  // second wait.
  EXPECT_EQ(p.wait().signal, 9);
  // "Forever" limits do not overflow the clock.
  Process quick = Process::spawn(helper({"exit", "0"}));
  EXPECT_TRUE(quick.wait_for(std::chrono::milliseconds::max()));
}

TEST_F(PlatformTest, RunCapturedPastItsLimitIsKilledAndReported) {
  auto start = std::chrono::steady_clock::now();
  try {
    run_captured(helper({"sleep", "20000"}), 100ms);
    FAIL() << "no time-out";
  } catch (const Error& e) {
    EXPECT_EQ(e.render(), "operation timed out");
    EXPECT_TRUE(e.has(ErrorKind::Timeout));
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  // The helper would sleep for 20 s, so ending within 5 s shows that it was killed and not waited
  // out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Killed and reaped: no child of ours is left, not even a zombie.
  for (const auto& entry : process_snapshot()) EXPECT_NE(entry.parent_pid, current_pid()) << entry.image;
  // Within its limit the run is whole.
  CompletedProcess r = run_captured(helper({"print-cwd"}), 5s);
  EXPECT_TRUE(r.status.success());
  EXPECT_EQ(lines(r.out), std::vector<std::string>{fs::current_path().string()});
}

TEST_F(PlatformTest, PipesWorkBothWays) {
  SpawnOptions o = helper({"echo"});
  o.stdin_mode = Stdio::Pipe;
  o.stdout_mode = Stdio::Pipe;
  Process p = Process::spawn(o);
  std::string text(200000, 'x');  // more than a pipe holds at once
  std::string got;
  // The output has to be drained while the input is written. Otherwise a child that echoes as it
  // reads would block on its full output pipe, stop taking input and stall the write below.
  std::thread reader([&] {
    char buf[4096];
    for (std::size_t n; (n = p.stdout_pipe().read(buf, sizeof buf)) > 0;) got.append(buf, n);
  });
  EXPECT_TRUE(p.stdin_pipe().write_all_until(text.data(), text.size(), std::chrono::steady_clock::now() + 10s));
  // Closing the pipe gives the child its end of input. Without it the child would wait for more,
  // its output would stay open and the join would not return.
  p.stdin_pipe().close();
  reader.join();
  EXPECT_EQ(got, text);
  EXPECT_TRUE(p.wait().success());
}

TEST_F(PlatformTest, WriteUntilGivesUpWhenTheChildNeverReads) {
  SpawnOptions o = helper({"sleep", "20000"});
  o.stdin_mode = Stdio::Pipe;
  Process p = Process::spawn(o);
  std::string big(4 << 20, 'y');
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(p.stdin_pipe().write_all_until(big.data(), big.size(), start + 100ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  p.kill();
  p.wait();
  // The reader is gone now: a broken pipe is an error, not the end of this process.
  EXPECT_THROW(p.stdin_pipe().write_all_until(big.data(), big.size(), std::chrono::steady_clock::now() + 1s), Error);
}

TEST_F(PlatformTest, OpenByIdWaitsForAnotherProcess) {
  Process child = Process::spawn(helper({"sleep", "100"}));
  Process opened = Process::open(child.pid());
  EXPECT_EQ(opened.pid(), child.pid());
  EXPECT_FALSE(opened.try_wait());
  // Watching the end through the opened handle must not use up the exit status, which the spawning
  // handle still collects on the next line.
  EXPECT_TRUE(opened.wait_for(5s));
  EXPECT_TRUE(child.wait().success());
  try {
    Process::open(child.pid());  // reaped: gone
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(e.has(ErrorKind::NotFound));
  }
}

TEST_F(PlatformTest, SnapshotListsParentsAndImages) {
  Process child = Process::spawn(helper({"sleep", "5000"}));
  auto snapshot = process_snapshot();
  auto find = [&](std::uint32_t pid) {
    return std::find_if(snapshot.begin(), snapshot.end(), [&](const ProcessEntry& e) { return e.pid == pid; });
  };
  auto self = find(current_pid());
  ASSERT_NE(self, snapshot.end());
  EXPECT_EQ(self->image, current_executable());
  auto it = find(child.pid());
  ASSERT_NE(it, snapshot.end());
  EXPECT_EQ(it->parent_pid, current_pid());
  // The snapshot holds resolved image paths, so the expected path has its links resolved before
  // the comparison.
  EXPECT_EQ(it->image, fs::canonical(testkit::test_program("platform_helper")));
  child.kill();
  child.wait();
}

TEST_F(PlatformTest, DetachedChildRunsOnItsOwn) {
  SpawnOptions o = helper({"sleep", "100"});
  o.detached = true;
  Process p = Process::spawn(o);
  EXPECT_GT(p.pid(), 0u);
  EXPECT_TRUE(p.wait_for(5s));  // its end is seen; reaping is not ours
}

}  // namespace
}  // namespace torvel::platform
