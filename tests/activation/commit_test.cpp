// The commit of a staged release end to end: first install, update, repair, a stage on another
// file system, the full receipt as component snapshot, failed health checks and registrations and
// what their rollback puts back, the pruning of old versions and the order of a failed rollback's
// error chain.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "common/hash.h"
#include "common/tempfile.h"
#include "engine/files.h"
#include "engine/journal.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "tests/activation/commit_fixture.h"

namespace torvel::testing {
namespace {

using engine::PreviousVersion;

class Commit : public CommitTest {
 protected:
  void commit(const fs::path& stage, const std::optional<PreviousVersion>& previous) {
    engine::commit_staged_payload(context, stage, previous, std::nullopt, std::nullopt);
  }
  std::string commit_error(const fs::path& stage, const std::optional<PreviousVersion>& previous) {
    return error_of([&] { commit(stage, previous); });
  }
  // The new tree is active and registered; no journal, stage or repair folder is left.
  void expect_new_active() {
    EXPECT_EQ(get(version("0.7.4") / "build.txt"), "new");
    EXPECT_EQ(fs::read_symlink(context.root / "Current"), version("0.7.4"));
    EXPECT_EQ(get(context.root / "active-version.txt"), "0.7.4\r\n");
    EXPECT_EQ(get(context.root / "QEL Torvel.exe"), "launcher new");
    EXPECT_EQ(get(context.root / "Uninstall.exe"), "uninstaller new");
    EXPECT_EQ(entry_value("DisplayVersion"), "0.7.4");
    EXPECT_FALSE(fs::exists(seal()));
    EXPECT_TRUE(commit_folders().empty());
  }
  void fail_health_check() { fake.role("health", {{"exit_code", 3}}); }
  // Another case of a table: no installation, no scripted behaviour.
  void start_over() {
    fs::remove_all(context.root);
    fs::remove_all(context.local);
    testkit::write_powershell_scenario({});
    fake.roles(json::Value::object());
  }
};

TEST_F(Commit, FirstInstallActivatesWithoutJournal) {
  const fs::path stage = stage_release(context.updates);
  struct stat staged {};
  ASSERT_EQ(::stat((stage / "desktop" / "QEL Torvel.exe").c_str(), &staged), 0);
  commit(stage, std::nullopt);
  expect_new_active();
  EXPECT_FALSE(fs::exists(journal()));
  // On one drive the tree is renamed, never copied: the very same files.
  struct stat installed {};
  ASSERT_EQ(::stat((version("0.7.4") / "QEL Torvel.exe").c_str(), &installed), 0);
  EXPECT_EQ(installed.st_ino, staged.st_ino);
  EXPECT_FALSE(fs::exists(stage / "desktop"));
  EXPECT_TRUE(fs::exists(stage / "connector"));  // the rest stays the caller's
  EXPECT_EQ(entry_value("InstallLocation"), platform::windows_path_text(context.root));
  // The health check started the new product from Current.
  auto starts = fake.events("start");
  ASSERT_FALSE(starts.empty());
}

TEST_F(Commit, AStageWithoutATreeOrWithALinkChangesNothing) {
  const fs::path empty = context.updates / "empty";
  fs::create_directories(empty);
  const fs::path linked = stage_release(context.updates);
  platform::create_junction(linked / "desktop" / "resources" / "elsewhere", platform.folder("elsewhere"));
  for (const auto& [stage, error] : {std::pair{empty, "missing tree"}, std::pair{linked, "unexpected link"}}) {
    SCOPED_TRACE(error);
    EXPECT_EQ(commit_error(stage, std::nullopt), error);
    EXPECT_TRUE(commit_folders().empty());
    EXPECT_FALSE(fs::exists(version("0.7.4")));
  }
}

TEST_F(Commit, FailedFirstInstallRemovesCurrentAndTheNewFolder) {
  fail_health_check();
  const fs::path stage = stage_release(context.updates);
  EXPECT_EQ(commit_error(stage, std::nullopt), "startup not confirmed: exit code: 3");
  EXPECT_FALSE(fs::exists(fs::symlink_status(context.root / "Current")));
  EXPECT_FALSE(fs::exists(context.root / "active-version.txt"));
  EXPECT_FALSE(fs::exists(version("0.7.4")));
  EXPECT_TRUE(commit_folders().empty());
  EXPECT_FALSE(fs::exists(context.root / "QEL Torvel.exe"));
  EXPECT_FALSE(entry_value("DisplayVersion"));
}

TEST_F(Commit, UpdateOverAnInstalledVersion) {
  install_old("0.7.3");
  const fs::path backup = make_backup();
  commit(stage_release(context.updates), PreviousVersion{"0.7.3", backup});
  expect_new_active();
  EXPECT_FALSE(fs::exists(version("0.7.3")));  // every pin was updated
  EXPECT_FALSE(fs::exists(receipt()));
  EXPECT_EQ(get(full_receipt()), "receipt of 0.7.3");
  EXPECT_EQ(get(backup / "activation-components.json"), "receipt of 0.7.3");
}

// The journal refused (a backup made for another version): nothing of the installation changed,
// the new launcher included, and no stage or repair folder is left.
TEST_F(Commit, AFailedJournalLeavesTheInstallationAsItWas) {
  install_old("0.7.3");
  const fs::path backup = make_backup();
  put(backup / "manifest.json", manifest_json("0.7.3", {"settings.yaml"}));
  EXPECT_EQ(commit_error(stage_release(context.updates), PreviousVersion{"0.7.3", backup}), "wrong backup");
  EXPECT_EQ(get(context.root / "QEL Torvel.exe"), "launcher 0.7.3");
  EXPECT_EQ(fs::read_symlink(context.root / "Current"), version("0.7.3"));
  EXPECT_FALSE(fs::exists(version("0.7.4")));
  EXPECT_EQ(get(receipt()), "receipt of 0.7.3");
  EXPECT_FALSE(fs::exists(seal()));
  EXPECT_TRUE(commit_folders().empty());
}

TEST_F(Commit, RepairOfTheInstalledVersion) {
  for (bool healthy : {true, false}) {
    SCOPED_TRACE(healthy ? "healthy" : "health check fails");
    fs::remove_all(context.root);
    fs::remove_all(context.local);
    fake.roles(json::Value::object());
    install_old("0.7.4");
    put(version("0.7.4") / "build.txt", "old");
    const fs::path backup = make_backup();
    if (!healthy) fail_health_check();
    const std::string error = commit_error(stage_release(context.updates), PreviousVersion{"0.7.4", backup});
    if (healthy) {
      EXPECT_EQ(error, "<no error>");
      expect_new_active();
    } else {
      EXPECT_EQ(error, "startup not confirmed: exit code: 3");
      EXPECT_EQ(get(version("0.7.4") / "build.txt"), "old");
      EXPECT_EQ(get(version("0.7.4") / "resources" / "QEL.Torvel.Launcher.exe"), "launcher 0.7.4");
      EXPECT_EQ(get(context.root / "QEL Torvel.exe"), "launcher 0.7.4");
      EXPECT_EQ(get(receipt()), "receipt of 0.7.4");
      EXPECT_FALSE(fs::exists(seal()));
      EXPECT_TRUE(commit_folders().empty());
    }
  }
}

TEST_F(Commit, StageOnAnotherFileSystemIsCopiedAndVerified) {
  // /dev/shm is a memory file system of its own, so the rename into the root really fails.
  struct stat shm {}, root {};
  ASSERT_EQ(::stat("/dev/shm", &shm), 0) << "the test needs a second file system at /dev/shm";
  ASSERT_EQ(::stat(context.root.c_str(), &root), 0);
  ASSERT_NE(shm.st_dev, root.st_dev) << "/dev/shm is on the root's file system";
  TempDir other("/dev/shm", "torvel-stage-");
  platform::set_drive({.letter = 'D', .root = other.path(), .type = platform::DriveType::Fixed, .file_system = "NTFS"});

  install_old("0.7.3");
  const fs::path stage = stage_release(other.path());
  const std::string program_digest = sha256_file_hex_plain(stage / "desktop" / "QEL Torvel.exe");
  commit(stage, PreviousVersion{"0.7.3", make_backup()});
  expect_new_active();
  EXPECT_EQ(sha256_file_hex_plain(version("0.7.4") / "QEL Torvel.exe"), program_digest);
  EXPECT_EQ(get(version("0.7.4") / "resources" / "QEL.Torvel.Uninstall.exe"), "uninstaller new");
  EXPECT_TRUE(fs::exists(stage / "desktop" / "QEL Torvel.exe"));  // copied, the source stays
}

TEST_F(Commit, FullReceiptIsTheSnapshotAndComesBackOnRollback) {
  install_old("0.7.3");
  fs::remove(receipt());
  put(full_receipt(), "full receipt of 0.7.4");
  const fs::path backup = make_backup();
  fail_health_check();
  EXPECT_EQ(commit_error(stage_release(context.updates), PreviousVersion{"0.7.3", backup}),
            "startup not confirmed: exit code: 3");
  EXPECT_EQ(get(backup / "activation-components.json"), "full receipt of 0.7.4");
  EXPECT_EQ(get(receipt()), "full receipt of 0.7.4");
  EXPECT_FALSE(fs::exists(full_receipt()));
}

TEST_F(Commit, FailedHealthCheckPutsEverythingBackAndNeverRegistersTheNewVersion) {
  install_old("0.7.3");
  const fs::path backup = make_backup();
  put(data() / "settings.yaml", "changed since the backup");
  put(data() / "dashboard-suite.json", "not in the backup");
  const std::size_t calls_before = testkit::read_powershell_calls().size();
  fail_health_check();
  EXPECT_EQ(commit_error(stage_release(context.updates), PreviousVersion{"0.7.3", backup}),
            "startup not confirmed: exit code: 3");

  EXPECT_EQ(fs::read_symlink(context.root / "Current"), version("0.7.3"));
  EXPECT_EQ(get(context.root / "active-version.txt"), "0.7.3\r\n");
  EXPECT_FALSE(fs::exists(version("0.7.4")));
  EXPECT_EQ(get(receipt()), "receipt of 0.7.3");
  EXPECT_FALSE(fs::exists(full_receipt()));
  EXPECT_EQ(get(data() / "settings.yaml"), "settings of 0.7.3");
  EXPECT_FALSE(fs::exists(data() / "dashboard-suite.json"));
  EXPECT_EQ(get(context.root / "QEL Torvel.exe"), "launcher 0.7.3");
  EXPECT_EQ(get(context.root / "Uninstall.exe"), "uninstaller 0.7.3");
  EXPECT_EQ(entry_value("DisplayVersion"), "0.7.3");
  EXPECT_FALSE(fs::exists(seal()));
  EXPECT_FALSE(fs::exists(journal()));
  EXPECT_TRUE(commit_folders().empty());
  // The only shortcut script run is the previous version's registration again.
  auto calls = testkit::read_powershell_calls();
  ASSERT_EQ(calls.size(), calls_before + 1);
  EXPECT_EQ(calls.back().env.at("TORVEL_PROGRAMS"), context.root.string());
}

// A link in the user data that the rollback's restore would refuse is refused before anything
// changes: otherwise a failed health check ends in a rollback that stops at the link, and every
// later run in a recovery that does the same.
TEST_F(Commit, ALinkTheRestoreWouldRefuseFailsTheCommitBeforeTheActivation) {
  struct Case {
    const char* name;
    std::string link;  // below Data ("" for Data itself), pointing at a folder or a file elsewhere
    bool to_folder;
  };
  const Case cases[] = {
      {"Data", "", true},
      {"Data/Profiles", "Profiles", true},
      {"Data/Sync", "Sync", true},
      {"a backed-up file", "settings.yaml", false},
      {"a data file the restore would remove", "dashboard-suite.json", false},
      {"a profile file the restore would remove", "Profiles/driver.json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    install_old("0.7.3");
    const fs::path backup = make_backup();
    const fs::path elsewhere = platform.folder(std::string("elsewhere-") + std::to_string(&c - cases));
    fs::path link = c.link.empty() ? data() : data() / c.link;
    if (c.link.empty()) fs::rename(data(), elsewhere / "Data");
    fs::create_directories(link.parent_path());
    if (c.to_folder) {
      fs::path target = c.link.empty() ? elsewhere / "Data" : elsewhere;
      platform::create_junction(link, target);
    } else {
      put(elsewhere / "file", "settings of 0.7.3");
      fs::remove(link);
      fs::create_symlink(elsewhere / "file", link);
    }
    fail_health_check();
    const std::size_t starts = fake.events("start").size();
    EXPECT_EQ(commit_error(stage_release(context.updates), PreviousVersion{"0.7.3", backup}), "unexpected link");

    EXPECT_EQ(fake.events("start").size(), starts) << "the new version never started";
    EXPECT_EQ(fs::read_symlink(context.root / "Current"), version("0.7.3"));
    EXPECT_EQ(get(context.root / "active-version.txt"), "0.7.3\r\n");
    EXPECT_FALSE(fs::exists(version("0.7.4")));
    EXPECT_EQ(get(receipt()), "receipt of 0.7.3");
    EXPECT_EQ(get(context.root / "QEL Torvel.exe"), "launcher 0.7.3");
    EXPECT_FALSE(fs::exists(seal()));
    EXPECT_FALSE(fs::exists(journal()));
    EXPECT_TRUE(commit_folders().empty());
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(get(data() / "settings.yaml"), "settings of 0.7.3");
    // The next run finds nothing to recover.
    engine::recover_pending_activation(context);
  }
}

TEST_F(Commit, FailedRegistrationRemovesWhatItCreated) {
  testkit::PowerShellAnswer fails;
  fails.match = "Save-TorvelLink";
  fails.exit_code = 7;
  fails.create_folder = "TORVEL_MENU_LINK";  // the script got as far as the Start-menu link
  testkit::PowerShellAnswer rollback;
  rollback.match = "Remove-Item";

  // A first install into a relocated root: both launcher copies, the uninstaller, the entry and
  // the link are new.
  context.root = platform.folder("drive-d") / "QEL Torvel";
  fs::create_directories(context.default_root);
  testkit::write_powershell_scenario({fails, rollback});
  EXPECT_EQ(commit_error(stage_release(context.updates), std::nullopt), "shortcut failed");
  EXPECT_FALSE(fs::exists(context.root / "QEL Torvel.exe"));
  EXPECT_FALSE(fs::exists(context.default_root / "QEL Torvel.exe"));
  EXPECT_FALSE(fs::exists(context.root / "Uninstall.exe"));
  EXPECT_FALSE(RegistryKey::exists(Hive::CurrentUser, View::Bits64, engine::UNINSTALL_KEY_PATH));
  auto calls = testkit::read_powershell_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].script, engine::SHORTCUT_ROLLBACK_SCRIPT);
  EXPECT_EQ(calls[1].env.at("TORVEL_MENU_LINK"), engine::start_menu_link_path().string());
  EXPECT_FALSE(fs::exists(version("0.7.4")));

