// The built program's modes: which mode a command line picks, its exit code, its line on standard
// error and its message box; the uninstall launcher's copy; the automatic mode's failure files.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <new>
#include <stdexcept>
#include <thread>
#include <sstream>

#include "bootstrap/http_agent.h"
#include "bootstrap/proxy.h"
#include "bootstrap/transport.h"
#include "common/encoding.h"
#include "common/error.h"
#include "setup/entry.h"
#include "setup/setup_lock.h"
#include "setup/timings.h"
#include "setup/uninstall_window.h"
#include "tests/entry/entry_fixture.h"
#include "tests/support/automatic_handoff.h"
#include "tests/support/file_bytes.h"
#include "tests/support/loopback_server.h"
#include "tests/support/release_server.h"
#include "tests/support/test_ca.h"

namespace torvel::entry_test {
namespace {

using namespace std::chrono_literals;

const Box kSetupBox{setup::SETUP_BOX_TEXT, "Torvel", 0x10};
const Box kUninstallBox{setup::UNINSTALL_BOX_TEXT, "Torvel", 0x10};
const Box kSimHubBox{setup::SIMHUB_BOX_TEXT, "Torvel", 0x10};
// No display in these sessions: the uninstall window's boxes stand in for it, and the question's
// default answer (No) removes nothing.
const Box kUninstallQuestion{setup::UNINSTALL_QUESTION_TEXT, setup::UNINSTALL_QUESTION_CAPTION, 0x124};

// Reads in binary so that programs can be compared byte for byte. A file that can't be opened
// gives an empty string, so a comparison with nonempty text also proves that the file exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Looks only at the direct entries of temp. The order is whatever the directory iterator yields,
// so callers may count the folders but not rely on which comes first.
std::vector<fs::path> launcher_folders(const fs::path& temp) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(temp))
    if (entry.path().filename().string().starts_with("QEL-Torvel-Uninstall-")) found.push_back(entry.path());
  return found;
}

class Modes : public EntryTest {};

TEST_F(Modes, BoxTexts) {
  // Typographic apostrophes in the two setup texts, none in the uninstall text.
  EXPECT_EQ(std::string(setup::SETUP_BOX_TEXT),
            "Torvel couldn\xe2\x80\x99t open Setup. Close any other installer and try again. If the problem "
            "continues, check that Microsoft Edge WebView2 Runtime is installed.");
  // The hex escape ends at the t because t is no hex digit; a letter from a to f in its place
  // would be read as part of the escape.
  EXPECT_EQ(std::string(setup::SIMHUB_BOX_TEXT),
            "Setup couldn\xe2\x80\x99t find the selected SimHub installation. Check the folder and reopen Setup.");
  EXPECT_EQ(std::string(setup::UNINSTALL_BOX_TEXT), "Torvel could not open uninstall. Close Torvel setup and try again.");
}

TEST_F(Modes, CommandLineTable) {
  struct Case {
    std::vector<std::string> args;
    unsigned code;
    std::string err;
    std::optional<Box> box;
  };
  const std::string window = "window system not available\n";  // no display in these sessions
  // The automatic update runs; without the handoff options it stops at its handoff check.
  const std::string automatic = "missing --parent-pid\n";
  // Block preparation runs its real flow: a file where the block cache belongs stops it at once.
  const std::string prepare = "invalid block cache\n";
  testkit::write_all(local_app_data / "QEL Torvel" / "Updates" / "blocks", "not a folder");
  const std::string worker = "requires elevation\n";  // the worker runs; this process is not elevated
  const Case cases[] = {
      {{}, 1, window, kSetupBox},
      {{"--root", "--automatic"}, 1, automatic, std::nullopt},  // a value is still an argument
      {{"--automatic"}, 1, automatic, std::nullopt},
      {{"--Automatic"}, 1, window, kSetupBox},
      {{"--automatic=1"}, 1, window, kSetupBox},
      {{"--prepare-blocks"}, 1, prepare, std::nullopt},
      {{"--automatic", "--prepare-blocks"}, 1, prepare, std::nullopt},
      {{"--prepare-blocks", "--watch-stdin", "--automatic"}, 1, prepare, std::nullopt},
      {{"--worker"}, 1, worker, std::nullopt},
      {{"--automatic", "--worker"}, 1, worker, std::nullopt},
      {{"--uninstall-worker"}, 0, "", kUninstallQuestion},
      {{"--automatic", "--local-data", "QzpcVXNlcn="}, 1, "invalid base64\n", std::nullopt},
      {{"--local-data", base64_encode("C:\\Users\\..\\x")}, 1, "invalid path\n", kSetupBox},
      {{"--local-data"}, 1, "missing value\n", kSetupBox},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto result = run_setup(c.args);
    EXPECT_EQ(result.status.code, c.code);
    EXPECT_FALSE(result.status.signal);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
    std::vector<Box> boxes;
    if (c.box) boxes.push_back(*c.box);
    EXPECT_EQ(new_boxes(seen), boxes);
  }
}

