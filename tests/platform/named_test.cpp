#include "platform/named.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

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
  ASSERT_EQ(testkit::read_bytes(holder.stdout_pipe(), 5), "held\n");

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

// Runs f on a thread of its own and waits for it.
template <class F>
void on_other_thread(F&& f) {
  std::thread(std::forward<F>(f)).join();
}

std::string release_error(NamedMutex& mutex) {
  try {
    mutex.release();
  } catch (const Error& e) {
    return e.render();
  }
  return "<released>";
}

// As on Windows, a thread owns the mutex: its every handle of the name may wait again (each wait
// needs its release), other threads wait, and a release from one of them fails and changes nothing.
TEST_F(PlatformTest, MutexIsOwnedByTheThreadThatWaited) {
  std::string name = unique_name("Local");
  NamedMutex a(name), b(name);
  EXPECT_EQ(a.wait(0ms), WaitResult::Acquired);
  EXPECT_EQ(a.wait(0ms), WaitResult::Acquired);
  EXPECT_EQ(b.wait(0ms), WaitResult::Acquired);  // another handle, the same owner
  on_other_thread([&] {
    EXPECT_EQ(a.wait(20ms), WaitResult::TimedOut);
    EXPECT_EQ(b.wait(20ms), WaitResult::TimedOut);
    EXPECT_EQ(release_error(a), "not owner");
    EXPECT_EQ(a.wait(20ms), WaitResult::TimedOut) << "the failed release left it held";
  });
  a.release();
  b.release();
  on_other_thread([&] { EXPECT_EQ(b.wait(20ms), WaitResult::TimedOut); });  // still owned once
  a.release();
  EXPECT_EQ(release_error(a), "not owner");
  on_other_thread([&] {
    EXPECT_EQ(b.wait(0ms), WaitResult::Acquired);
    b.release();
  });
  // Names differing only in the escaped characters stay apart.
  NamedMutex slash(name + "/x"), back(name + "\\x");
  EXPECT_EQ(slash.wait(0ms), WaitResult::Acquired);
  on_other_thread([&] { EXPECT_EQ(back.wait(0ms), WaitResult::Acquired); });
}

TEST_F(PlatformTest, MutexOwnedByAThreadThatEndedIsAbandoned) {
  std::string name = unique_name("Ended");
  NamedMutex mutex(name);
  on_other_thread([&] { EXPECT_EQ(mutex.wait(0ms), WaitResult::Acquired); });
  EXPECT_EQ(mutex.wait(0ms), WaitResult::Abandoned);
  mutex.release();
  // Another process sees it free once released.
  Process holder = start_helper({"hold-mutex", name}, Stdio::Pipe);
  EXPECT_EQ(testkit::read_bytes(holder.stdout_pipe(), 5), "held\n");
  holder.kill();
  holder.wait();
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
