// The setup window without a display: fit and centre, the offer text, the start-up decisions and
// the page configuration, and the event handler against a recording page host.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include "platform/fs.h"
#include "setup/page_shell.h"
#include "setup/setup_window.h"
#include "tests/support/error_text.h"
#include "tests/window/setup_window_fixture.h"

namespace torvel::window_test {
namespace {

using nlohmann::json;
using platform::ControlFlow;
using platform::MonitorArea;
using platform::PhysicalSize;
using namespace setup;

// The expected x and y follow from the size before any shrinking. Case one gives (1920 - 656) / 2
// = 632 and (1080 - 464) / 2 = 308. In the 700-pixel-high case the shrunk window would leave room
// to centre, yet y stays at 0 because 700 - 769 is negative and is held at the monitor's edge.
TEST(SetupWindowFit, ShrinksOnlyWhatTheMonitorCannotHoldAndCentresTheOuterFrame) {
  struct Case {
    const char* name;
    MonitorArea monitor;
    PhysicalSize outer, inner;
    // No value means the window already fits and must not be resized at all, which is a different
    // result from being given its own size again.
    std::optional<PhysicalSize> inner_after;
    platform::PhysicalPosition position;
  };
  // Two separate reductions show up here. The width gives way only to the frame: 600 - (656 - 640)
  // = 584. The height loses a fixed 96 physical pixels, so 1080 becomes 984 at scale 2 just as 700
  // becomes 604 at scale 1. Under 96 pixels the height stops at 0 instead of wrapping round.
  // Offsets are added to the monitor's origin, as in 1920 + (1280 - 640) / 2 = 2240.
  const Case cases[] = {
      {"fits: centred, untouched", {{0, 0}, {1920, 1080}, 1}, {656, 464}, {640, 425}, std::nullopt, {632, 308}},
      {"second monitor right of the first", {{1920, 0}, {1280, 1024}, 1}, {640, 620}, {640, 620}, std::nullopt,
       {2240, 202}},
      {"monitor above and left of the origin", {{-1280, -300}, {1280, 720}, 1}, {640, 425}, {640, 425}, std::nullopt,
       {-960, -153}},
      {"taller than the monitor: height less 96, at the top edge", {{0, 0}, {1366, 700}, 1}, {656, 769}, {640, 730},
       PhysicalSize{640, 604}, {355, 0}},
      // The frame is 16 wide: the inner width keeps 640 instead of growing to the outer 656.
      {"shrunk window keeps its inner width", {{0, 0}, {1024, 600}, 1}, {656, 769}, {640, 730},
       PhysicalSize{640, 504}, {184, 0}},
      {"monitor narrower than the window and its frame", {{0, 0}, {600, 500}, 1}, {656, 769}, {640, 730},
       PhysicalSize{584, 404}, {0, 0}},
      {"monitor under 96 pixels high", {{10, 20}, {320, 80}, 1}, {656, 464}, {640, 425}, PhysicalSize{304, 0},
       {10, 20}},
      {"scale 2: 730 logical on 1080 physical", {{0, 0}, {1920, 1080}, 2}, {1280, 1460}, {1280, 1460},
       PhysicalSize{1280, 984}, {320, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WindowPlacement placement = fit_and_centre(c.monitor, c.outer, c.inner);
    EXPECT_EQ(placement.inner_size, c.inner_after);
    EXPECT_EQ(placement.position, c.position);
  }
}

TEST(SetupWindowTexts, OfferSizeInMegabytesToOneDecimal) {
  struct Case {
    std::uint64_t size;
    const char* shown;
  };
  // A megabyte is 1,000,000 bytes here, so 536870912 shows as 536.9. The halves pin the rounding:
  // 1.25 is exact in binary and goes to the even digit, 1.2; 1.35 is stored slightly above and
  // gives 1.4; 1.15 is stored slightly below and gives 1.1. Adding a half and truncating would
  // break the first and the third.
  const Case cases[] = {{1250000, "1.2"},  {1350000, "1.4"},     {1150000, "1.1"},      {1, "0.0"},
                        {49999, "0.0"},    {50001, "0.1"},       {999999, "1.0"},       {61234567, "61.2"},
                        {536870912, "536.9"}, {0, "0.0"}};
  for (const Case& c : cases)
    EXPECT_EQ(offer_text("0.8.0", c.size), std::string("Version 0.8.0 is available. Setup is ") + c.shown + " MB.")
        << c.size;
  // The apostrophe is the typographic one, spelled as its three UTF-8 bytes so that the source
  // file's encoding does not matter. The last escape ends at the "r", which is no hex digit.
  EXPECT_EQ(up_to_date_text(), "You\xE2\x80\x99re up to date.");
}

TEST(SetupWindowTexts, PageScriptsCarryCompactJson) {
  // The detail must be valid JSON inside a script, so a quote in the message has to arrive
  // escaped. The keys come out sorted, which lets the whole script be compared as one text.
  EXPECT_EQ(setup_progress_script("failed", "a\"b", true),
            "window.dispatchEvent(new CustomEvent('setup-progress',{detail:"
            "{\"message\":\"a\\\"b\",\"status\":\"failed\",\"uninstall\":true}}))");
  EXPECT_EQ(format_setup_folder_script("/x/Sim\"Hub"),
            "window.dispatchEvent(new CustomEvent('setup-folder',{detail:\"/x/Sim\\\"Hub\"}))");
}

using SetupStartDecisions = SetupSession;

// In the configuration, "drives" tells two situations apart: an empty array is a scan that found
// nothing to offer, null is no scan at all. A change that merges them would still look right in
// the window options but fails here.
TEST_F(SetupStartDecisions, WhatTheWindowOffersFollowsTheInstallationAndTheOptions) {
  struct Case {
    const char* name;
    std::function<std::vector<std::string>(SetupStartDecisions&)> arrange;  // returns the options
    json config;                                                           // without version/choices
    const char* title;
    // 425 is the plain setup window, 620 the one for an installed version and 385 the one for
    // --update, which wins even where a legacy folder is present.
    std::uint32_t height;
  };
  // The page shows a folder as Windows names it.
  auto folder_of = [](const fs::path& p) { return json(platform::windows_path_text(p)); };
  const Case cases[] = {
      {"fresh profile: the drive scan runs and finds nothing but the profile's drive",
       [](SetupStartDecisions&) { return std::vector<std::string>{}; },
       {{"browse", false}, {"check", false}, {"drives", json::array()}, {"folder", nullptr}, {"legacy", false},
        {"uninstall", false}, {"update", false}},
       "Torvel \xC2\xB7 Setup", 425},
      {"other drives: fixed NTFS ones offered unless their root exists",
       [](SetupStartDecisions& t) {
         t.add_drive('D', platform::DriveType::Fixed, "NTFS");
         t.add_drive('E', platform::DriveType::Fixed, "FAT32");
         t.add_drive('F', platform::DriveType::Removable, "NTFS");
         t.add_drive('G', platform::DriveType::Fixed, "NTFS");
         // Without this folder G would qualify just as D and H do. It is the one thing that keeps
         // G out of the expected list.
         fs::create_directories(platform::drive('G')->root / "Programs" / "QEL Torvel");
         t.add_drive('H', platform::DriveType::Fixed, "NTFS");
         return std::vector<std::string>{};
       },
       {{"browse", false}, {"check", false}, {"drives", {"D", "H"}}, {"folder", nullptr}, {"legacy", false},
        {"uninstall", false}, {"update", false}},
       "Torvel \xC2\xB7 Setup", 425},
      {"a drive marker in the default root: no scan",
       [](SetupStartDecisions& t) {
         // D would be offered if the scan ran, so the null expected for "drives" really shows that
         // the marker stopped it.
         t.add_drive('D', platform::DriveType::Fixed, "NTFS");
         write(t.context.default_root / "install-drive.txt", "x");
         return std::vector<std::string>{};
       },
       {{"browse", false}, {"check", false}, {"drives", nullptr}, {"folder", nullptr}, {"legacy", false},
        {"uninstall", false}, {"update", false}},
       "Torvel \xC2\xB7 Setup", 425},
      {"--ready: no scan",
       [](SetupStartDecisions&) { return std::vector<std::string>{"--ready"}; },
       {{"browse", false}, {"check", false}, {"drives", nullptr}, {"folder", nullptr}, {"legacy", false},
        {"uninstall", false}, {"update", false}},
       "Torvel \xC2\xB7 Setup", 425},
      {"--update: a check, in the small update window",
       [](SetupStartDecisions&) { return std::vector<std::string>{"--update"}; },
       {{"browse", false}, {"check", true}, {"drives", nullptr}, {"folder", nullptr}, {"legacy", false},
        {"uninstall", false}, {"update", true}},
       "Torvel \xC2\xB7 Update", 385},
      {"installed version with its uninstaller",
       [](SetupStartDecisions& t) {
         t.install_version("0.7.1");
         // The installed version alone accounts for "update"; "uninstall" depends on this file
         // being in the root.
         write(t.context.root / "Uninstall.exe", "u");
         return std::vector<std::string>{};
       },
       {{"browse", false}, {"check", false}, {"drives", nullptr}, {"folder", nullptr}, {"legacy", false},
        {"uninstall", true}, {"update", true}},
       "Torvel \xC2\xB7 Update", 620},
      {"--update wins the height over a legacy folder",
       [](SetupStartDecisions& t) {
         auto options = root_option(t.make_simhub("SimHub", true));
         options.push_back("--update");
         return options;
       },
       {{"browse", false}, {"check", true}, {"drives", nullptr}, {"folder", "C:\\SimHub"}, {"legacy", true},
        {"uninstall", false}, {"update", true}},
       "Torvel \xC2\xB7 Update", 385},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so drives, installed versions and the marker of the case before
    // must be gone before arrange runs. Otherwise the G folder case or the marker would decide the
    // result of a later one.
    platform::set_drive({'C', drive_c, platform::DriveType::Fixed, "NTFS"});
    for (char letter : {'D', 'E', 'F', 'G', 'H'}) platform::remove_drive(letter);
    std::error_code ec;
    // The error code form does not throw, so a root that a case never created needs no special
    // treatment.
    fs::remove_all(context.root, ec);
    fs::remove_all(context.default_root, ec);
    use_arguments(c.arrange(*this));
    SetupStart start = decide_setup_start(context);
    json config = setup_page_config(start);
    EXPECT_EQ(config["version"], "0.7.4");
    EXPECT_EQ(config["choices"], json::parse(R"({"loupedeck":false,"obs":true,"openDeck":false,"simhub":true,)"
                                              R"("streamDeck":true})"));  // never stored: the defaults
    // These two are the same in every case and were checked above. Removing them lets the rest be
    // compared as a whole, so an unexpected extra key fails the test too.
    config.erase("version");
    config.erase("choices");
    json expected = c.config;
    if (!expected.contains("folder")) {
      ASSERT_TRUE(start.legacy_folder);
      expected["folder"] = folder_of(*start.legacy_folder);
    }
    EXPECT_EQ(config, expected);
    platform::WindowOptions window = setup_window_options(start);
    EXPECT_EQ(window.title, c.title);
    EXPECT_EQ(window.inner_size.width, 640u);
    EXPECT_EQ(window.inner_size.height, c.height);
    EXPECT_EQ(window.min_inner_size.width, 460u);
    EXPECT_EQ(window.min_inner_size.height, 350u);
  }
}

TEST_F(SetupStartDecisions, ALegacyFolderAndTheOptionsAroundIt) {
  const fs::path simhub = make_simhub("SimHub", true);
  const fs::path plain = make_simhub("Plain", false);

  use_arguments(root_option(simhub));
  SetupStart start = decide_setup_start(context);
  EXPECT_TRUE(start.legacy);
  EXPECT_TRUE(start.browse);
  EXPECT_TRUE(start.update);
  EXPECT_EQ(start.drives, std::nullopt);
  // The explicit root is itself the legacy folder here, because it holds the older plugin. Further
  // down, the root without that plugin is accepted as a root but not as legacy.
  EXPECT_EQ(start.legacy_folder, start.simhub_root);
  EXPECT_EQ(setup_window_options(start).inner_size.height, 730u);

  // --ready: no folder choice; with a version installed the explicit root is not even looked at.
  auto ready = root_option(simhub);
  ready.push_back("--ready");
  use_arguments(ready);
  start = decide_setup_start(context);
  EXPECT_TRUE(start.legacy);
  EXPECT_FALSE(start.browse);
  // The arguments stay the same across this line, so the changed result below comes from the
  // installed version alone.
  install_version("0.7.1");
  start = decide_setup_start(context);
  EXPECT_FALSE(start.simhub_root);
  EXPECT_FALSE(start.legacy);

  // A SimHub without the older plugin is a SimHub root but no legacy folder.
  use_arguments(root_option(plain));
  // Version 0.7.1 is still installed at this point. The root is looked at again because --ready is
  // no longer given: it takes both together to skip it.
  start = decide_setup_start(context);
  EXPECT_TRUE(start.simhub_root);
  EXPECT_FALSE(start.legacy);
}

TEST_F(SetupStartDecisions, StartUpErrorsComeBackBeforeAnyWindow) {
  const fs::path simhub = make_simhub("SimHub", true);
  const fs::path plain = make_simhub("Plain", false);
  struct Case {
    std::vector<std::string> options;
    const char* error;
  };
  // Takes the list by value, so the caller's options are copied and the shared root options are
  // not altered between rows.
  auto with = [](std::vector<std::string> a, const char* b) {
    a.push_back(b);
    return a;
  };
  const Case cases[] = {
      {{"--require-migration"}, "selected SimHub installation is no longer available: missing requested migration"},
      {with(root_option(plain), "--require-migration"),
       "selected SimHub installation is no longer available: missing requested migration"},
      {{"--root", "%%%"}, "invalid base64"},
      {root_option(drive_c / "Nothing"),
       "selected SimHub installation is no longer available: invalid installation folder"},
      {with(root_option(simhub), "--require-migration"), "<no error>"},
  };
  for (const Case& c : cases) {
    use_arguments(c.options);
    // A run that throws nothing is reported as "<no error>", so the last row, where the migration
    // can be done, fits in the same table as the failures.
    EXPECT_EQ(testkit::error_of([&] { decide_setup_start(context); }), c.error);
  }
  // The same options as the first row, this time for the error kind, which callers can test
  // without comparing message texts.
  use_arguments({"--require-migration"});
  try {
    decide_setup_start(context);
  } catch (const Error& e) {
    EXPECT_TRUE(e.has(ErrorKind::SimHubSelectionUnavailable));
  }
}

TEST_F(SetupStartDecisions, SavedChoicesOrNullWhenTheyCannotBeRead) {
  const fs::path preferences = context.updates / "automatic-update-preferences.json";
  // Each value is the opposite of its default (obs, simhub and streamDeck default to true, the
  // other two to false), so falling back to the defaults for even one key would be noticed.
  write(preferences, R"({"dismissedId":"x","enabled":true,"integrations":{"loupedeck":true,"obs":false,)"
                     R"("openDeck":true,"simhub":false,"streamDeck":false},"schemaVersion":1})");
  EXPECT_EQ(decide_setup_start(context).choices,
            json::parse(R"({"loupedeck":true,"obs":false,"openDeck":true,"simhub":false,"streamDeck":false})"));
  write(preferences, "{not json");
  // An unreadable file gives null, not the defaults. The defaults stand for choices that were
  // never stored, and the page is told the difference.
  EXPECT_EQ(decide_setup_start(context).choices, nullptr);
  EXPECT_EQ(setup_page_config(decide_setup_start(context))["choices"], nullptr);
}

TEST_F(SetupStartDecisions, TheConfigurationCannotEndThePageScript) {
  // A name holds no separator, so the folder's Windows text cannot carry "</script"; it can carry
  // the comment-and-script opening that would change how the script element ends.
  const fs::path simhub = make_simhub("Sim<!--<script><b>Hub", true);
  use_arguments(root_option(simhub));
  SetupStart start = decide_setup_start(context);
  const std::string text = setup_page_config_text(start);
  EXPECT_EQ(json::parse(text)["folder"], "C:\\Sim<!--<script><b>Hub");
  EXPECT_EQ(text, json::parse(text).dump());  // compact, keys sorted
  const std::string script = setup_page_start_script(text);
  // The escaping belongs to the step that builds the script, not to the configuration text, which
  // is still plain JSON above. Only "<" is replaced, by its JSON escape, so the value parses back
  // to the same folder name while the HTML parser finds no tag or comment opening. The ">" may
  // stay.
  EXPECT_EQ(script.find("Sim<"), std::string::npos);
  EXPECT_EQ(script.find("<!--<script"), std::string::npos);
  EXPECT_NE(script.find("Sim\\u003c!--\\u003cscript>\\u003cb>Hub"), std::string::npos);
  EXPECT_TRUE(script.starts_with("window.torvelSetup={\"browse\":true,"));
}

// The page side of the handler: every script it would run, and the folders it is given.
class RecordingPage final : public PageHost {
 public:
  void evaluate_script(const std::string& script) override { scripts.push_back(script); }
  std::optional<fs::path> choose_simhub_folder() override {
    ++pickers;
    // Takes a copy before the erase below removes the element. An empty queue answers like a
    // cancelled picker, so a test that queues too few folders gets no folder instead of reading
    // past the end.
    auto next = folders.empty() ? std::nullopt : folders.front();
    if (!folders.empty()) folders.erase(folders.begin());
    return next;
  }
  // The detail of the last setup-progress script.
  json last_progress() const {
    // Searches from the end because other scripts, such as the one for a chosen folder, may have
    // been recorded after the last progress.
    for (auto it = scripts.rbegin(); it != scripts.rend(); ++it) {
      const std::string prefix = "window.dispatchEvent(new CustomEvent('setup-progress',{detail:";
      // The JSON lies between the prefix and the closing "}))", which is the 3 taken off the
      // length.
      if (it->starts_with(prefix)) return json::parse(it->substr(prefix.size(), it->size() - prefix.size() - 3));
    }
    // JSON null equals none of the objects that progress() builds, so a comparison fails cleanly
    // when nothing was sent.
    return nullptr;
  }
  std::vector<std::string> scripts;
  // Answers for the picker in the order they are used up; an entry without a value stands for a
  // cancelled dialog.
  std::vector<std::optional<fs::path>> folders;
  int pickers = 0;
};

// Drives the handler directly, with no event loop. Worker starts go into `jobs` instead of a
// thread, so a test plays the worker itself by sending the events a worker would send. The state
// is kept between calls, which is what makes busy and idle testable in sequence.
class SetupWindowHandler : public SetupSession {
 protected:
  void SetUp() override {
    SetupSession::SetUp();
    // A skip in the base SetUp only leaves that function, so without this check the state would be
    // built on a fixture that is not set up.
    if (IsSkipped()) return;
    state = make_fresh(SetupStart{});
  }
  SetupWindowState make_fresh(const SetupStart& start) {
    return make_setup_window_state(context, start, platform::EventProxy(), [this](SetupWorkerJob job) {
      jobs.push_back(std::move(job));
      // Read when a start is attempted, not when the state is made, so a test can still switch it
      // off after SetUp.
      return thread_starts;
    });
  }
  ControlFlow send(SetupEvent event) { return handle_setup_window_event(state, page, std::any(std::move(event))); }
  ControlFlow page_says(const std::string& text) { return send(setup_event::PageMessage{text}); }
  // Sent as its own type rather than as a SetupEvent: the handler gets both through one std::any
  // and has to tell them apart by the type held.
  ControlFlow close_requested() { return handle_setup_window_event(state, page, platform::CloseRequested{}); }
  json progress(const std::string& status, const std::string& message, bool uninstall = false) const {
    return {{"message", message}, {"status", status}, {"uninstall", uninstall}};
  }
  // A real program standing for a system tool: it writes its arguments to `marker`.
  void place_recorder(const fs::path& program, const fs::path& marker) const {
    // Writes to a temporary name and renames it when complete. The waiting test looks only for the
    // final name, so it cannot read a half-written file. Each argument goes on a line of its own,
    // which makes the number of arguments visible as well.
    write(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + marker.string() + ".tmp' && mv '" + marker.string() +
                       ".tmp' '" + marker.string() + "'\n");
    fs::permissions(program, fs::perms::owner_all);
  }
  static std::string wait_for_file(const fs::path& file) {
    // Waits up to 500 x 10 ms, about 5 seconds. If the program never ran, the stream does not open
    // and the empty text fails the caller's comparison.
    for (int i = 0; i < 500 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  RecordingPage page;
  std::vector<SetupWorkerJob> jobs;
  bool thread_starts = true;
  SetupWindowState state;
};

TEST_F(SetupWindowHandler, OneWorkerRunAtATimeAndCloseRefusedWhileBusy) {
  const std::string request = R"({"drive":"","integrations":null})";
  EXPECT_EQ(page_says(request), ControlFlow::Wait);
  ASSERT_EQ(jobs.size(), 1u);
  // The handler passes the page's text on unread; interpreting the request is left to the worker.
  EXPECT_EQ(jobs[0].message, request);
  EXPECT_EQ(jobs[0].context.root, context.root);
  EXPECT_FALSE(jobs[0].check);
  EXPECT_TRUE(state.busy);

  // Busy: page messages are dropped, commands included, and the window will not close.
  EXPECT_EQ(page_says(request), ControlFlow::Wait);
  // When idle this same text ends the window, as the next test shows. During a run it must not, or
  // the window would go away under a working installation.
  EXPECT_EQ(page_says("close"), ControlFlow::Wait);
  EXPECT_EQ(close_requested(), ControlFlow::Wait);
  EXPECT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(page.scripts.empty());

  EXPECT_EQ(send(setup_event::Progress{"Installing Torvel\xE2\x80\xA6"}), ControlFlow::Wait);
  EXPECT_EQ(page.last_progress(), progress("working", "Installing Torvel\xE2\x80\xA6"));
  EXPECT_TRUE(state.busy);

  // Each final event returns to idle with its own text.
  struct Final {
    SetupEvent event;
    json detail;
  };
  const Final finals[] = {
      {setup_event::Failed{}, progress("failed", FAILED_TEXT)},
      {setup_event::SimHubNotClosed{}, progress("failed", SIMHUB_NOT_CLOSED_TEXT)},
      {setup_event::SimHubMissing{}, progress("failed", SIMHUB_MISSING_TEXT)},
      {setup_event::Done{"Torvel is installed."}, progress("done", "Torvel is installed.")},
      {setup_event::Offer{{1, "0.8.0", 1350000, "https://x/y", std::string(64, 'a')}},
       progress("offer", "Version 0.8.0 is available. Setup is 1.4 MB.")},
  };
  for (const Final& f : finals) {
    // Any text that is no command starts a run, so each final event below arrives in a busy window
    // and the return to idle is really observed.
    page_says("again");
    ASSERT_TRUE(state.busy);
    EXPECT_EQ(send(f.event), ControlFlow::Wait);
    EXPECT_FALSE(state.busy);
    EXPECT_EQ(page.last_progress(), f.detail);
  }
  EXPECT_EQ(close_requested(), ControlFlow::Exit);
}

TEST_F(SetupWindowHandler, TheOfferIsKeptForTheNextRunAndDoneOrCloseEndTheWindow) {
  // The check flag given at start-up is copied into each job, while the offer is filled in only
  // once a worker has reported one.
  state = make_fresh(SetupStart{.check = true, .update = true});
  page_says("check");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(jobs[0].check);
  EXPECT_FALSE(jobs[0].offer);
  Release first{1, "0.8.0", 1250000, "https://a", std::string(64, 'a')};
  Release second{1, "0.9.0", 2000000, "https://b", std::string(64, 'b')};
  send(setup_event::Offer{first});
  EXPECT_EQ(page.last_progress(), progress("offer", "Version 0.8.0 is available. Setup is 1.2 MB."));
  send(setup_event::Offer{second});  // replaces the first
  // The offer outlives the run that found it: the next job carries it, so the worker knows which
  // release was shown to the user. It has to be the latest one, since that is the text on the
  // page.
  page_says("check");
  ASSERT_EQ(jobs.size(), 2u);
  ASSERT_TRUE(jobs[1].offer);
  EXPECT_EQ(jobs[1].offer->version, "0.9.0");
  EXPECT_EQ(jobs[1].offer->url, "https://b");

  // Close ends the loop even while busy; an empty Done ends it; a Done with text does not.
  EXPECT_EQ(send(setup_event::Close{}), ControlFlow::Exit);
  EXPECT_EQ(send(setup_event::Done{UP_TO_DATE_TEXT}), ControlFlow::Wait);
  EXPECT_EQ(page.last_progress(), progress("done", UP_TO_DATE_TEXT));
  page_says("check");
  EXPECT_EQ(send(setup_event::Done{""}), ControlFlow::Exit);
  // Accepted only because the empty Done above also cleared the busy flag; a busy window would
  // have dropped the message.
  EXPECT_EQ(page_says("close"), ControlFlow::Exit);

  // Events of other kinds and anything else on the queue change nothing.
  const std::size_t scripts = page.scripts.size();
  EXPECT_EQ(handle_setup_window_event(state, page, std::any(42)), ControlFlow::Wait);
  EXPECT_EQ(page.scripts.size(), scripts);
}

TEST_F(SetupWindowHandler, AWorkerThatCannotStartLeavesTheWindowIdleAndClosable) {
  thread_starts = false;
  page_says(R"({"drive":"","integrations":null})");
  // The job was handed over before the failure was known. The busy flag must be taken back then,
  // because no worker exists to send a final event and the window could never be closed.
  EXPECT_EQ(jobs.size(), 1u);
  EXPECT_FALSE(state.busy);
  EXPECT_EQ(page.last_progress(), progress("failed", FAILED_TEXT));
  EXPECT_EQ(close_requested(), ControlFlow::Exit);
}

TEST_F(SetupWindowHandler, TheRealThreadStartRunsTheBody) {
  std::promise<std::string> ran;
  StartSetupWorker start = start_on_thread([&ran](SetupWorkerJob job) { ran.set_value(job.message); });
  SetupWorkerJob job;
  job.message = "check";
  ASSERT_TRUE(start(std::move(job)));
  // Fetching the future after the thread has started is fine: the promise keeps a value that was
  // set earlier. The bounded wait turns a body that never runs into a failure instead of a hang.
  auto result = ran.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(result.get(), "check");
}

TEST_F(SetupWindowHandler, LogsOpenInNotepadOrSayWhyNot) {
  const fs::path log = context.local / "Logs" / "setup-error.log";
  const fs::path notepad = platform::system_folder() / "notepad.exe";
  const fs::path marker = platform.folder("marks") / "notepad";

  page_says("logs");  // no log yet
  EXPECT_EQ(page.last_progress(), progress("failed", LOG_NOT_OPENED_TEXT));
  write(log, "error");
  // The next failure has the same text, so the old script has to go or last_progress() would find
  // it and hide a missing message.
  page.scripts.clear();
  page_says("logs");  // a log, but no notepad to start
  EXPECT_EQ(page.last_progress(), progress("failed", LOG_NOT_OPENED_TEXT));

  place_recorder(notepad, marker);
  page.scripts.clear();
  EXPECT_EQ(page_says("logs"), ControlFlow::Wait);
  EXPECT_TRUE(page.scripts.empty());
  // One line means one argument: the log path is passed whole, with nothing before or after it.
  EXPECT_EQ(wait_for_file(marker), log.string() + "\n");
  // Opening the log is done by the handler itself and takes no worker run, so the window stays
  // idle.
  EXPECT_TRUE(jobs.empty());
  EXPECT_FALSE(state.busy);
}

TEST_F(SetupWindowHandler, UninstallStartsTheUninstallerAndCloses) {
  page_says("uninstall");
  EXPECT_EQ(page.last_progress(), progress("failed", UNINSTALLER_NOT_OPENED_TEXT));

  const fs::path marker = platform.folder("marks") / "uninstall";
  place_recorder(context.root / "Uninstall.exe", marker);
  // The detail says whether the uninstaller is there at the moment it is sent.
  send(setup_event::Failed{});
  EXPECT_EQ(page.last_progress(), progress("failed", FAILED_TEXT, true));
  // The window closes only when the uninstaller was started. In the first attempt, with no file
  // there, it stayed open with a message.
  EXPECT_EQ(page_says("uninstall"), ControlFlow::Exit);
  EXPECT_EQ(wait_for_file(marker), "--uninstall\n");
}

TEST_F(SetupWindowHandler, BrowseChoosesAnotherLegacyFolderOnlyWhereAllowed) {
  const fs::path first = make_simhub("SimHub", true);
  const fs::path other = make_simhub("Other SimHub", true);
  const fs::path plain = make_simhub("Plain", false);
  SetupStart start;
  start.legacy = true;
  start.legacy_folder = first;
  start.simhub_root = first;
  state = make_fresh(start);

  // One answer for each of the four picks below: cancelled, a SimHub without the older plugin, a
  // folder that does not exist, and a valid one.
  page.folders = {std::nullopt, plain, drive_c / "Missing", other};
  page_says("browse");  // cancelled: nothing
  EXPECT_TRUE(page.scripts.empty());
  page_says("browse");  // no previous installation there
  EXPECT_EQ(page.last_progress(), progress("idle", NO_PREVIOUS_INSTALLATION_TEXT));
  page.scripts.clear();
  page_says("browse");  // a folder that fails detection: the same text
  EXPECT_EQ(page.last_progress(), progress("idle", NO_PREVIOUS_INSTALLATION_TEXT));
  // Neither a cancelled pick nor the two rejected ones may disturb the folder chosen before.
  EXPECT_EQ(state.legacy_folder, first);
  page.scripts.clear();
  page_says("browse");
  // A successful choice sends the folder script alone, with no progress message beside it.
  ASSERT_EQ(page.scripts.size(), 1u);
  EXPECT_EQ(page.scripts[0], format_setup_folder_script(*state.legacy_folder));
  // The page is given the folder as Windows names it.
  EXPECT_EQ(page.scripts[0], "window.dispatchEvent(new CustomEvent('setup-folder',{detail:\"C:\\\\Other SimHub\"}))");
  EXPECT_NE(state.legacy_folder, first);
  EXPECT_EQ(state.simhub_root, first);  // never changed
  EXPECT_EQ(page.pickers, 4);
  EXPECT_TRUE(jobs.empty());

  // The next run takes the chosen folder along.
  page_says(R"({"drive":"","integrations":null})");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].legacy_folder, state.legacy_folder);
  // The job carries both folders separately: the legacy folder follows the user's choice while the
  // SimHub root stays the one found at start-up.
  EXPECT_EQ(jobs[0].simhub_root, first);

  // Where browsing is not offered, "browse" is just another request for the worker.
  for (SetupStart no_browse : {SetupStart{.check = true, .legacy = true}, SetupStart{.legacy = true, .ready = true},
                               SetupStart{}}) {
    state = make_fresh(no_browse);
    jobs.clear();
    page_says("browse");
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].message, "browse");
  }
  // Still the count from the four picks above, so none of the three starts opened a folder dialog.
  EXPECT_EQ(page.pickers, 4);
}

}  // namespace
}  // namespace torvel::window_test