TEST_F(Modes, UninstallLauncherStartsACopy) {
  // The launcher itself writes nothing; the copy it starts with exactly "--uninstall-worker"
  // reaches the uninstall window (here its question box, answered No by default).
  const std::vector<std::string> launchers[] = {
      {"--uninstall"},
      {"--uninstall-worker", "--automatic"},
      {"--uninstall", "--uninstall-worker"},
      {"--uninstall", "--worker"},
      {"--configure-lan-updates", "--uninstall"},
  };
  std::size_t copies = 0;
  std::size_t seen = 0;
  for (const auto& args : launchers) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto result = run_setup(args);
    EXPECT_TRUE(result.status.success());
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(new_boxes(seen), std::vector<Box>{kUninstallQuestion});
    auto folders = launcher_folders(temp);
    ASSERT_EQ(folders.size(), ++copies) << "a new folder per launch, never removed";
  }
  for (const auto& folder : launcher_folders(temp)) {
    EXPECT_EQ(folder.filename().string().size(), std::string("QEL-Torvel-Uninstall-").size() + 6);
    auto entries = std::distance(fs::directory_iterator(folder), fs::directory_iterator());
    EXPECT_EQ(entries, 1);
    EXPECT_EQ(read_file(folder / "QEL.Torvel.Uninstall.exe"), read_file(TORVEL_SETUP_EXE));
  }
}

TEST_F(Modes, UninstallLauncherFailureShowsItsBox) {
  auto command = setup_command({"--uninstall"});
  // Replaces the TMPDIR that setup_command has already filled in. With no such folder, the
  // launcher has nowhere to put its copy and fails before one is started.
  command.env_changes["TMPDIR"] = (platform.base() / "no-such-temp").string();
  auto result = run(command);
  EXPECT_EQ(result.status.code, 1u);
  EXPECT_EQ(result.err, "") << "the launcher's error is written nowhere";
  EXPECT_EQ(recorded_boxes(), std::vector<Box>{kUninstallBox});
}

TEST_F(Modes, AutomaticFailureFiles) {
  fs::path updates = local_app_data / "QEL Torvel" / "Updates";
  auto result = run_setup({"--automatic"});
  EXPECT_EQ(result.status.code, 1u);
  EXPECT_EQ(read_file(updates / "automatic-error.txt"), "missing --parent-pid");
  EXPECT_EQ(read_file(updates / "automatic-failed-version.txt"), "0.7.4");
}

// In this process: flows that fail with a given error.
class ModesInProcess : public EntryTest {
 protected:
  // Calls the program's main function as a command line would, with a program name put in front,
  // and keeps its standard error in err for the test to check.
  int run_main(std::vector<std::string> args) {
    // Must come before the pointers are taken: inserting moves the strings, and pointers gathered
    // earlier would no longer refer to them.
    args.insert(args.begin(), "setup");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // argv ends with a null pointer as main expects, while the count passed below is that of args
    // and leaves it out.
    argv.push_back(nullptr);
    testing::internal::CaptureStderr();
    int code = setup::run_main(static_cast<int>(args.size()), argv.data());
    err = testing::internal::GetCapturedStderr();
    return code;
  }
  // Holds the output of the latest run_main call only; each call overwrites it.
  std::string err;
};

// The real automatic update, handed over by a parent that has ended, with no offline payload: its
// downloads meet the loopback release server, which is overloaded (a passing fault) or has no
// such pack (a lasting one).
TEST_F(ModesInProcess, TransientDownloadFailureWritesNoFailedVersion) {
  fs::path updates = local_app_data / "QEL Torvel" / "Updates";
  testkit::NoProxyEnvironment no_proxy;
  testkit::TestCa ca(platform.folder("tls"), {std::string(bootstrap::RELEASE_HOST)});
  ca.trust_in_this_process();
  // Every request answered with this status by a server of its own.
  auto run_against = [&](int status, const std::vector<std::string>& args) {
    testkit::LoopbackServer server(ca);
    bootstrap::ScopedConnectTo route(std::string(bootstrap::RELEASE_HOST), 443, server.port());
    server.script(std::vector<testkit::Answer>(64, testkit::Answer::with_status(status)));
    return run_main(args);
  };
  bootstrap::ScopedTransportTimings quick({.retry_pauses = {1ms, 1ms}});
  const std::vector<std::string> automatic = testkit::automatic_handoff(platform::current_executable());

  EXPECT_EQ(run_against(503, automatic), 1);
  EXPECT_TRUE(err.starts_with("runtime download failed")) << err;
  EXPECT_EQ(err, read_file(updates / "automatic-error.txt") + "\n");
  EXPECT_FALSE(fs::exists(updates / "automatic-failed-version.txt"));
  EXPECT_EQ(read_file(updates / "automatic-download-retry.txt"), "0.7.4");

  fs::remove(updates / "automatic-download-retry.txt");
  fs::remove(updates / "automatic-error.txt");
  EXPECT_EQ(run_against(404, automatic), 1);
  EXPECT_TRUE(err.starts_with("runtime download failed")) << err;
  EXPECT_EQ(err, read_file(updates / "automatic-error.txt") + "\n");
  EXPECT_EQ(read_file(updates / "automatic-failed-version.txt"), "0.7.4");
  EXPECT_FALSE(fs::exists(updates / "automatic-download-retry.txt"));
  EXPECT_TRUE(recorded_boxes().empty());
}

