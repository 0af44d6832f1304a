#include "platform/named.h"

#include <gtest/gtest.h>

#include <chrono>

#include "common/encoding.h"
#include "common/error.h"
#include "platform/process.h"
#include "tests/support/platform_fixture.h"

namespace torvel::platform {
namespace {

using namespace std::chrono_literals;
using testkit::PlatformTest;

std::string unique_name(const std::string& stem) { return "Local\\QEL.Test." + stem + "." + random_alnum(6); }

Process start_helper(std::vector<std::string> args, Stdio out = Stdio::Inherit) {
  SpawnOptions o;
  o.program = testkit::test_program("platform_helper");
  o.args = std::move(args);
  o.stdout_mode = out;
  return Process::spawn(o);
}

TEST_F(PlatformTest, MutexHeldByAChildTimesOutThenIsAcquiredAtOnceWhenTheHolderDies) {
  std::string name = unique_name("Mutex");
  Process holder = start_helper({"hold-mutex", name}, Stdio::Pipe);
  char buf[5] = {};
  std::size_t got = 0;
  while (got < 5) {
    std::size_t n = holder.stdout_pipe().read(buf + got, 5 - got);
    ASSERT_GT(n, 0u) << "holder ended early";
    got += n;
  }
  ASSERT_EQ(std::string(buf, 5), "held\n");

  NamedMutex mutex(name);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(mutex.wait(80ms), WaitResult::TimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 80ms);

  holder.kill();
  holder.wait();
  WaitResult r = mutex.wait(0ms);
  EXPECT_EQ(r, WaitResult::Abandoned);
  mutex.release();
  // Released properly this time: a plain acquisition.
  NamedMutex again(name);
  EXPECT_EQ(again.wait(0ms), WaitResult::Acquired);
}

TEST_F(PlatformTest, MutexHandlesOfOneProcessExcludeEachOther) {
  std::string name = unique_name("Local");
  NamedMutex a(name), b(name);
  EXPECT_EQ(a.wait(0ms), WaitResult::Acquired);
  EXPECT_EQ(a.wait(0ms), WaitResult::Acquired);  // its owner may wait again
  EXPECT_EQ(b.wait(20ms), WaitResult::TimedOut);
  a.release();
  EXPECT_EQ(b.wait(20ms), WaitResult::TimedOut);  // still owned once
  a.release();
  EXPECT_EQ(b.wait(0ms), WaitResult::Acquired);
  EXPECT_THROW(a.release(), Error);
  // Names differing only in the escaped characters stay apart.
  NamedMutex slash(name + "/x"), back(name + "\\x");
  EXPECT_EQ(slash.wait(0ms), WaitResult::Acquired);
  EXPECT_EQ(back.wait(0ms), WaitResult::Acquired);
}

TEST_F(PlatformTest, MutexDestroyedWhileOwnedIsReleased) {
  std::string name = unique_name("Drop");
  {
    NamedMutex a(name);
    ASSERT_EQ(a.wait(0ms), WaitResult::Acquired);
  }
  NamedMutex b(name);
  EXPECT_EQ(b.wait(0ms), WaitResult::Acquired);
}

TEST_F(PlatformTest, EventExistsOnlyWhileOpenAndIsSetByAnotherProcess) {
  std::string name = unique_name("Cancel");
  try {
    NamedEvent::open(name);
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(e.has(ErrorKind::NotFound));
  }
  // Nobody holds it: the setter finds nothing to signal.
  EXPECT_EQ(start_helper({"set-event", name}).wait().code, 2u);
  {
    NamedEvent event = NamedEvent::create(name);
    EXPECT_EQ(event.wait(10ms), WaitResult::TimedOut);
    EXPECT_TRUE(start_helper({"set-event", name}).wait().success());
    EXPECT_EQ(event.wait(2s), WaitResult::Acquired);
    EXPECT_EQ(event.wait(0ms), WaitResult::Acquired);  // manual reset: stays signalled
    NamedEvent second = NamedEvent::create(name);       // opens the existing one
    EXPECT_EQ(second.wait(0ms), WaitResult::Acquired);
    second.reset();
    EXPECT_EQ(event.wait(0ms), WaitResult::TimedOut);
    event.set();
  }
  EXPECT_THROW(NamedEvent::open(name), Error);
  // A new event starts not signalled, whatever the former one left.
  NamedEvent fresh = NamedEvent::create(name);
  EXPECT_EQ(fresh.wait(0ms), WaitResult::TimedOut);
}

TEST(NamedWaitTiming, RealValuesAndTestHook) {
  EXPECT_EQ(named_wait_timing().max_poll_step, 10ms);
  {
    ScopedNamedWaitTiming slow({200ms});
    EXPECT_EQ(named_wait_timing().max_poll_step, 200ms);
  }
  EXPECT_EQ(named_wait_timing().max_poll_step, 10ms);
}

}  // namespace
}  // namespace torvel::platform
