// The built program in the setup-window mode on a private X server, closed from outside as a
// window manager's close button does.
#include <gtest/gtest.h>

#include "tests/window/display_fixture.h"

namespace torvel::window_test {
namespace {

namespace fs = std::filesystem;

using SetupProgramDisplay = DisplayTest;

TEST_F(SetupProgramDisplay, TheProgramShowsTheSetupWindowUntilItIsClosed) {
  const fs::path temp = platform.folder("tmp");
  platform::SpawnOptions setup;
  setup.program = TORVEL_SETUP_EXE;
  for (const auto& [name, value] : xvfb->display_env()) setup.env_changes[name] = value;
  setup.env_changes["TMPDIR"] = temp.string();
  setup.env_changes["XDG_RUNTIME_DIR"] = platform.folder("runtime").string();
  setup.stdin_mode = platform::Stdio::Null;
  setup.stdout_mode = platform::Stdio::Null;
  setup.stderr_mode = platform::Stdio::Null;
  platform::Process program = platform::Process::spawn(setup);

  platform::SpawnOptions close;
  close.program = testkit::test_program("x11_close");
  close.args = {"Torvel \xC2\xB7 Setup", "30000"};
  close.env_changes = {{"DISPLAY", xvfb->display()}};
  auto closed = platform::run_captured(close, std::chrono::seconds(60));
  auto status = program.wait_for(std::chrono::seconds(60));
  if (!status) {
    program.kill();
    program.wait();
  }
  ASSERT_TRUE(closed.status.success()) << "no setup window appeared: " << closed.err;
  // Fresh profile on a 1920x1080 screen: 640 x 425, centred.
  EXPECT_EQ(json::parse(closed.out), json({{"x", 640}, {"y", 327}, {"width", 640}, {"height", 425}}));
  ASSERT_TRUE(status) << "the program did not end after the close request";
  EXPECT_TRUE(status->success()) << status->render();
  // The web view's data folder went with the window.
  EXPECT_TRUE(fs::is_empty(temp)) << fs::directory_iterator(temp)->path();
}

}  // namespace
}  // namespace torvel::window_test