// A standard exception is reported by its what() text, and a thrown value that is no exception
// gets a fixed text instead. The bad_alloc row relies on the text the standard library in use
// gives that type.
TEST_F(ModesInProcess, AnyExceptionOfTheAutomaticUpdateWritesTheFailureFiles) {
  fs::path updates = local_app_data / "QEL Torvel" / "Updates";
  struct Case {
    std::function<void()> thrower;
    std::string text;
  } cases[] = {
      {[] { throw std::runtime_error("filesystem error: disk vanished"); }, "filesystem error: disk vanished"},
      {[] { throw std::bad_alloc(); }, "std::bad_alloc"},
      {[] { throw 42; }, "unexpected failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    setup::ModeSteps steps = setup::default_mode_steps();
    steps.automatic_update = [&](setup::InstallContext) { c.thrower(); };
    // Scoped to one pass of the loop, so the step that refers to c is gone before c is.
    setup::ScopedModeSteps scoped(steps);
    EXPECT_EQ(run_main({"--automatic"}), 1);
    EXPECT_EQ(err, c.text + "\n");
    EXPECT_EQ(read_file(updates / "automatic-error.txt"), c.text);
    EXPECT_EQ(read_file(updates / "automatic-failed-version.txt"), "0.7.4");
    // Both files are removed so that the next case can't pass on what this one left behind.
    fs::remove(updates / "automatic-error.txt");
    fs::remove(updates / "automatic-failed-version.txt");
  }
  EXPECT_TRUE(recorded_boxes().empty());
}

TEST_F(ModesInProcess, BoxFollowsTheErrorKind) {
  setup::ModeSteps steps = setup::default_mode_steps();
  steps.setup_window = [](setup::InstallContext) {
    // The added context gives no kind of its own, and the box still follows the kind of the
    // original error, while the message becomes "migration: folder gone".
    throw Error("folder gone", ErrorKind::SimHubSelectionUnavailable).context("migration");
  };
  steps.connector_worker = [] { throw Error("folder gone", ErrorKind::SimHubSelectionUnavailable); };
  setup::ScopedModeSteps scoped(steps);
  EXPECT_EQ(run_main({}), 1);
  EXPECT_EQ(err, "migration: folder gone\n");
  EXPECT_EQ(recorded_boxes(), std::vector<Box>{kSimHubBox});
  EXPECT_EQ(run_main({"--worker"}), 1);
  // The list still holds the single box of the window run, so the worker run added none although
  // it failed with the same error kind.
  EXPECT_EQ(recorded_boxes(), std::vector<Box>{kSimHubBox}) << "no box in a silent mode";
}

TEST_F(ModesInProcess, CompletedModesEndWithZero) {
  std::vector<std::string> ran;
  setup::ModeSteps steps = setup::default_mode_steps();
  steps.setup_window = [&](setup::InstallContext c) { ran.push_back("window " + c.base.string()); };
  steps.automatic_update = [&](setup::InstallContext) { ran.push_back("automatic"); };
  steps.prepare_blocks = [&](const setup::InstallContext&, CancelTest cancelled) {
    // Asks the cancel test once, so the plain "prepare" expected below also proves that the step
    // was not handed an already cancelled run.
    ran.push_back(cancelled() ? "prepare cancelled" : "prepare");
  };
  steps.connector_worker = [&] { ran.push_back("worker"); };
  // This step returns an exit code, unlike the others here, which report failure by throwing.
  steps.uninstall_window = [&] {
    ran.push_back("uninstall");
    return 0;
  };
  setup::ScopedModeSteps scoped(steps);
  for (auto args : std::vector<std::vector<std::string>>{{}, {"--automatic"}, {"--prepare-blocks"}, {"--worker"}, {"--uninstall-worker"}}) {
    EXPECT_EQ(run_main(args), 0);
    EXPECT_EQ(err, "");
  }
  // One entry per command line, in the order they were run, shows that each picked its own step
  // and ran it once. The window entry also shows that the context carries the real profile folder.
  EXPECT_EQ(ran, (std::vector<std::string>{"window " + local_app_data.string(), "automatic", "prepare", "worker", "uninstall"}));
  EXPECT_TRUE(recorded_boxes().empty());
  // Every mode let the lock go (asked on another thread: the owning thread would get it again).
  std::string taken;
  std::thread([&] {
    try {
      // Released at once, on the thread that took it, so the check itself leaves no lock behind.
      setup::acquire_setup_lock().release();
      taken = "free";
    } catch (const Error& e) {
      taken = e.render();
    }
  }).join();
  // The join above comes first, so the thread has finished writing taken when it is read here. If
  // a mode had kept the lock, this would show the error text instead.
  EXPECT_EQ(taken, "free");
}

}  // namespace
}  // namespace torvel::entry_test
