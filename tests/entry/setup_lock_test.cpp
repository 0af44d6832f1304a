// The setup lock between runs: busy at its limit, abandoned locks, and a background preparation
// that gives way to a later run. Children hold the lock; the short limits apply to this process.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/error.h"
#include "platform/named.h"
#include "setup/cancel.h"
#include "setup/entry.h"
#include "setup/setup_lock.h"
#include "setup/timings.h"
#include "tests/entry/entry_fixture.h"
#include "tests/support/error_text.h"

namespace torvel::entry_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testkit::error_of;

using testkit::read_line;
using testkit::read_to_end;

class SetupLock : public EntryTest {
 protected:
  // A child that owns the setup lock until its standard input ends.
  platform::Process start_holder() {
    auto command = child_command(testkit::test_program("entry_child"), {"hold"});
    command.stdin_mode = platform::Stdio::Pipe;
    command.stdout_mode = platform::Stdio::Pipe;
    auto child = platform::Process::spawn(command);
    EXPECT_EQ(read_line(child.stdout_pipe()), "held");
    return child;
  }
  // A child running a block preparation (through the real entry) that waits for its cancel test.
  platform::Process start_preparation(std::vector<std::string> args, platform::Stdio in = platform::Stdio::Pipe,
                                      const std::map<std::string, std::optional<std::string>>& env = {}) {
    args.insert(args.begin(), "prepare");
    auto command = child_command(testkit::test_program("entry_child"), args);
    for (const auto& [k, v] : env) command.env_changes[k] = v;
    command.stdin_mode = in;
    command.stdout_mode = platform::Stdio::Pipe;
    command.stderr_mode = platform::Stdio::Pipe;
    auto child = platform::Process::spawn(command);
    EXPECT_EQ(read_line(child.stdout_pipe()), "preparing");
    return child;
  }
  static setup::SetupTimings short_limits() {
    setup::SetupTimings t;
    t.lock_wait = 150ms;
    t.lock_wait_after_cancel = 5s;
    return t;
  }
};

TEST(SetupTimings, RealValues) {
  setup::SetupTimings t;
  EXPECT_EQ(t.lock_wait, 5000ms);
  EXPECT_EQ(t.lock_wait_after_cancel, 130000ms);
  EXPECT_EQ(t.firewall_limit, 10000ms);
  EXPECT_EQ(setup::setup_timings().lock_wait, 5000ms);
  {
    setup::SetupTimings fast;
    fast.lock_wait = 1ms;
    setup::ScopedSetupTimings scoped(fast);
    EXPECT_EQ(setup::setup_timings().lock_wait, 1ms);
  }
  EXPECT_EQ(setup::setup_timings().lock_wait, 5000ms);
}

TEST_F(SetupLock, FreeLockIsOwnedAtOnce) {
  auto start = Clock::now();
  auto lock = setup::acquire_setup_lock();
  EXPECT_LT(Clock::now() - start, 1s);
  lock.release();
}

TEST_F(SetupLock, SecondRunReportsBusyAtItsLimit) {
  setup::ScopedSetupTimings timings(short_limits());
  auto holder = start_holder();

  auto start = Clock::now();
  EXPECT_EQ(error_of([] { setup::acquire_setup_lock(); }), "setup busy");
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, 150ms);
  EXPECT_LT(waited, 2s);

  // Through the entry: one line on standard error; the busy automatic run is recorded first.
  std::vector<std::string> recorded;
  setup::ModeSteps steps = setup::default_mode_steps();
  steps.record_busy_automatic_failure = [&](const setup::InstallContext& context, const Error& error) {
    recorded.push_back(context.updates.string() + " | " + error.render());
  };
  setup::ScopedModeSteps scoped(steps);
  const char* automatic[] = {"setup", "--automatic"};
  testing::internal::CaptureStderr();
  EXPECT_EQ(setup::run_main(2, const_cast<char**>(automatic)), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "setup busy\n");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0], (local_app_data / "QEL Torvel" / "Updates").string() + " | setup busy");
  EXPECT_TRUE(recorded_boxes().empty()) << "silent mode";

  const char* window[] = {"setup"};
  testing::internal::CaptureStderr();
  EXPECT_EQ(setup::run_main(1, const_cast<char**>(window)), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "setup busy\n");
  EXPECT_EQ(recorded.size(), 1u) << "only an automatic run records the busy failure";
  EXPECT_EQ(recorded_boxes(), (std::vector<Box>{{setup::SETUP_BOX_TEXT, "Torvel", 0x10}}));

  holder.stdin_pipe().close();
  EXPECT_TRUE(holder.wait().success());
  auto lock = setup::acquire_setup_lock();  // free again
  lock.release();
}

TEST_F(SetupLock, AbandonedLockIsOwnedAtOnce) {
  auto holder = start_holder();
  holder.kill();
  holder.wait();
  auto start = Clock::now();
  auto lock = setup::acquire_setup_lock();
  EXPECT_LT(Clock::now() - start, 1s);
  lock.release();
}

TEST_F(SetupLock, PreparationGivesWayToALaterRun) {
  auto preparation = start_preparation({"--prepare-blocks"});
  // The later run is the real program with its real limits; it owns the lock as soon as the
  // preparation has stopped and then goes on to its own mode.
  auto start = Clock::now();
  auto later = run_setup({"--automatic"});
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_EQ(later.err, "missing --parent-pid\n");  // the update itself, stopped at its handoff check
  EXPECT_EQ(later.status.code, 1u);
  EXPECT_EQ(read_to_end(preparation.stderr_pipe()), "preparation cancelled\n");
  EXPECT_EQ(preparation.wait().code, 1u);
}

TEST_F(SetupLock, WaitAfterCancelUsesTheLongerLimit) {
  setup::ScopedSetupTimings timings(short_limits());  // 150 ms normally, 5 s after a cancel
  // This preparation takes 600 ms to stop once told to.
  auto preparation = start_preparation({"--prepare-blocks"}, platform::Stdio::Pipe, {{"ENTRY_CHILD_STOP_MS", "600"}});
  auto start = Clock::now();
  auto lock = setup::acquire_setup_lock();
  EXPECT_GE(Clock::now() - start, 500ms);
  EXPECT_EQ(preparation.wait().code, 1u);
  EXPECT_EQ(read_to_end(preparation.stderr_pipe()), "preparation cancelled\n");
  lock.release();
}

TEST_F(SetupLock, StandardInputEndsThePreparation) {
  struct Case {
    std::string name;
    bool watch;
    platform::Stdio in;
    std::string action;  // "close", "byte" or "" (nothing done)
    std::string err;
    unsigned code;
  };
  const Case cases[] = {
      {"end of input", true, platform::Stdio::Pipe, "close", "preparation cancelled\n", 1},
      {"one byte", true, platform::Stdio::Pipe, "byte", "preparation cancelled\n", 1},
      {"no input at all", true, platform::Stdio::Null, "", "preparation cancelled\n", 1},
      {"not watched", false, platform::Stdio::Pipe, "close", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"--prepare-blocks"};
    if (c.watch) args.push_back("--watch-stdin");
    auto preparation = start_preparation(args, c.in, {{"ENTRY_CHILD_PREPARE_MS", "400"}});
    if (c.action == "close") preparation.stdin_pipe().close();
    if (c.action == "byte") preparation.stdin_pipe().write_all("x", 1);
    EXPECT_EQ(read_to_end(preparation.stderr_pipe()), c.err);
    EXPECT_EQ(preparation.wait().code, c.code);
  }
}

}  // namespace
}  // namespace torvel::entry_test
