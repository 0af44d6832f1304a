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
  std::thread(read_worker_output, std::move(child.stdout_pipe()), std::move(tx)).detach();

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

}  // namespace
}  // namespace torvel::bootstrap
