// The whole uninstall on a full profile, in the default and in a relocated layout: the profile's
// local data folder is the user's LocalAppData known folder, so the routine finds it as it finds
// the real one.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/encoding.h"
#include "common/tempfile.h"
#include "engine/component_lock.h"
#include "engine/shortcuts.h"
#include "engine/uninstall.h"
#include "engine/versions.h"
#include "installation/roots.h"
#include "platform/process.h"
#include "tests/support/fake_powershell.h"
#include "tests/support/installed_product.h"
#include "tests/uninstall/profile.h"

namespace torvel::testing {
namespace {

using namespace engine;
using namespace std::chrono_literals;
using testkit::PowerShellAnswer;

// Runs the uninstall routine on a built profile, once for each layout, and checks its result, the
// files and keys left, and the error record. A typical test builds the profile, disturbs one thing
// and calls uninstall_product(). That call reports failure as false and leaves the reason in the
// record, so the tests compare the record's text instead of catching an exception. The last two
// tests need no full profile: they call the root resolution and the finishing of a stopped removal
// directly, and there errors do arrive as exceptions.
std::string layout_name(const ::testing::TestParamInfo<Layout>& info) {
  return info.param == Layout::Default ? "Default" : "Relocated";
}

class Uninstall : public UninstallProfile, public ::testing::WithParamInterface<Layout> {
 protected:
  void SetUp() override {
    // Set before the base set-up runs, so that the base already finds the layout of this run.
    layout = GetParam();
    UninstallProfile::SetUp();
  }
};

INSTANTIATE_TEST_SUITE_P(Layouts, Uninstall, ::testing::Values(Layout::Default, Layout::Relocated), layout_name);

TEST_P(Uninstall, NothingInstalledSucceedsAndMakesOnlyTheLockFolders) {
  fs::remove_all(L);
  fs::create_directories(L);
  EXPECT_TRUE(uninstall_product());
  EXPECT_EQ(names_in(L), std::vector<std::string>{"QEL Torvel"});
  // Taking the lock is what makes these folders. There is no Logs folder beside Updates, because a
  // run that succeeds writes no record.
  EXPECT_EQ(names_in(D), std::vector<std::string>{"Updates"});
  EXPECT_EQ(names_in(D / "Updates" / "components"), std::vector<std::string>{"activation.lock"});
  EXPECT_TRUE(testkit::read_powershell_calls().empty());
}

TEST_P(Uninstall, ACompleteRunLeavesExactlyWhatIsKept) {
  build_profile();
  ASSERT_TRUE(uninstall_product()) << get(record());
  expect_removed();
  EXPECT_FALSE(present(record()));
  auto calls = testkit::read_powershell_calls();
  // Counted before the second uninstall below, so the one script call belongs to the first run.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].script_matched, true);
  EXPECT_TRUE(uninstall_product());  // again: nothing left, nothing refused
}

TEST_P(Uninstall, RunningProductIsStoppedFirst) {
  build_profile();
  platform::SpawnOptions o;
  o.program = context.root / "Current" / "QEL Torvel.exe";
  platform::Process desktop = platform::Process::spawn(o);
  ASSERT_TRUE(uninstall_product()) << get(record());
  // An empty status would mean the process still runs after 10 s. Only its end is checked, not its
  // exit code, since a stopped process need not end with success.
  auto status = desktop.wait_for(10s);
  EXPECT_TRUE(status.has_value());
  expect_removed();
}

TEST_P(Uninstall, AJunctionInAVersionFolderStopsTheRunBeforeAnyProcessIsStopped) {
  build_profile();
  fs::path outside = platform.folder("outside");
  put(outside / "precious");
  // The junction sits in 0.7.3 while the process runs from 0.7.4, so the run has to look through
  // the other version folders too before it stops anything.
  platform::create_junction(context.root / "0.7.3" / "resources" / "data", outside);
  platform::SpawnOptions o;
  o.program = context.root / "0.7.4" / "QEL Torvel.exe";
  platform::Process desktop = platform::Process::spawn(o);

  EXPECT_FALSE(uninstall_product());
  EXPECT_EQ(get(record()), "unexpected link");
  EXPECT_FALSE(desktop.try_wait().has_value()) << "the product was stopped";
  // The uninstall left the process alone, so the test has to end it itself.
  desktop.kill();
  desktop.wait();
  EXPECT_TRUE(present(outside / "precious"));
  EXPECT_TRUE(present(menu));
  EXPECT_TRUE(present(context.root / "0.7.4" / "QEL Torvel.exe"));
  EXPECT_TRUE(testkit::read_powershell_calls().empty());
}

TEST_P(Uninstall, TheKeyOfAnotherRootStays) {
  build_profile();
  // The uninstall entry goes only when its InstallLocation names the root being removed. Another
  // location keeps the key but does not fail the run.
  user_key(UNINSTALL_KEY_PATH).set_string("InstallLocation", (platform.base() / "elsewhere").string());
  ASSERT_TRUE(uninstall_product()) << get(record());
  EXPECT_TRUE(user_key_exists(UNINSTALL_KEY_PATH));
  EXPECT_FALSE(present(context.root));
}

TEST_P(Uninstall, AReadOnlyUninstallerKeepsEveryFileOfTheRoot) {
  build_profile();
  platform::set_read_only(context.root / "Uninstall.exe", true);
  EXPECT_FALSE(uninstall_product());
  EXPECT_EQ(get(record()), "read-only installation file");
  EXPECT_TRUE(present(context.root / "Uninstall.exe"));
  EXPECT_TRUE(user_key_exists(UNINSTALL_KEY_PATH));
  // In the relocated layout the drive marker in DR must outlive the refusal as well: without it
  // the root would resolve to the default one, and the second run below would miss the relocated
  // files.
  if (relocated()) {
    EXPECT_TRUE(present(DR / "QEL Torvel.exe"));
    EXPECT_TRUE(present(DR / installation::INSTALL_DRIVE_FILE));
    EXPECT_TRUE(present(context.root / installation::INSTALL_ID_FILE));
  }
  // The profile is not built again, so the second run also shows that the refused one left enough
  // behind to be completed.
  platform::set_read_only(context.root / "Uninstall.exe", false);
  EXPECT_TRUE(uninstall_product()) << get(record());
  expect_removed();
}

TEST_P(Uninstall, TheErrorRecordIsOneUnterminatedChainWrittenOnceTheLockIsFree) {
  build_profile();
  fs::remove_all(D / "Logs");  // made again, one level
  platform::create_junction(context.root / "0.7.3" / "link", platform.folder("outside"));
  // Temporary names are asked for when the record is written: the lock must be free by then.
  std::vector<bool> lock_free_at_temp;
  // The hook runs whenever a temporary name is wanted and tries to take the lock itself: an Error
  // means that the run still holds it.
  ScopedTempNameSource names([&](std::size_t n) {
    try {
      platform::File probe = acquire_component_lock(D);
      lock_free_at_temp.push_back(true);
    } catch (const Error&) {
      lock_free_at_temp.push_back(false);
    }
    return random_alnum(n);
  });
  EXPECT_FALSE(uninstall_product());
  EXPECT_EQ(get(record()), "unexpected link");
  ASSERT_FALSE(lock_free_at_temp.empty());
  // Only the last request has to find the lock free, as that one belongs to the record; earlier
  // ones may come while the run holds it.
  EXPECT_TRUE(lock_free_at_temp.back());
  EXPECT_EQ(names_in(D / "Logs"), std::vector<std::string>{UNINSTALL_ERROR_FILE});

  // The old text has 17 characters and the new one 15, so writing over it without cutting the file
  // would leave the last two behind.
  put(record(), "an older record\r\n");
  EXPECT_FALSE(uninstall_product());
  EXPECT_EQ(get(record()), "unexpected link");  // replaced whole
}

TEST_P(Uninstall, ALockHeldElsewhereFailsTheRunAtOnce) {
  build_profile();
  platform::File held = acquire_component_lock(D);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(uninstall_product());
  // The bound shows that the run does not wait for the holder to let go.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  held.close();
  // Even a run that never got the lock leaves a record. Its text is not fixed here, only that
  // there is one.
  EXPECT_FALSE(get(record()).empty());
  EXPECT_TRUE(present(context.root / "0.7.4"));
}

TEST_P(Uninstall, AnUnreadableProfileIsRecordedAsProfileUnavailable) {
  build_profile();
  // Only the roaming folder is taken away; the record lies under the local data folder and can
  // still be written.
  platform::remove_known_folder(platform::KnownFolder::RoamingAppData);
  EXPECT_FALSE(uninstall_product());
  EXPECT_EQ(get(record()), "profile unavailable");
  EXPECT_TRUE(present(context.root / "0.7.4"));
}

TEST_F(ProfileTest, RemovalResolvesARelocatedRootWhoseIdIsGone) {
  fs::path drive_root = platform.folder("D");
  platform::set_drive({.letter = 'D', .root = drive_root, .type = platform::DriveType::Fixed, .file_system = "NTFS"});
  fs::path relocated = drive_root / "Programs" / "QEL Torvel";
  // The marker holds the drive letter, a colon and the installation's id, and the root follows
  // from the letter: D: gives Programs/QEL Torvel on that drive.
  put(DR / installation::INSTALL_DRIVE_FILE, std::string("D:") + kHex32);
  EXPECT_EQ(installation::resolve_install_root_for_removal(DR), relocated);
  // A missing id is accepted for removal alone, where a stopped uninstall may already have deleted
  // it; the ordinary resolution insists on it.
  EXPECT_EQ(error_of([&] { installation::resolve_install_root(DR); }), "missing or oversized receipt");
  // An id that is present but differs from the marker's is refused even for removal, since that
  // folder belongs to another installation.
  put(relocated / installation::INSTALL_ID_FILE, std::string(kHex32).replace(0, 1, "f"));
  EXPECT_EQ(error_of([&] { installation::resolve_install_root_for_removal(DR); }), "drive changed");
}

// What a stopped uninstall left beside its renamed marker, as the next update run finds it.
TEST_F(ProfileTest, AnAbandonedRemovalIsFinishedOrKeptWithItsMarker) {
  fs::path drive_root = platform.folder("D");
  platform::set_drive({.letter = 'D', .root = drive_root, .type = platform::DriveType::Fixed, .file_system = "NTFS"});
  const fs::path relocated = drive_root / "Programs" / "QEL Torvel";
  const fs::path marker = DR / installation::REMOVED_DRIVE_FILE;
  const fs::path id = relocated / installation::INSTALL_ID_FILE;
  const std::string other_id = std::string(kHex32).replace(0, 1, "f");
  // When the ids agree or the id is gone, the marker and the id are deleted, and the root too if
  // nothing else is in it. A differing id drops the marker but leaves the root alone. After an
  // error the marker stays, so a later run can try again.
  struct Case {
    const char* name;
    // No value means that the file is not created for that row.
    std::optional<std::string> marker, id;
    bool foreign_file;
    std::string error;
    bool marker_left, id_left, root_left;
  } cases[] = {
      {"no marker", std::nullopt, kHex32, false, "<no error>", false, true, true},
      {"id and empty root", std::string("D:") + kHex32, kHex32, false, "<no error>", false, false, false},
      {"id already gone", std::string("D:") + kHex32, std::nullopt, false, "<no error>", false, false, false},
      {"a file of someone else's stays", std::string("D:") + kHex32, kHex32, true, "<no error>", false, false, true},
      {"another id: not ours", std::string("D:") + kHex32, other_id, false, "<no error>", false, true, true},
      {"drive unavailable", std::string("E:") + kHex32, kHex32, false, "drive unavailable", true, true, true},
      {"invalid marker", std::string("D:") + kHex32 + "\r\n", kHex32, false, "invalid drive", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both roots are made afresh for each row, so that no marker, id or notes.txt from the row
    // before can decide the result.
    fs::remove_all(DR);
    fs::remove_all(relocated);
    fs::create_directories(DR);
    fs::create_directories(relocated);
    if (c.marker) put(marker, *c.marker);
    if (c.id) put(id, *c.id);
    if (c.foreign_file) put(relocated / "notes.txt", "mine");
    EXPECT_EQ(error_of([&] { finish_abandoned_removal(DR); }), c.error);
    EXPECT_EQ(present(marker), c.marker_left);
    EXPECT_EQ(present(id), c.id_left);
    EXPECT_EQ(present(relocated), c.root_left);
    EXPECT_TRUE(present(DR)) << "the run goes on to write there";
    if (c.foreign_file) {
      EXPECT_TRUE(present(relocated / "notes.txt"));
    }
  }
}

}  // namespace
}  // namespace torvel::testing
