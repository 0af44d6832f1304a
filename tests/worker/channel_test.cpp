#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "bootstrap/worker.h"
#include "common/channel.h"
#include "platform/process.h"
#include "tests/support/platform_fixture.h"

namespace torvel::bootstrap {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Channel, TimeOutAndDisconnectionAreTold) {
  auto [tx, rx] = make_channel<int>(1);
  try {
    rx.receive_until(Clock::now() + 20ms);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.render(), "timed out waiting on channel");
    EXPECT_TRUE(e.has(ErrorKind::Timeout));
  }
  // One item fits; the second send waits until the receiver took the first.
  std::thread sender([tx = std::move(tx)]() mutable {
    tx.send(1);
    tx.send(2);
  });
  EXPECT_EQ(rx.receive_until(Clock::now() + 5s), 1);
  EXPECT_EQ(rx.receive_until(Clock::now() + 5s), 2);
  sender.join();
  // The sender is gone: at once, not after the deadline.
  auto start = Clock::now();
  try {
    rx.receive_until(Clock::now() + 30s);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.render(), "channel is empty and sending half is closed");
    EXPECT_TRUE(e.has(ErrorKind::Disconnected));
  }
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = make_channel<int>(1);
  EXPECT_TRUE(tx.send(1));
  std::thread dropper([rx = std::move(rx)]() mutable {
    std::this_thread::sleep_for(20ms);
    auto gone = std::move(rx);
  });
  EXPECT_FALSE(tx.send(2));  // was waiting for room
  dropper.join();
}

using ReadWorkerOutput = testkit::PlatformTest;

TEST_F(ReadWorkerOutput, LinesOfARealChildInOrder) {
  platform::SpawnOptions options;
  options.program = "/usr/bin/printf";
  // CR LF, a bare line, a CR kept inside, a line that is not UTF-8, and a last line without LF,
  // whose CR is no line end and stays.
  options.args = {"first\\r\\nsecond\\nin\\rside\\r\\n\\377\\376\\n\\nlast\\r"};
  options.stdin_mode = platform::Stdio::Null;
  options.stdout_mode = platform::Stdio::Pipe;
  platform::Process child = platform::Process::spawn(options);
  auto [tx, rx] = make_channel<WorkerLine>(1);
  std::thread(read_worker_output, std::move(child.stdout_pipe()), std::move(tx), 1000).detach();

  auto next = [&rx = rx] { return rx.receive_until(Clock::now() + 5s); };
  EXPECT_EQ(std::get<std::string>(next()), "first");
  EXPECT_EQ(std::get<std::string>(next()), "second");
  EXPECT_EQ(std::get<std::string>(next()), "in\rside");
  WorkerLine bad = next();
  ASSERT_TRUE(std::holds_alternative<Error>(bad));
  EXPECT_EQ(std::get<Error>(bad).render(), "stream did not contain valid UTF-8");
  EXPECT_EQ(std::get<std::string>(next()), "");
  EXPECT_EQ(std::get<std::string>(next()), "last\r");
  EXPECT_THROW(next(), Error);
  EXPECT_TRUE(child.wait().success());
}

// A line longer than the cap is never held whole: the reader sends the time-out error of a line
// that never came and stops reading.
TEST_F(ReadWorkerOutput, ALineLongerThanTheCapFailsLikeALineThatNeverCame) {
  struct Case {
    const char* script;  // writes to standard output
    bool delivered;      // the line of 1000 "x" arrives; else the time-out error
  } cases[] = {
      {"head -c 1000 /dev/zero | tr '\\0' x; printf '\\n'", true},
      {"head -c 1000 /dev/zero | tr '\\0' x; printf '\\r\\n'", true},
      {"head -c 1002 /dev/zero | tr '\\0' x; printf '\\n'", false},
      // One past the cap: the room kept for a "\r" does not let the line through, ended or not.
      {"head -c 1001 /dev/zero | tr '\\0' x; printf '\\n'", false},
      {"head -c 1001 /dev/zero | tr '\\0' x", false},
      // Far past the cap and never ended; the child is left writing into a closed pipe.
      {"head -c 50000000 /dev/zero | tr '\\0' x; exec sleep 30", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    platform::SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", c.script};
    options.stdin_mode = platform::Stdio::Null;
    options.stdout_mode = platform::Stdio::Pipe;
    platform::Process child = platform::Process::spawn(options);
    auto [tx, rx] = make_channel<WorkerLine>(1);
    std::thread(read_worker_output, std::move(child.stdout_pipe()), std::move(tx), 1000).detach();
    WorkerLine line = rx.receive_until(Clock::now() + 10s);
    if (c.delivered) {
      EXPECT_EQ(std::get<std::string>(line), std::string(1000, 'x'));
    } else {
      ASSERT_TRUE(std::holds_alternative<Error>(line));
      EXPECT_EQ(std::get<Error>(line).render(), "timed out waiting on channel");
      EXPECT_TRUE(std::get<Error>(line).has(ErrorKind::Timeout));
    }
    // Nothing follows: the reader stopped (or the output ended).
    EXPECT_THROW(rx.receive_until(Clock::now() + 10s), Error);
    child.kill();
    child.wait();
  }
}

TEST(WorkerLineCap, FollowsTheLargestPack) {
  std::vector<Pack> packs(2);
  packs[0].ranges.resize(3);
  packs[1].ranges.resize(700);
  EXPECT_EQ(max_worker_line(packs), 4096u + 700u * 512u);
  // A block request naming every block of the largest pack fits well within it.
  std::string request = "[";
  for (int i = 0; i < 700; ++i) request += std::string(i ? "," : "") + "\"" + std::string(64, 'a') + "\"";
  EXPECT_LT(request.size() + 1, max_worker_line(packs));
}

}  // namespace
}  // namespace torvel::bootstrap
