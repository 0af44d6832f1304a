// The built program on a private X server: `Uninstall.exe --uninstall` starts its copy, whose
// window shows the uninstall page; the page's button removes the product, and a second copy
// meanwhile finds the setup lock taken.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/uninstall.h"
#include "setup/entry.h"
#include "setup/uninstall_window.h"
#include "tests/support/xvfb.h"
#include "tests/uninstallwindow/program.h"

namespace torvel::testing {
namespace {

using namespace std::chrono_literals;

const std::string kTitle = "Torvel \u00b7 Uninstall";

class UninstallProgramDisplay : public UninstallProgram {
 protected:
  void SetUp() override {
    std::string why;
    xvfb = testkit::Xvfb::start(why);
    if (!xvfb) GTEST_SKIP() << why;
    UninstallProgram::SetUp();
    runtime = platform.folder("runtime");
    platform.script_message_boxes();  // a box would be recorded, never shown over the window
  }

  platform::SpawnOptions on_display(platform::SpawnOptions options) const {
    for (const auto& [name, value] : xvfb->display_env()) options.env_changes[name] = value;
    options.env_changes["XDG_RUNTIME_DIR"] = runtime.string();
    return options;
  }

  // A shell line with the display's X tools (xdotool, xwd, netpbm).
  platform::CompletedProcess x_tools(const std::string& line) const {
    platform::SpawnOptions shell;
    shell.program = "/bin/sh";
    shell.args = {"-c", line};
    shell.env_changes["DISPLAY"] = xvfb->display();
    return platform::run_captured(shell, 60s);
  }

  // The ids of the visible windows titled "Torvel · Uninstall", once there is one (within 30 s).
  std::vector<std::string> windows() const {
    auto found = x_tools("timeout 30 xdotool search --sync --onlyvisible --name 'Uninstall$'");
    std::vector<std::string> ids;
    std::istringstream lines(found.out);
    for (std::string id; std::getline(lines, id);) ids.push_back(id);
    return ids;
  }

  // The window's pixels as a binary PPM.
  std::string picture(const std::string& id) const {
    return x_tools("xwd -silent -id " + id + " | xwdtopnm 2>/dev/null").out;
  }
  // Distinct colours of a binary PPM (P6, 8 bits).
  static std::size_t colours(const std::string& ppm) {
    std::istringstream in(ppm);
    std::string magic;
    std::size_t width = 0, height = 0, depth = 0;
    if (!(in >> magic >> width >> height >> depth) || magic != "P6" || depth != 255) return 0;
    in.get();
    std::set<std::uint32_t> seen;
    for (std::size_t i = 0; i < width * height; ++i) {
      unsigned char rgb[3];
      if (!in.read(reinterpret_cast<char*>(rgb), 3)) break;
      seen.insert(rgb[0] << 16 | rgb[1] << 8 | rgb[2]);
    }
    return seen.size();
  }
  // Until the page has drawn (text and logo bring many colours), within 30 s.
  bool wait_for_page(const std::string& id) const {
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(100ms))
      if (colours(picture(id)) > 32) return true;
    return false;
  }

  // Asks the window to close as a window manager's close button does.
  void request_close() const {
    platform::SpawnOptions close;
    close.program = testkit::test_program("x11_close");
    close.args = {kTitle, "1000"};
    close.env_changes["DISPLAY"] = xvfb->display();
    platform::run_captured(close, 60s);
  }