  // Over an installed version the launcher and the entry existed before: they stay, and the
  // rollback registers the previous version again.
  fs::remove_all(engine::start_menu_link_path());
  testkit::write_powershell_scenario({});
  install_old("0.7.3");
  const fs::path backup = make_backup();
  testkit::write_powershell_scenario({fails, rollback});
  EXPECT_EQ(commit_error(stage_release(context.updates), PreviousVersion{"0.7.3", backup}), "shortcut failed");
  EXPECT_EQ(get(context.root / "QEL Torvel.exe"), "launcher 0.7.3");
  EXPECT_EQ(get(context.default_root / "QEL Torvel.exe"), "launcher 0.7.3");
  EXPECT_EQ(get(context.root / "Uninstall.exe"), "uninstaller 0.7.3");
  EXPECT_EQ(entry_value("DisplayVersion"), "0.7.3");
  EXPECT_EQ(fs::read_symlink(context.root / "Current"), version("0.7.3"));
}

TEST_F(Commit, OldVersionsArePrunedOnlyWhenEveryPinWasUpdated) {
  for (int exit_code : {0, 4}) {
    SCOPED_TRACE("registration script exit code " + std::to_string(exit_code));
    fs::remove_all(context.root);
    fs::remove_all(context.local);
    testkit::write_powershell_scenario({});
    product_tree(version("0.7.2"), "0.7.2");
    install_old("0.7.3");
    put(context.root / "0.7.1", "a file with a version name");
    fs::create_directories(context.root / "notes");
    const fs::path backup = make_backup();
    testkit::PowerShellAnswer answer;
    answer.exit_code = exit_code;
    testkit::write_powershell_scenario({answer});
    commit(stage_release(context.updates), PreviousVersion{"0.7.3", backup});
    expect_new_active();
    const bool pruned = exit_code == 0;
    EXPECT_EQ(fs::exists(version("0.7.2")), !pruned);
    EXPECT_EQ(fs::exists(version("0.7.3")), !pruned);
    EXPECT_TRUE(fs::is_regular_file(context.root / "0.7.1"));
    EXPECT_TRUE(fs::is_directory(context.root / "notes"));
  }
}

// The rollback is made to fail in its folder, receipt and data steps while the product's health
// check runs; the error names the first of them after the whole activation chain.
TEST_F(Commit, FailedRollbackChainOrder) {
  struct Case {
    const char* name;
    bool folder, receipt, data;
    std::string rollback_error;
  };
  const Case cases[] = {
      {"folder, receipt and data fail", true, true, true, "file exists (os error 17)"},
      {"receipt and data fail", false, true, true, "is a directory (os error 21)"},
      {"data fails", false, false, true, "permission denied (os error 13)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    install_old("0.7.4");
    const fs::path backup = make_backup();
    fake.role("health", {{"exit_code", 3}, {"delay_ms", 400}});
    const std::size_t starts = fake.events("start").size();

    std::atomic<bool> damaged{false};
    std::thread damage([&] {
      // Once the product runs its health check, the repair folder holds the old tree.
      for (int i = 0; i < 2000 && fake.events("start").size() <= starts; ++i) std::this_thread::sleep_for(5ms);
      for (const std::string& name : commit_folders())
        if (name.starts_with(".repair-") && c.folder) fs::create_directories(context.root / name / "unconfirmed");
      // The receipt's place taken by a folder, a data file made read-only.
      if (c.receipt) put(receipt() / "by the new version", "x");
      if (c.data) platform::set_read_only(data() / "settings.yaml", true);
      damaged = true;
    });
    Error error("no error");
    try {
      commit(stage_release(context.updates), PreviousVersion{"0.7.4", backup});
    } catch (const Error& e) {
      error = e;
    }
    damage.join();
    ASSERT_TRUE(damaged);
    EXPECT_TRUE(error.has(ErrorKind::IncompleteInstallRollback));
    EXPECT_EQ(error.render(), "incomplete install rollback: activation failed: startup not confirmed: exit code: 3: " +
                                  c.rollback_error);
    // The journal and the repair folder stay for the next run's recovery.
    EXPECT_TRUE(fs::exists(seal()));
    EXPECT_EQ(commit_folders().size(), 1u);
    platform::set_read_only(data() / "settings.yaml", false);
  }
}

TEST_F(Commit, RequireStageAndTheConnectorContext) {
  EXPECT_EQ(error_of([] { engine::require_stage(std::nullopt); }), "missing stage");
  TempDir staged(context.updates, "stage-");
  const fs::path path = staged.path();
  EXPECT_EQ(engine::require_stage(std::move(staged)).path(), path);

  auto worker = [&] { return engine::ConnectorWorker{platform::Process(), TempDir(context.updates, "connector-")}; };
  std::optional<engine::ConnectorWorker> without_folder(worker());
  const fs::path gate = without_folder->gate.path();
  EXPECT_FALSE(engine::connector_activation_context(std::move(without_folder), std::nullopt));
  EXPECT_FALSE(fs::exists(gate));  // released: the worker ends by itself
  auto with_folder = engine::connector_activation_context(worker(), fs::path("/simhub"));
  ASSERT_TRUE(with_folder);
  EXPECT_TRUE(fs::exists(with_folder->first.gate.path()));
  EXPECT_EQ(with_folder->second, fs::path("/simhub"));
  EXPECT_FALSE(engine::connector_activation_context(std::nullopt, fs::path("/simhub")));
}

// The connector worker is consumed on every path: released (its gate folder removed, so it ends by
// itself) when the commit fails before the activation, when the activation fails, and when no
// SimHub folder came with it.
TEST_F(Commit, TheConnectorWorkerIsReleasedWheneverItIsNotActivated) {
  struct Case {
    const char* name;
    bool desktop;
    bool healthy;
    std::string error;
  };
  const Case cases[] = {
      {"stage without a tree", false, true, "missing tree"},
      {"failed health check", true, false, "startup not confirmed: exit code: 3"},
      {"no SimHub folder", true, true, "<no error>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(context.root);
    fake.roles(json::Value::object());
    if (!c.healthy) fail_health_check();
    const fs::path stage = c.desktop ? stage_release(context.updates) : context.updates / "empty";
    fs::create_directories(stage);
    engine::ConnectorWorker worker{platform::Process(), TempDir(context.updates, "connector-")};
    const fs::path gate = worker.gate.path();
    EXPECT_EQ(error_of([&] {
                engine::commit_staged_payload(context, stage, std::nullopt, std::move(worker), std::nullopt);
              }),
              c.error);
    EXPECT_FALSE(fs::exists(gate));
  }
}

TEST_F(Commit, AbandonedCommitFoldersGoOnlyByTheirExactNamesAndNotWhilePending) {
  const std::string hex = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string name;
    bool removed;
  };
  const Case cases[] = {
      {".stage-" + hex, true},
      {".repair-" + hex, true},
      {".stage-0123456789ABCDEF0123456789abcdef", false},
      {".repair-" + hex.substr(1), false},
      {".stage-" + hex + "0", false},
      {"stage-" + hex, false},
      {".other-" + hex, false},
      {"0.7.3", false},
  };
  auto build = [&] {
    for (const Case& c : cases) put(context.root / c.name / "app" / "file", "x");
  };
  build();
  put(seal(), std::string(64, 'a'));
  engine::remove_abandoned_commit_folders(context.root);
  for (const Case& c : cases) EXPECT_TRUE(fs::exists(context.root / c.name)) << "pending: " << c.name;
  fs::remove(seal());
  engine::remove_abandoned_commit_folders(context.root);
  for (const Case& c : cases) EXPECT_EQ(!fs::exists(context.root / c.name), c.removed) << c.name;
  engine::remove_abandoned_commit_folders(platform.folder("none") / "missing");  // no root: nothing to do
}

}  // namespace
}  // namespace torvel::testing
