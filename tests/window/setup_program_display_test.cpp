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
  setup.env_changes["TMPDIR"] = temp.string();
  platform::Process program = start_on_display(setup, false);
  auto closed = close_window("Torvel \xC2\xB7 Setup");
  if (!closed.status.success()) program.kill();
  auto status = finish(program);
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
