// The real setup window with the built-in setup page in WebKitGTK, on a private X server.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "common/encoding.h"
#include "platform/system.h"
#include "tests/window/display_fixture.h"

namespace torvel::window_test {
namespace {

namespace fs = std::filesystem;

class SetupWindowDisplay : public DisplayTest {
 protected:
  platform::SpawnOptions setup_probe(const std::vector<std::string>& args) const {
    platform::SpawnOptions options;
    options.program = testkit::test_program("setup_window_probe");
    options.args = args;
    return options;
  }
  // C:\SimHub with SimHubWPF.exe and the older plugin's library: a legacy folder.
  static fs::path make_legacy_simhub() {
    const fs::path folder = platform::drive('C')->root / "SimHub";
    fs::create_directories(folder);
    std::ofstream(folder / "SimHubWPF.exe") << "simhub";
    std::ofstream(folder / "QEL.Torvel.dll") << "plugin";
    return folder;
  }
  // Where a display test saves its picture for a person to look at; none left from an earlier run.
  static fs::path fresh_screenshot(const std::string& name) {
    const fs::path shots = fs::path(TORVEL_TEST_BIN_DIR) / "window" / "screenshots";
    fs::create_directories(shots);
    const fs::path picture = shots / name;
    fs::remove(picture);
    return picture;
  }
  static void expect_picture(const fs::path& picture) {
    std::ifstream png(picture, std::ios::binary);
    std::string head(8, '\0');
    png.read(head.data(), 8);
    EXPECT_EQ(head, "\x89PNG\r\n\x1a\n");
    EXPECT_GT(fs::file_size(picture), 4096u);
  }
  static std::size_t position_of(const ProbeRun& run, const std::string& event, int n = 1) {
    for (std::size_t i = 0; i < run.lines.size(); ++i)
      if (run.lines[i].value("event", "") == event && run.lines[i].value("n", 1) == n) return i;
    return run.lines.size();
  }
};

TEST_F(SetupWindowDisplay, ThePageTalksOnlyThroughTheBridgeAndABusyWindowStaysOpen) {
  const fs::path picture = fresh_screenshot("setup-window-first-state.png");

  ProbeRun run = run_on_display(setup_probe({"session", picture.string()}));
  ASSERT_TRUE(run.status.success()) << run.err;

  json shown = run.event("shown");
  EXPECT_EQ(shown["title"], "Torvel \xC2\xB7 Setup");
  EXPECT_EQ(shown["visible"], true);
  EXPECT_EQ(shown["monitor"], json({0, 0, 1920, 1080}));
  EXPECT_EQ(shown["inner"], json({640, 425}));
  EXPECT_EQ(shown["position"], json({640, 327}));  // centred

  // Posts reach the handler as page messages; 4096 bytes or more never arrive. window.ipc
  // survives assignments, and redefining it throws.
  std::vector<json> messages = run.events("page-message");
  ASSERT_FALSE(messages.empty()) << run.err;
  EXPECT_EQ(messages[0]["text"], "probe:overwrite:function:define");
  std::vector<std::size_t> sizes;
  for (const json& m : messages) sizes.push_back(m["size"]);
  EXPECT_NE(std::find(sizes.begin(), sizes.end(), 4095u), sizes.end());
  for (std::size_t size : sizes) EXPECT_LT(size, 4096u);
  // The first page message started the one worker run; the others came while it was busy.
  std::vector<json> workers = run.events("worker");
  ASSERT_EQ(workers.size(), 1u);
  EXPECT_EQ(workers[0]["message"], "probe:overwrite:function:define");
  EXPECT_EQ(workers[0]["check"], false);

  // Neither the data address, the web address nor a new window took the page away.
  for (const json& m : messages) EXPECT_NE(m["text"], "probe:navigated");
  bool still = false;
  for (const json& m : messages) still = still || m["text"] == "probe:still:about:blank:true";
  EXPECT_TRUE(still) << run.err;

  // The worker's posts from its own thread woke the loop; the close request during the run was
  // refused, the one after its final event closed the window.
  EXPECT_LT(position_of(run, "probe"), position_of(run, "close-requested", 1));
  EXPECT_LT(position_of(run, "close-requested", 1), position_of(run, "progress"));
  EXPECT_LT(position_of(run, "progress"), position_of(run, "failed"));
  EXPECT_LT(position_of(run, "failed"), position_of(run, "close-requested", 2));
  EXPECT_LT(position_of(run, "close-requested", 2), position_of(run, "ended"));
  EXPECT_LT(position_of(run, "ended"), run.lines.size());

  expect_picture(picture);  // the first state as a person sees it
}

TEST_F(SetupWindowDisplay, TheOpenDriveListStaysInTheWindowAndShowsEachOptionTheKeysReach) {
  // Four drives besides the profile's: five options, more than fit below the field.
  for (char letter : {'D', 'E', 'F', 'G'}) {
    const fs::path root = platform.folder(std::string("drive-") + letter);
    platform::set_drive({.letter = letter, .root = root, .type = platform::DriveType::Fixed, .file_system = "NTFS"});
  }
  const fs::path picture = fresh_screenshot("setup-window-drive-list.png");

  ProbeRun run = run_on_display(setup_probe({"drive-list", picture.string()}));
  ASSERT_TRUE(run.status.success()) << run.err;
  EXPECT_EQ(run.event("shown")["inner"], json({640, 425}));
  const std::vector<json> steps = run.events("step");
  ASSERT_EQ(steps.size(), 1u + 4u + 4u + 3u) << run.err;  // open, 4 down, 4 up, End, Home, Escape
  std::set<int> seen;
  for (const json& step : steps) {
    SCOPED_TRACE(step.dump());
    EXPECT_EQ(step["viewport"], json({640, 425}));
    if (step["step"] == "closed") {
      EXPECT_EQ(step["expanded"], "false");
      EXPECT_FALSE(step.contains("list"));
      continue;
    }
    ASSERT_EQ(step["expanded"], "true");
    ASSERT_EQ(step["count"], 5);
    // The whole list lies in the window, and the highlighted option in the list's visible part.
    const json& list = step["list"];
    EXPECT_GE(list[0].get<double>(), 0);
    EXPECT_GE(list[1].get<double>(), 0);
    EXPECT_LE(list[2].get<double>(), 640);
    EXPECT_LE(list[3].get<double>(), 425);
    EXPECT_GE(step["option"][0].get<double>(), step["shown"][0].get<double>());
    EXPECT_LE(step["option"][1].get<double>(), step["shown"][1].get<double>());
    // It never covers its own field.
    EXPECT_TRUE(list[3].get<double>() <= step["trigger"][0].get<double>() ||
                list[1].get<double>() >= step["trigger"][1].get<double>());
    seen.insert(step["active"].get<int>());
  }
  EXPECT_EQ(seen, (std::set<int>{0, 1, 2, 3, 4}));  // every option was reached
  EXPECT_EQ(steps[4]["label"], "G:\\Programs\\QEL Torvel");
  EXPECT_EQ(steps[9]["active"], 4);  // End
  EXPECT_EQ(steps[10]["active"], 0);  // Home

  expect_picture(picture);  // the list with its last option highlighted, as a person sees it
}

TEST_F(SetupWindowDisplay, SizeMinimumAndPlaceOnA1920By1080ScreenAtEachScale) {
  const fs::path legacy = make_legacy_simhub();
  struct Case {
    const char* name;
    const char* scale;
    std::vector<std::string> options;
    const char* title;
    json inner, position, smallest;
  };
  const Case cases[] = {
      {"check window at scale 1", "1", {"--update"}, "Torvel \xC2\xB7 Update", {640, 385}, {640, 347}, {460, 350}},
      {"legacy window at scale 1: fits", "1", {"--root", base64_encode(legacy.string())}, "Torvel \xC2\xB7 Update",
       {640, 730}, {640, 175}, {460, 350}},
      // 730 logical pixels are 1460 physical: shrunk to 1080 less 96, at the top edge.
      {"legacy window at scale 2: shrunk", "2", {"--root", base64_encode(legacy.string())},
       "Torvel \xC2\xB7 Update", {1280, 984}, {320, 0}, {920, 700}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"geometry"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ProbeRun run = run_on_display(setup_probe(args), {{"GDK_SCALE", c.scale}});
    ASSERT_TRUE(run.status.success()) << run.err;
    json shown = run.event("shown");
    EXPECT_EQ(shown["title"], c.title);
    EXPECT_EQ(shown["monitor"], json({0, 0, 1920, 1080}));
    EXPECT_EQ(shown["inner"], c.inner);
    EXPECT_EQ(shown["position"], c.position);
    EXPECT_EQ(run.event("shrunk")["inner"], c.smallest);
    EXPECT_EQ(run.events("ended").size(), 1u);
  }
}

TEST_F(SetupWindowDisplay, BrowseOpensTheFolderPickerOverTheWindow) {
  const fs::path legacy = make_legacy_simhub();
  platform::Process window = start_on_display(setup_probe({"browse", "--root", base64_encode(legacy.string())}), true);
  // Closed from outside, as a user cancels it: no folder.
  auto closed = close_window("Choose the SimHub installation folder");
  if (!closed.status.success()) window.kill();
  std::string out;
  auto status = finish(window, &out);
  ASSERT_TRUE(closed.status.success()) << "no folder picker appeared";
  ASSERT_TRUE(status && status->success());
  // A cancelled choice starts nothing; the loop went on and ended on the close request.
  EXPECT_EQ(out, "{\"event\":\"after-browse\"}\n{\"event\":\"ended\"}\n");
}

}  // namespace
}  // namespace torvel::window_test
