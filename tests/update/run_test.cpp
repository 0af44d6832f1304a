// The update run in this process: the version gate and the notes as tables, and the interactive
// runs of the setup window (a first installation moved to another drive, a refused drive choice, a
// repair whose later steps fail) against the fake product and the fake PowerShell.
#include "engine/update.h"

#include <gtest/gtest.h>

#include "common/error.h"
#include "engine/relocation.h"
#include "installation/args.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "tests/support/error_text.h"
#include "tests/support/fake_powershell.h"
#include "tests/support/file_bytes.h"
#include "tests/support/update_fixture.h"

namespace torvel::engine {
namespace {

using json::Value;
using testkit::error_of;
using testkit::read_all;

const std::string kEllipsis = "\xe2\x80\xa6";

TEST(VersionGate, Table) {
  struct Case {
    std::optional<std::string> installed;
    bool automatic;
    std::string error;
  } cases[] = {
      {std::nullopt, true, "<no error>"},  // first installation
      {std::nullopt, false, "<no error>"},
      {"0.7.3", true, "<no error>"},  // update
      {"0.6.99", false, "<no error>"},
      {"0.7.4", true, "this version is already installed"},
      {"0.7.4", false, "<no error>"},  // repair
      {"0.7.10", true, "newer version already installed"},
      {"0.7.10", false, "newer version already installed"},
      {"1.0.0", false, "newer version already installed"},
      {"00.7.4", true, "newer version already installed"},
      {"00.7.4", false, "newer version already installed"},
      {"0.7.4294967296", false, "number too large to fit in target type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.installed.value_or("none") + (c.automatic ? " automatic" : " interactive"));
    EXPECT_EQ(error_of([&] { check_installed_version(c.installed, c.automatic); }), c.error);
  }
  try {
    check_installed_version("0.7.4", true);
  } catch (const Error& e) {
    EXPECT_TRUE(e.has(ErrorKind::AlreadyCurrent));
  }
}

TEST(Notes, Table) {
  const std::string integrations = "Check integration updates in Settings. ";
  const std::string iracing = "For overlays, turn off Full Screen and Border in iRacing, then restart the simulator.";
  const std::string start = "Setup couldn\xe2\x80\x99t open Torvel. Open Torvel from the Start menu.";
  struct Case {
    bool integrations, iracing, start;
    std::string notes;
  } cases[] = {
      {false, false, false, ""},
      {true, false, false, integrations},
      {true, false, true, integrations + start},
      {false, true, false, iracing},
      {false, true, true, iracing + " " + start},
      {true, true, true, integrations + iracing + " " + start},
      {false, false, true, start},
  };
  for (const Case& c : cases) EXPECT_EQ(update_notes(c.integrations, c.iracing, c.start), c.notes);
}

class InteractiveRun : public testkit::InteractiveUpdateTest {
 protected:
  InteractiveRun() { platform::set_drive({'D', drive_d, platform::DriveType::Fixed, "NTFS"}); }

  UpdateRequest request(std::string drive = "") {
    UpdateRequest r;
    r.drive = std::move(drive);
    r.progress = [this](const std::string& text) { statuses.push_back(text); };
    return r;
  }
  std::string run(const UpdateRequest& r) {
    return error_of([&] { notes = run_automatic_update(context, r); });
  }
  // Nothing recorded for the product, nothing logged.
  void expect_unrecorded() const {
    for (const char* name : {"automatic-failed-version.txt", "automatic-error.txt"})
      EXPECT_FALSE(fs::exists(updates_file(name))) << name;
    EXPECT_FALSE(fs::exists(context.local / "Logs/setup-error.log"));
  }

  fs::path drive_d = platform.folder("drive-d");
  std::vector<std::string> statuses;
  std::string notes;
};

TEST_F(InteractiveRun, ARelocatedFirstInstallWhosePreflightFailsIsUndone) {
  testkit::PowerShellAnswer relocation;
  relocation.expect_script = RELOCATION_SCRIPT;
  relocation.create_folder = "TORVEL_NEW_ROOT";
  testkit::write_powershell_scenario({relocation});
  fake.role("preflight", Value{{"exit_code", 4}});

  EXPECT_EQ(run(request("D")), "process failed: exit code: 4");
  // The relocation is gone again: no drive root, no marker tying the default root to it.
  EXPECT_FALSE(fs::exists(drive_d / "Programs" / "QEL Torvel"));
  EXPECT_FALSE(fs::exists(context.default_root / "install-drive.txt"));
  // Recorded as a failed interactive run: the failed version and the log, no automatic error.
  EXPECT_EQ(read_all(updates_file("automatic-failed-version.txt")), "0.7.4");
  EXPECT_FALSE(fs::exists(updates_file("automatic-error.txt")));
  EXPECT_EQ(read_all(context.local / "Logs/setup-error.log"), "process failed: exit code: 4");
  EXPECT_EQ(statuses, (std::vector<std::string>{"Preparing installation files" + kEllipsis,
                                                "Checking your dashboards and settings" + kEllipsis}));
  EXPECT_TRUE(stage_folders().empty());
}

TEST_F(InteractiveRun, ARefusedDriveChoiceStopsNothingAndRecordsNothing) {
  // With a version installed (and running), and before the window has shown (--ready).
  install_version("0.7.3");
  fake.role("desktop", Value{{"exit_after_ms", 20000}});
  platform::Process running = start_installed_product();
  EXPECT_EQ(run(request("D")), "cannot move an installation");
  EXPECT_FALSE(running.try_wait()) << "the product was not stopped";
  running.kill();
  running.wait();

  fs::remove_all(context.root);
  installation::set_process_arguments({"setup", "--ready"});
  EXPECT_EQ(run(request("D")), "cannot move an installation");

  expect_unrecorded();
  EXPECT_FALSE(fs::exists(drive_d / "Programs"));
  EXPECT_TRUE(stage_folders().empty());
  EXPECT_EQ(statuses, (std::vector<std::string>(2, "Preparing installation files" + kEllipsis)));
}

TEST_F(InteractiveRun, ARepairCollectsTheNotesOfWhatFailedAfterTheCommit) {
  // The default profile, so the iRacing settings are looked at; their folder cannot be found.
  context.default_profile = true;
  platform::remove_known_folder(platform::KnownFolder::Documents);
  testkit::ReleaseServer packs(platform.folder("tls"), release);
  install_version("0.7.4");
  // The integration hook fails, and the program it ran from is gone afterwards.
  fake.role("integrations", Value{{"exit_code", 3}, {"stderr", "no plugin folder"}, {"remove_program", true}});

  EXPECT_EQ(run(request()), "<no error>");
  EXPECT_EQ(notes, std::string(NOTE_INTEGRATIONS) + NOTE_IRACING + " " + NOTE_START);
  EXPECT_EQ(read_all(context.local / "Logs/integration-update.log"),
            "0.7.4: integration setup failed (exit code: 3): no plugin folder");
  EXPECT_NE(read_all(context.local / "Logs/setup-error.log"), "") << "the start error";
  EXPECT_EQ(statuses, (std::vector<std::string>{"Preparing installation files" + kEllipsis,
                                                "Checking your dashboards and settings" + kEllipsis,
                                                "Installing Torvel and checking startup" + kEllipsis,
                                                "Checking installed integrations" + kEllipsis}));
  // The interactive integration setup was asked for; nothing was recorded as a failure.
  std::vector<Value> hooks = fake.events("exit");
  bool interactive = false;
  for (const Value& e : hooks) interactive = interactive || e.value("interactive", false);
  EXPECT_TRUE(interactive);
  EXPECT_FALSE(fs::exists(updates_file("automatic-failed-version.txt")));
  EXPECT_FALSE(fs::exists(updates_file("last-automatic-update.json")));
  EXPECT_TRUE(stage_folders().empty());
}

}  // namespace
}  // namespace torvel::engine