  std::unique_ptr<testkit::Xvfb> xvfb;
  fs::path runtime;
};

// Everything a process writes to a pipe, until every holder of its other end has gone.
std::future<std::string> drain(platform::PipeEnd& pipe) {
  return std::async(std::launch::async, [&pipe] {
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = pipe.read(buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    return text;
  });
}

TEST_F(UninstallProgramDisplay, TheUninstallersCopyRemovesTheProductThroughThePageAndLeavesNothingBehind) {
  install();
  platform::SpawnOptions launch = on_display(command(uninstaller(), {"--uninstall"}));
  launch.stdin_mode = platform::Stdio::Null;
  launch.stdout_mode = platform::Stdio::Null;
  launch.stderr_mode = platform::Stdio::Pipe;  // the copy inherits it: its end closes when both have ended
  platform::Process launcher = platform::Process::spawn(launch);
  std::future<std::string> err = drain(launcher.stderr_pipe());
  auto launched = launcher.wait_for(60s);
  ASSERT_TRUE(launched && launched->success());

  const auto ids = windows();
  ASSERT_EQ(ids.size(), 1u) << "no uninstall window appeared";
  ASSERT_TRUE(wait_for_page(ids[0])) << "the page never drew";

  // The first state as a person sees it.
  const fs::path shots = fs::path(TORVEL_TEST_BIN_DIR) / "uninstallwindow" / "screenshots";
  fs::create_directories(shots);
  const fs::path png = shots / "uninstall-window-confirm.png";
  fs::remove(png);
  x_tools("xwd -silent -id " + ids[0] + " | xwdtopnm 2>/dev/null | pnmtopng > '" + png.string() + "'");
  EXPECT_GT(fs::file_size(png), 4096u);
  expect_installed();

  // "Cancel" has the focus; the next control is "Uninstall Torvel".
  auto keys = x_tools("xdotool windowfocus --sync " + ids[0] + " key Tab Return");
  ASSERT_TRUE(keys.status.success()) << keys.err;

  // Once the routine is through, the window closes on request (a request while it runs is refused).
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       present(context.root) && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
  }
  ASSERT_FALSE(present(context.root)) << "nothing was removed";
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       err.wait_for(200ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline;)
    request_close();
  ASSERT_EQ(err.wait_for(0s), std::future_status::ready) << "the window did not close";
  EXPECT_EQ(err.get(), "");

  expect_removed();
  EXPECT_FALSE(present(record()));
  EXPECT_TRUE(platform.message_boxes().empty());
  // Only the copy's folder stays in the temporary folder; the web view's data went with the window.
  const auto copies_made = copies();
  ASSERT_EQ(copies_made.size(), 1u);
  EXPECT_EQ(temp_entries(), std::vector<std::string>{copies_made[0].parent_path().filename().string()});
  // Nothing holds the setup lock any more.
  auto again = platform::run_captured(
      command(testkit::test_program("entry_child"), {"lock-wait", "100", "--uninstall-worker"}), 60s);
  EXPECT_TRUE(again.status.success()) << again.err;
}

TEST_F(UninstallProgramDisplay, ASecondCopyWhileTheWindowIsOpenShowsTheLaunchersBoxAndEndsWith1) {
  install();
  platform::SpawnOptions first = on_display(command(TORVEL_SETUP_EXE, {"--uninstall-worker"}));
  first.stdin_mode = platform::Stdio::Null;
  first.stdout_mode = platform::Stdio::Null;
  first.stderr_mode = platform::Stdio::Null;
  platform::Process window = platform::Process::spawn(first);
  ASSERT_EQ(windows().size(), 1u) << "no uninstall window appeared";

  // The same entry with a short lock wait in place of the real 5 s.
  auto second = platform::run_captured(
      on_display(command(testkit::test_program("entry_child"), {"lock-wait", "100", "--uninstall-worker"})), 60s);
  EXPECT_EQ(second.status.code, 1u);
  EXPECT_EQ(second.err, "");
  const auto boxes = platform.message_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, setup::UNINSTALL_BOX_TEXT);
  EXPECT_EQ(boxes[0].caption, "Torvel");
  EXPECT_EQ(boxes[0].style, 0x10u);
  EXPECT_EQ(windows().size(), 1u) << "the second copy showed no window";

  // Closed without a removal: the product stays, the exit code is 0.
  request_close();
  auto status = window.wait_for(60s);
  if (!status) window.kill();
  ASSERT_TRUE(status) << "the window did not close";
  EXPECT_TRUE(status->success()) << status->render();
  expect_installed();
  EXPECT_TRUE(temp_entries().empty());
}

}  // namespace
}  // namespace torvel::testing
