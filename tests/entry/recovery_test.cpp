// run_with_timeout against real children.
#include <gtest/gtest.h>

#include <chrono>

#include "common/error.h"
#include "setup/recovery.h"
#include "setup/timings.h"
#include "tests/entry/entry_fixture.h"

namespace torvel::entry_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class RunWithTimeout : public EntryTest {
 protected:
  // Builds the command without starting anything, so a test can still change it before it reaches
  // run_with_timeout.
  platform::SpawnOptions child(std::vector<std::string> args) const {
    return child_command(testkit::test_program("entry_child"), std::move(args));
  }
};

TEST_F(RunWithTimeout, ExitStatusesAndDeadline) {
  setup::SetupTimings fast;
  fast.poll_interval = 5ms;
  setup::ScopedSetupTimings timings(fast);
  struct Case {
    std::vector<std::string> args;
    std::chrono::milliseconds limit;
    std::string error;
  };
  const Case cases[] = {
      {{"exit", "0"}, 5s, ""},
      {{"exit", "3"}, 5s, "process failed: exit code: 3"},
      {{"exit", "255"}, 5s, "process failed: exit code: 255"},
      {{"sleep", "20"}, 5s, ""},
      {{"sleep", "10000"}, 150ms, "operation timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto start = Clock::now();
    std::string error;
    // A call that returns leaves the text empty, so the rows for exit 0 and the 20 ms sleep
    // compare "" with "".
    try {
      setup::run_with_timeout(child(c.args), c.limit);
    } catch (const Error& e) {
      error = e.render();
    }
    auto took = Clock::now() - start;
    EXPECT_EQ(error, c.error);
    EXPECT_LT(took, 3s);
    // Only the timed-out row has a lower bound: its 10000 ms sleeper must be given up between 150
    // ms and 3 s. For the other rows, 3 s is below their 5 s limit, so passing shows the call
    // returned when the child ended and did not wait out the limit.
    if (c.error == "operation timed out") {
      EXPECT_GE(took, c.limit);
    }
  }
}

TEST_F(RunWithTimeout, TimedOutChildIsKilled) {
  setup::SetupTimings fast;
  fast.poll_interval = 5ms;
  setup::ScopedSetupTimings timings(fast);
  auto start = Clock::now();
  EXPECT_THROW(setup::run_with_timeout(child({"sleep", "10000"}), 100ms), Error);
  // Killed and awaited: no child of this process is left.
  for (const auto& entry : platform::process_snapshot()) {
    EXPECT_NE(entry.parent_pid, platform::current_pid()) << "pid " << entry.pid << " still runs";
  }
  // The child would sleep for 10 s, so returning within 3 s means it did not end by itself.
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST_F(RunWithTimeout, StartFailureIsTheSystemError) {
  auto command = child({});
  // Only the program path changes, which makes the absent file the reason for the failure.
  command.program = platform.base() / "no-such-program";
  EXPECT_THROW(setup::run_with_timeout(command, 1s), Error);
}

}  // namespace
}  // namespace torvel::entry_test
