// run_with_timeout against real children.
#include <gtest/gtest.h>

#include <chrono>

#include "common/error.h"
#include "engine/health.h"
#include "tests/support/error_text.h"
#include "tests/support/platform_fixture.h"

namespace torvel::health_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Starts a small helper program through engine::run_with_timeout and checks how its exit code, a
// passed deadline or a failed start is reported. child() builds the command, and the 5 ms poll
// held by the fixture keeps the waits short. The tests also measure the time taken and look for
// children left running.
class RunWithTimeout : public testkit::PlatformTest {
 protected:
  // The first argument selects what the helper does: "exit" takes a code, "sleep" a time in
  // milliseconds.
  static platform::SpawnOptions child(std::vector<std::string> args) {
    platform::SpawnOptions command;
    command.program = testkit::test_program("platform_helper");
    command.args = std::move(args);
    return command;
  }
  engine::ScopedHealthTimings polls{engine::HealthTimings{.command_poll = 5ms}};
};

TEST_F(RunWithTimeout, ExitStatusesAndDeadline) {
  struct Case {
    std::vector<std::string> args;
    std::chrono::milliseconds limit;
    std::string error;
  };
  // The 5 s limits exceed the 3 s bound below, so waiting for the deadline after a child has
  // exited would fail the case. The last child asks for 10 s but gets 150 ms.
  const Case cases[] = {
      {{"exit", "0"}, 5s, "<no error>"},
      {{"exit", "3"}, 5s, "process failed: exit code: 3"},
      {{"exit", "255"}, 5s, "process failed: exit code: 255"},
      {{"sleep", "20"}, 5s, "<no error>"},
      {{"sleep", "10000"}, 150ms, "operation timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto start = Clock::now();
    std::string error = testkit::error_of([&] { engine::run_with_timeout(child(c.args), c.limit); });
    auto took = Clock::now() - start;
    EXPECT_EQ(error, c.error);
    EXPECT_LT(took, 3s);
    // A timeout must not come early: here the call has to take at least 150 ms and less than 3 s.
    if (c.error == "operation timed out") {
      EXPECT_GE(took, c.limit);
    }
  }
}

TEST_F(RunWithTimeout, TimedOutChildIsKilled) {
  EXPECT_THROW(engine::run_with_timeout(child({"sleep", "10000"}), 100ms), Error);
  // Killed and awaited: no child of this process is left.
  for (const auto& entry : platform::process_snapshot()) {
    EXPECT_NE(entry.parent_pid, platform::current_pid()) << "pid " << entry.pid << " still runs";
  }
}

TEST_F(RunWithTimeout, StartFailureIsTheSystemError) {
  auto command = child({});
  // Only the program path is wrong, so the error comes from starting the child, not from its exit
  // code.
  command.program = platform.base() / "no-such-program";
  EXPECT_THROW(engine::run_with_timeout(command, 1s), Error);
}

}  // namespace
}  // namespace torvel::health_test
