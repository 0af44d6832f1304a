// The platform window layer on a real X server: window geometry, the web view's bridge and
// filters, the event loop's wake-up and close requests.
#include <gtest/gtest.h>

#include "platform/window.h"
#include "tests/window/display_fixture.h"

namespace torvel::window_test {
namespace {

using WindowDisplay = DisplayTest;

TEST_F(WindowDisplay, SizesMinimumAndPositionInPhysicalPixelsAtEachScale) {
  struct Case {
    const char* scale;
    std::uint32_t factor;
  };
  for (const Case& c : {Case{"1", 1}, Case{"2", 2}}) {
    SCOPED_TRACE(std::string("GDK_SCALE=") + c.scale);
    ProbeRun run = run_on_display(probe({"geometry", "Torvel \xC2\xB7 Setup"}), {{"GDK_SCALE", c.scale}});
    ASSERT_TRUE(run.status.success()) << run.err;
    const std::uint32_t f = c.factor;

    json created = run.event("created");
    EXPECT_EQ(created["visible"], false);  // created hidden
    EXPECT_EQ(created["title"], "Torvel \xC2\xB7 Setup");
    EXPECT_EQ(created["scale"], static_cast<double>(f));
    EXPECT_EQ(created["monitor"], json({0, 0, 1920, 1080}));  // physical, whatever the scale
    EXPECT_EQ(created["inner"], json({640 * f, 730 * f}));
    EXPECT_EQ(created["outer"], created["inner"]);

    json shown = run.event("shown");
    EXPECT_EQ(shown["visible"], true);
    EXPECT_EQ(shown["position"], json({120, 60}));  // set in physical pixels before showing
    EXPECT_EQ(shown["inner"], json({640 * f, 730 * f}));

    EXPECT_EQ(run.event("resized")["inner"], json({800 * f, 500 * f}));
    EXPECT_EQ(run.event("shrunk")["inner"], json({460 * f, 350 * f}));  // held at the minimum
  }
}

TEST_F(WindowDisplay, PagePostsReachTheHostAndThePageCannotLeave) {
  ProbeRun run = run_on_display(probe({"webview", platform.folder("webview-data").string()}));
  ASSERT_TRUE(run.status.success()) << run.err;

  std::vector<json> posts = run.events("ipc");
  ASSERT_GE(posts.size(), 6u) << run.err;
  EXPECT_EQ(posts[0]["body"], "hello");
  // Lengths are UTF-8 bytes, and nothing is cut on the way: the limit is the host's business.
  EXPECT_EQ(posts[1]["body"], "\xE2\x82\xAC");
  EXPECT_EQ(posts[1]["size"], 3);
  EXPECT_EQ(posts[2]["size"], 4096);
  // Assignments to window.ipc and its member change nothing; redefining it throws.
  EXPECT_EQ(posts[3]["body"], "after-overwrite:function:define-threw");

  // Both ways of asking for a window reach the handler; neither opens one.
  std::vector<json> windows = run.events("new-window");
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0]["url"], "https://example.com/popup");
  EXPECT_EQ(windows[1]["url"], "https://example.com/tab");

  // The document itself loads; another data address and the web address are cancelled, and the
  // page is still there to answer a script from the host.
  std::vector<json> navigations = run.events("navigation");
  ASSERT_EQ(navigations.size(), 3u);
  EXPECT_EQ(navigations[0], json({{"event", "navigation"}, {"url", "about:blank"}, {"allowed", true}}));
  EXPECT_EQ(navigations[1]["url"], "data:text/html,other");
  EXPECT_EQ(navigations[1]["allowed"], false);
  EXPECT_EQ(navigations[2]["url"], "https://example.com/");
  EXPECT_EQ(navigations[2]["allowed"], false);
  EXPECT_EQ(posts.back()["body"], "still-here:probe page");

  // A post from another thread woke the sleeping loop; then the close request reached the handler.
  const auto& lines = run.lines;
  auto at = [&](const std::string& name) {
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].value("event", "") == name) return i;
    return lines.size();
  };
  EXPECT_LT(at("from-thread"), at("close-requested"));
  EXPECT_LT(at("close-requested"), at("loop-ended"));
  EXPECT_LT(at("loop-ended"), lines.size());
}

TEST_F(WindowDisplay, AWebViewDroppedFromItsLivingWindowGetsNoLaterEvents) {
  ProbeRun run = run_on_display(probe({"drop-webview", platform.folder("webview-data").string()}));
  // Under AddressSanitizer a handler reaching the freed view ends the probe with a report.
  EXPECT_TRUE(run.status.success()) << run.err;
  EXPECT_EQ(run.err.find("AddressSanitizer"), std::string::npos) << run.err;
  EXPECT_EQ(run.event("dropped")["posts"], 50);
  EXPECT_EQ(run.events("pumped").size(), 1u);
}

TEST_F(WindowDisplay, PostsAfterTheLoopEndedAreDropped) {
  ProbeRun run = run_on_display(probe({"late-post"}));
  ASSERT_TRUE(run.status.success()) << run.err;
  EXPECT_EQ(run.event("post-before-end")["accepted"], true);
  EXPECT_EQ(run.event("post-after-end")["accepted"], false);
}

TEST_F(WindowDisplay, AMissingLibraryFailsTheLoop) {
  ProbeRun run = run_on_display(probe({"no-library"}));
  EXPECT_EQ(run.status.code, 1u);
  EXPECT_EQ(run.event("error")["message"], "window system not available");
}

using WindowLayer = testkit::PlatformTest;

TEST_F(WindowLayer, WithoutADisplayTheLoopFails) {
  platform::SpawnOptions options;
  options.program = testkit::test_program("window_probe");
  options.args = {"geometry", "x"};
  options.env_changes = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt},
                         {"ASAN_OPTIONS", "detect_leaks=0"}};
  auto done = platform::run_captured(options, std::chrono::seconds(60));
  EXPECT_EQ(done.status.code, 1u) << done.err;
  EXPECT_EQ(done.out, "{\"event\":\"error\",\"message\":\"window system not available\"}\n");
}

// The window system is loaded when a window is shown, so it is never among the program's needs.
TEST_F(WindowLayer, TheProgramLinksNoWindowLibrary) {
  platform::SpawnOptions options;
  options.program = "/usr/bin/readelf";
  options.args = {"-d", TORVEL_SETUP_EXE};
  auto done = platform::run_captured(options, std::chrono::seconds(60));
  ASSERT_TRUE(done.status.success()) << done.err;
  EXPECT_NE(done.out.find("(NEEDED)"), std::string::npos);
  for (const char* library : {"libgtk", "libgdk", "libwebkit", "libjavascriptcore", "libglib", "libgobject"})
    EXPECT_EQ(done.out.find(library), std::string::npos) << library;
}

TEST(WindowTimings, RealValues) {
  const platform::WindowTimings real;
  EXPECT_EQ(real.drawn_wait, std::chrono::seconds(5));
  EXPECT_EQ(real.helpers_exit_wait, std::chrono::seconds(5));
  EXPECT_EQ(real.poll, std::chrono::milliseconds(20));
}

}  // namespace
}  // namespace torvel::window_test
