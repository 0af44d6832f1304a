// run_uninstall_window in this process: the lock, the data folder, window or boxes, exit codes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "common/tempfile.h"
#include "platform/process.h"
#include "setup/entry.h"
#include "setup/timings.h"
#include "setup/uninstall_window.h"
#include "tests/support/platform_fixture.h"

namespace torvel::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::BoxAnswer;

class UninstallWindowRun : public testkit::PlatformTest {
 protected:
  // One Yes is at hand for the question box, so a run that falls back to the boxes goes on to
  // uninstall.
  void SetUp() override { platform.script_message_boxes({BoxAnswer::Yes}); }

  std::vector<std::string> box_texts() const {
    std::vector<std::string> texts;
    for (const auto& b : platform.message_boxes()) texts.push_back(b.text);
    return texts;
  }

  int runs = 0;
  fs::path seen_folder;
  bool seen_folder_existed = false;
  // The first part is the uninstall routine, which only counts its calls; the second plays the
  // window. With window_made false it returns without calling the routine, so a count of 1 then
  // comes from the boxes.
  UninstallWindowParts parts(bool window_made) {
    return {[this] {
              ++runs;
              return true;
            },
            [this, window_made](const fs::path& folder, const std::function<bool()>& uninstall) {
              seen_folder = folder;
              // Noted during the call, because the folder is gone once the run returns.
              seen_folder_existed = fs::is_directory(folder) && fs::is_empty(folder);
              if (window_made) uninstall();
              return window_made;
            }};
  }
};

TEST_F(UninstallWindowRun, TheWindowGetsAFreshDataFolderThatGoesAway) {
  EXPECT_EQ(run_uninstall_window(parts(true)), 0);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(seen_folder_existed);
  EXPECT_EQ(seen_folder.parent_path(), system_temp_dir());
  EXPECT_EQ(seen_folder.filename().string().substr(0, 4), ".tmp");
  // The prefix .tmp has 4 characters, so 6 more follow it.
  EXPECT_EQ(seen_folder.filename().string().size(), 10u);
  EXPECT_FALSE(fs::exists(seen_folder));
  EXPECT_TRUE(box_texts().empty());
}

TEST_F(UninstallWindowRun, NoWindowMeansTheBoxes) {
  EXPECT_EQ(run_uninstall_window(parts(false)), 0);
  EXPECT_EQ(runs, 1);  // the scripted Yes
  EXPECT_EQ(box_texts(), std::vector<std::string>{UNINSTALL_QUESTION_TEXT});
  EXPECT_FALSE(fs::exists(seen_folder));
}

TEST_F(UninstallWindowRun, ASecondCopyWhileTheLockIsHeldShowsTheLaunchersBoxAndFails) {
  platform::SpawnOptions command;
  command.program = testkit::test_program("entry_child");
  command.args = {"hold"};
  command.stdin_mode = platform::Stdio::Pipe;
  command.stdout_mode = platform::Stdio::Pipe;
  auto holder = platform::Process::spawn(command);
  char c = 0;
  // Waits for the child's own word that it has the lock; a run started sooner could take the lock
  // first and succeed.
  std::string line;
  while (holder.stdout_pipe().read(&c, 1) == 1 && c != '\n') line += c;
  ASSERT_EQ(line, "held");

  SetupTimings limits;
  // The child keeps the lock until its input closes, so a short wait gives the same outcome
  // sooner.
  limits.lock_wait = 100ms;
  ScopedSetupTimings short_wait(limits);
  EXPECT_EQ(run_uninstall_window(parts(true)), 1);
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(seen_folder.empty()) << "no window without the lock";
  const auto boxes = platform.message_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, UNINSTALL_BOX_TEXT);
  EXPECT_EQ(boxes[0].caption, "Torvel");
  EXPECT_EQ(boxes[0].style, 0x10u);

  // Closing its input lets the child end, and waiting for that end makes sure the lock is released
  // before the next run.
  holder.stdin_pipe().close();
  EXPECT_TRUE(holder.wait().success());
  EXPECT_EQ(run_uninstall_window(parts(true)), 0) << "the lock is free again";
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace torvel::setup
