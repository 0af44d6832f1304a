// An automatic update started by the product (the handoff driver) while another setup run holds
// the setup lock: the built program records the busy failure for the product, or nothing when the
// product announced a nonce (the lock error then only goes to standard error).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "common/error.h"
#include "platform/process.h"
#include "tests/entry/entry_fixture.h"
#include "tests/support/file_bytes.h"

namespace torvel::entry_test {
namespace {

using testkit::read_line;

class HandoffBusy : public EntryTest {
 protected:
  platform::Process hold_setup_lock() {
    auto command = child_command(testkit::test_program("entry_child"), {"hold"});
    command.stdin_mode = platform::Stdio::Pipe;
    command.stdout_mode = platform::Stdio::Pipe;
    auto child = platform::Process::spawn(command);
    EXPECT_EQ(read_line(child.stdout_pipe()), "held");
    return child;
  }
  // Runs the driver, then waits for the setup program it handed over to.
  void hand_over(std::vector<std::string> extra) {
    std::vector<std::string> args{"automatic", TORVEL_SETUP_EXE, updates_folder().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto command = child_command(testkit::test_program("handoff_driver"), args);
    command.stdout_mode = platform::Stdio::Pipe;
    auto driver = platform::Process::spawn(command);
    std::string pid = read_line(driver.stdout_pipe());
    ASSERT_TRUE(pid.starts_with("setup-pid ")) << pid;
    EXPECT_TRUE(driver.wait().success());
    // The setup program is no child of ours: watch its process entry.
    EXPECT_TRUE(testkit::wait_until_gone(static_cast<std::uint32_t>(std::stoul(pid.substr(10)))))
        << "setup program " << pid << " still running";
  }
  fs::path updates_folder() const { return local_app_data / "QEL Torvel" / "Updates"; }
};

TEST_F(HandoffBusy, BusySetupLockIsRecordedForTheProduct) {
  auto holder = hold_setup_lock();
  hand_over({});
  EXPECT_EQ(testkit::read_all(updates_folder() / "automatic-error.txt"), "setup busy");
  EXPECT_EQ(testkit::read_all(updates_folder() / "automatic-failed-version.txt"), "0.7.4");
  holder.kill();
  holder.wait();
}

TEST_F(HandoffBusy, WithANonceNothingIsRecorded) {
  auto holder = hold_setup_lock();
  hand_over({"--nonce", std::string(64, 'a'), "--no-ready"});
  EXPECT_FALSE(fs::exists(updates_folder() / "automatic-error.txt"));
  EXPECT_FALSE(fs::exists(updates_folder() / "automatic-failed-version.txt"));
  holder.kill();
  holder.wait();
}

}  // namespace
}  // namespace torvel::entry_test
