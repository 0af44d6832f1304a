// Recovery of an activation the process did not finish, from the states each step of an
// activation leaves, and the kill-point proof that a recovery killed anywhere finishes on the
// next run exactly where one uninterrupted recovery ends.
#include <gtest/gtest.h>

#include <iostream>
#include <vector>

#include "common/hash.h"
#include "common/tempfile.h"
#include "engine/commit.h"
#include "engine/files.h"
#include "engine/journal.h"
#include "engine/leftovers.h"
#include "engine/shortcuts.h"
#include "engine/shutdown.h"
#include "platform/process.h"
#include "tests/support/fake_product_log.h"
#include "engine/versions.h"
#include "platform/fs.h"
#include "platform/mutation.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "tests/journal/journal_fixture.h"
#include "tests/support/killpoints.h"
#include "tests/support/lost_edits.h"

namespace torvel::testing {
namespace {

using platform::Hive;
using platform::RegistryKey;
using platform::View;

// The activation's working folder under the root. For a repair the replaced 0.7.4 waits inside it
// as "previous", so while it exists the old build can still be put back. A finished recovery
// leaves no trace of it.
const std::string kRepair = ".repair-00112233445566778899aabbccddeeff";

// An installation of 0.7.3 (or of 0.7.4 for a repair) with receipt, data and uninstall entry,
// a journal begun for 0.7.4, and the first `steps` steps of the activation done.
class RecoveryTest : public JournalTest {
 public:
  // The defaults describe an update from 0.7.3 with a receipt and all five steps done, so
  // install({}) leaves Current on 0.7.4 and everything recovery has to undo already in place.
  struct Activation {
    std::string previous = "0.7.3";
    // True when a 0.7.4 folder exists before the activation. The first step then has to move it
    // aside, because the second builds the candidate at the same path.
    bool had_target = false;
    bool receipt = true;
    // How many steps ran before the process stopped. 0 means the journal was begun and nothing
    // else happened; 5 means all of them ran.
    int steps = 5;
  };

  fs::path repair() const { return root() / kRepair; }
  fs::path receipt() const { return context().updates / "components" / "receipt.json"; }
  // Holds the SHA-256 of the journal's text as bare lower-case hex. A changed letter case or an
  // added line end makes recovery refuse. It lies in the root while the journal lies under local,
  // so a test can spoil either one alone.
  fs::path seal() const { return root() / "pending-activation.sha256"; }
  fs::path journal() const { return context().updates / "pending-activation.json"; }
  RegistryKey entry() const {
    return RegistryKey::open(Hive::CurrentUser, View::Bits64, std::string(engine::UNINSTALL_KEY_PATH));
  }

  void install(const Activation& a) {
    fs::remove_all(root());
    fs::remove_all(local());
    fs::create_directories(root());
    fs::create_directories(store());
    if (RegistryKey::exists(Hive::CurrentUser, View::Bits64, std::string(engine::UNINSTALL_KEY_PATH)))
      RegistryKey::delete_tree(Hive::CurrentUser, View::Bits64, std::string(engine::UNINSTALL_KEY_PATH));

    make_version(a.previous, "old");
    engine::set_active_version(root(), a.previous);
    put(root() / "QEL Torvel.exe", "launcher old");
    put(root() / "Uninstall.exe", "uninstaller old");
    if (a.receipt) put(receipt(), "receipt of " + a.previous);
    put(data() / "settings.yaml", "user settings");
    put(data() / "Profiles" / "p1.json", "profile one");
    auto key = RegistryKey::create(Hive::CurrentUser, View::Bits64, std::string(engine::UNINSTALL_KEY_PATH));
    key.set_string("InstallLocation", platform::windows_path_text(root()));
    key.set_string("DisplayVersion", a.previous);
    fs::path backup = make_backup("b1", "0.7.4", {{"settings.yaml", "user settings"}, {"Profiles/p1.json", "profile one"}});

    fs::create_directories(repair());
    engine::begin_activation(context(), a.previous, backup, repair(),
                             a.receipt ? std::optional<fs::path>(receipt()) : std::nullopt, a.had_target);
    // The activation's steps as the commit takes them.
    const std::vector<std::function<void()>> steps = {
        [&] {
          if (a.had_target) fs::rename(root() / "0.7.4", repair() / "previous");
        },
        [&] { make_version("0.7.4", "new"); },
        [&] { engine::set_active_version(root(), "0.7.4"); },
        [&] {
          put(receipt(), "receipt of the new version");
          put(data() / "settings.yaml", "settings of the new version");
          put(data() / "dashboard-suite.json", "made by the new version");
          put(data() / "Profiles" / "p2.json", "made by the new version");
        },
        [&] {
          entry().set_string("DisplayVersion", "0.7.4");
          put(root() / "QEL Torvel.exe", "launcher new");
          put(root() / "Uninstall.exe", "uninstaller new");
        },
    };
    for (int i = 0; i < a.steps && i < static_cast<int>(steps.size()); ++i) steps[static_cast<std::size_t>(i)]();
  }

  // Where every successful recovery ends.
  // journal_may_stay: a kill between the seal's removal and the journal's leaves it, unsealed.
  // registered: the previous version's launcher and uninstaller are back in the root.
  void expect_recovered(const Activation& a, bool journal_may_stay = false, bool registered = true) {
    // Both sides are resolved through links, so this compares the folder Current leads to rather
    // than the text of the link.
    EXPECT_EQ(fs::canonical(root() / "Current"), fs::canonical(root() / a.previous));
    EXPECT_EQ(get(root() / "active-version.txt"), a.previous + "\r\n");
    // In a repair this is the check that the replaced folder really came back; a candidate left in
    // place would read "new".
    EXPECT_EQ(get(root() / a.previous / "build.txt"), "old");
    // The candidate's folder must be gone after an update. In a repair that path belongs to the
    // restored version, so its absence must not be demanded.
    if (a.previous != "0.7.4" && !a.had_target) {
      EXPECT_FALSE(fs::exists(root() / "0.7.4"));
    }
    EXPECT_FALSE(fs::exists(repair()));
    if (a.receipt)
      EXPECT_EQ(get(receipt()), "receipt of " + a.previous);
    else
      EXPECT_FALSE(fs::exists(receipt()));
    EXPECT_EQ(get(data() / "settings.yaml"), "user settings");
    EXPECT_EQ(get(data() / "Profiles" / "p1.json"), "profile one");
    EXPECT_FALSE(fs::exists(data() / "dashboard-suite.json"));
    EXPECT_FALSE(fs::exists(data() / "Profiles" / "p2.json"));
    EXPECT_EQ(entry().string_value("DisplayVersion"), a.previous);
    // The candidate is recorded as failed even in a repair, where the version returned to has the
    // same number.
    EXPECT_EQ(get(context().updates / "automatic-failed-version.txt"), "0.7.4");
    // Checked even when registered is false, because a failure on the uninstaller must not keep
    // the old launcher from coming back.
    EXPECT_EQ(get(root() / "QEL Torvel.exe"), "launcher old");
    if (registered) {
      EXPECT_EQ(get(root() / "Uninstall.exe"), "uninstaller old");
    }
    EXPECT_FALSE(fs::exists(seal()));
    if (!journal_may_stay) {
      EXPECT_FALSE(fs::exists(journal()));
    }
  }
};

// Three variants with 0 to 5 steps each give 18 recoveries. The low counts matter as much as the
// high ones: recovery has to cope with a candidate that was never built and a receipt that was
// never replaced.
TEST_F(RecoveryTest, FromEveryStepOfAnActivation) {
  struct Variant {
    const char* name;
    Activation activation;
  };
  // The last value of each activation is only a placeholder; the inner loop sets the step count.
  const std::vector<Variant> variants = {
      {"update", {"0.7.3", false, true, 0}},
      {"update without receipt", {"0.7.3", false, false, 0}},
      {"repair of the same version", {"0.7.4", true, true, 0}},
  };
  for (const auto& v : variants) {
    for (int steps = 0; steps <= 5; ++steps) {
      SCOPED_TRACE(std::string(v.name) + " after " + std::to_string(steps) + " steps");
      Activation a = v.activation;
      a.steps = steps;
      install(a);
      engine::recover_pending_activation(context());
      expect_recovered(a);
    }
  }
}

// The old 0.7.4 build existed only inside the repair folder, so it cannot be restored here. Data,
// receipt and the failed-version mark must still be put right. expect_recovered does not fit,
// since it demands the old build and the old launcher.
TEST_F(RecoveryTest, RepairFolderGoneStillSwitchesBack) {
  Activation a{"0.7.4", true, true, 5};
  install(a);
  fs::remove_all(repair());
  engine::recover_pending_activation(root(), local());
  EXPECT_EQ(fs::canonical(root() / "Current"), fs::canonical(root() / "0.7.4"));
  EXPECT_EQ(get(receipt()), "receipt of 0.7.4");
  EXPECT_EQ(get(data() / "settings.yaml"), "user settings");
  EXPECT_FALSE(fs::exists(seal()));
  EXPECT_FALSE(fs::exists(journal()));
  EXPECT_EQ(get(context().updates / "automatic-failed-version.txt"), "0.7.4");
  // With the replaced folder gone, the candidate stays where it is.
  EXPECT_EQ(get(root() / "0.7.4" / "build.txt"), "new");
}

// The user changed their data after the kill. Where the candidate's folder never got into the
// programs root, the old version stayed active throughout and the data is left as found;
// wherever the candidate may have run, the backup is put back.
TEST_F(RecoveryTest, DataIsRestoredOnlyWhereTheCandidateMayHaveRun) {
  struct Case {
    const char* name;
    Activation activation;
    std::function<void(RecoveryTest&)> after = nullptr;
    bool restored;
  };
  const std::vector<Case> cases = {
      {"update, nothing moved yet", {"0.7.3", false, true, 0}, nullptr, false},
      {"update, candidate in the root", {"0.7.3", false, true, 2}, nullptr, true},
      {"update, candidate parked by a killed recovery",
       {"0.7.3", false, true, 2},
       [](RecoveryTest& t) { engine::park_candidate_version(t.root(), "0.7.4", t.repair()); },
       true},
      {"repair, nothing moved yet", {"0.7.4", true, true, 0}, nullptr, false},
      {"repair, replaced folder aside, candidate not yet in", {"0.7.4", true, true, 1}, nullptr, false},
      {"repair, candidate in the root", {"0.7.4", true, true, 2}, nullptr, true},
      {"repair, repair folder gone", {"0.7.4", true, true, 0}, [](RecoveryTest& t) { fs::remove_all(t.repair()); },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install(c.activation);
    if (c.after) c.after(*this);
    put(data() / "settings.yaml", "edited by the user");
    put(data() / "Profiles" / "p3.json", "made by the user");
    engine::recover_pending_activation(context());
    EXPECT_FALSE(fs::exists(seal()));
    EXPECT_EQ(fs::canonical(root() / "Current"), fs::canonical(root() / c.activation.previous));
    EXPECT_EQ(get(data() / "settings.yaml"), c.restored ? "user settings" : "edited by the user");
    EXPECT_EQ(fs::exists(data() / "Profiles" / "p3.json"), !c.restored);
  }
}

// The seal is what makes a journal count. With it gone, even a fully activated candidate stays
// current, the journal keeps its text and no version is marked as failed.
TEST_F(RecoveryTest, NoSealMeansNothingHappens) {
  install({});
  fs::remove(seal());
  const std::string before = get(journal());
  engine::recover_pending_activation(root(), local());
  EXPECT_EQ(get(journal()), before);
  EXPECT_EQ(fs::canonical(root() / "Current"), fs::canonical(root() / "0.7.4"));
  EXPECT_FALSE(fs::exists(context().updates / "automatic-failed-version.txt"));
}

TEST_F(RecoveryTest, RefusalsLeaveJournalAndSealTable) {
  struct Case {
    const char* name;
    std::function<void(RecoveryTest&)> spoil;
    const char* error;
  };
  // Pads with spaces, which JSON allows after a value, and seals the padded text again, so only
  // the size can cause a refusal. The journal must start out shorter than the given size, as
  // resize would otherwise cut it.
  auto pad_journal = [](RecoveryTest& t, std::size_t size) {
    std::string text = get(t.journal());
    text.resize(size, ' ');
    put(t.journal(), text);
    put(t.seal(), sha256_hex(text));
  };
  const std::vector<Case> cases = {
      {"journal of 16,383 bytes", [&](RecoveryTest& t) { pad_journal(t, 16383); }, "<no error>"},
      {"journal of 16,384 bytes", [&](RecoveryTest& t) { pad_journal(t, 16384); }, "activation journal mismatch"},
      {"seal with a line end", [](RecoveryTest& t) { put(t.seal(), get(t.seal()) + "\n"); }, "activation journal mismatch"},
      {"seal in upper case",
       [](RecoveryTest& t) {
         // The cast to unsigned char is needed because toupper is undefined for negative char
         // values.
         std::string s = get(t.seal());
         for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         put(t.seal(), s);
       },
       "activation journal mismatch"},
      {"seal of another text", [](RecoveryTest& t) { put(t.seal(), sha256_hex("other")); }, "activation journal mismatch"},
      {"journal missing", [](RecoveryTest& t) { fs::remove(t.journal()); }, "activation journal mismatch"},
      {"journal of another root",
       [](RecoveryTest& t) {
         // Both names are ten characters long, so the text keeps its length. Sealing it again gets
         // the journal past the digest check, so the refusal comes from the root it names.
         std::string text = get(t.journal());
         text.replace(text.find("QEL Torvel"), 10, "QEL Other!");
         put(t.journal(), text);
         put(t.seal(), sha256_hex(text));
       },
       "invalid pending activation"},
      {"journal with an extra key",
       [](RecoveryTest& t) {
         // Inserted before the last character, the closing brace, so {...} becomes {...,"x":1}. It
         // is still valid JSON with a matching seal, and only the unknown key is left to object
         // to.
         std::string text = get(t.journal());
         text.insert(text.size() - 1, ",\"x\":1");
         put(t.journal(), text);
         put(t.seal(), sha256_hex(text));
       },
       "unknown field `x`, expected one of `root`, `previous`, `candidate`, `backup`, `repair`, `had_target`, `components`"},
      {"snapshot changed", [](RecoveryTest& t) { put(t.store() / "b1" / "activation-components.json", "x"); },
       "invalid component snapshot"},
      {"snapshot missing", [](RecoveryTest& t) { fs::remove(t.store() / "b1" / "activation-components.json"); },
       "invalid component snapshot"},
      {"backup gone", [](RecoveryTest& t) { fs::remove(t.store() / "b1" / "manifest.json"); }, "invalid backup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install({});
    c.spoil(*this);
    // Read after the spoiling, so the comparison below is with the spoiled files: a refusal must
    // neither repair nor remove them.
    const std::string seal_before = get(seal());
    const std::string journal_before = fs::exists(journal()) ? get(journal()) : "";
    EXPECT_EQ(error_of([&] { engine::recover_pending_activation(root(), local()); }), c.error);
    // The accepted size runs a real recovery, which removes the seal, so the checks for an
    // untouched state do not apply.
    if (std::string(c.error) == "<no error>") continue;
    EXPECT_EQ(get(seal()), seal_before);
    if (!journal_before.empty()) {
      EXPECT_EQ(get(journal()), journal_before);
    }
    // Nothing was rolled back.
    EXPECT_EQ(fs::canonical(root() / "Current"), fs::canonical(root() / "0.7.4"));
  }
}

// A running product blocks recovery without costing it: the refusal leaves seal and journal as
// they were, and the same call succeeds once the process has ended.
TEST_F(RecoveryTest, ProductStillRunningPastTheWait) {
  install({});
  testkit::FakeProductLog fake{platform.folder("fake")};
  fake.roles(json::Value::object());
  const fs::path exe = root() / "0.7.4" / "QEL Torvel.exe";
  testkit::install_fake_product(exe);
  platform::SpawnOptions options;
  options.program = exe;
  options.working_dir = exe.parent_path();
  options.stdin_mode = platform::Stdio::Null;
  platform::Process product = platform::Process::spawn(options);
  // Recovery must meet a process that is really up. Without this wait it could run before the
  // product has started.
  ASSERT_TRUE(fake.wait_for("start", product.pid()));
  const std::string seal_before = get(seal());
  const std::string journal_before = get(journal());
  {
    // Shortens the wait for the product's exit to 300 ms. The block limits this to the one call
    // that is meant to run out of time.
    engine::ScopedShutdownTimings timings{engine::ShutdownTimings{.exit_deadline = std::chrono::milliseconds(300)}};
    EXPECT_EQ(error_of([&] { engine::recover_pending_activation(context()); }), "Torvel is still running");
  }
  EXPECT_EQ(get(seal()), seal_before);
  EXPECT_EQ(get(journal()), journal_before);
  EXPECT_EQ(fs::canonical(root() / "Current"), fs::canonical(root() / "0.7.4"));
  // The wait after the kill matters: the next recovery must not find the process still there.
  product.kill();
  product.wait();
  // Once it is gone the next run recovers. The product's executable is the rejected one's.
  engine::recover_pending_activation(context());
  EXPECT_EQ(fs::canonical(root() / "Current"), fs::canonical(root() / "0.7.3"));
  EXPECT_FALSE(fs::exists(seal()));
}

TEST_F(RecoveryTest, ReregistrationFailureIsIgnored) {
  install({});
  // The uninstaller cannot be copied over a link: the launcher is back, the recovery succeeds.
  fs::remove(root() / "Uninstall.exe");
  fs::create_symlink(platform.folder("elsewhere"), root() / "Uninstall.exe");
  engine::recover_pending_activation(context());
  // The journal must be gone as usual; only the uninstaller's text is left out, because its path
  // is now a link.
  expect_recovered({}, false, false);
  EXPECT_TRUE(fs::is_symlink(root() / "Uninstall.exe"));
}

// The form taking only root and local switches the version back but does not restore the launcher.
// The form taking the context does, which is why tests using expect_recovered call that one.
TEST_F(RecoveryTest, RootAndLocalFormLeavesRegistrationAlone) {
  install({});
  engine::recover_pending_activation(root(), local());
  EXPECT_EQ(fs::canonical(root() / "Current"), fs::canonical(root() / "0.7.3"));
  EXPECT_EQ(get(root() / "QEL Torvel.exe"), "launcher new");
  EXPECT_FALSE(fs::exists(seal()));
}

// Every point runs the recovery twice, each flushing a dozen times: on a memory file system,
// where a flush costs nothing, when the machine has one. A kill ends the process, never the
// machine, so what a flush guarantees is not in question here.
class RecoveryKillPoints : public RecoveryTest {
 protected:
  fs::path user_folder() override {
    if (auto shm = testkit::memory_file_system()) {
      scratch_.emplace(*shm, "torvel-killpoints-");
      return scratch_->path() / "user";
    }
    return RecoveryTest::user_folder();
  }

  // Installs the activation once and saves it; the answer puts it back by plain copies.
  std::function<void()> saved_installation(const Activation& a, const std::string& name) {
    install(a);
    const fs::path saved = platform.folder(name);
    const fs::path registry = platform.root() / "registry" / "current-user.json";
    const auto copy_options = fs::copy_options::recursive | fs::copy_options::copy_symlinks;
    fs::copy(local().parent_path(), saved / "user", copy_options);
    fs::copy_file(registry, saved / "registry.json");
    return [this, saved, registry, copy_options] {
      fs::remove_all(local().parent_path());
      fs::copy(saved / "user", local().parent_path(), copy_options);
      fs::copy_file(saved / "registry.json", registry, fs::copy_options::overwrite_existing);
    };
  }

  // The update run's start: recovery, then the stage and repair folders no seal names and what
  // killed runs left.
  void next_start() {
    engine::recover_pending_activation(context());
    engine::remove_abandoned_commit_folders(root());
    engine::remove_abandoned_run_leftovers(root(), root(), local());
  }

 private:
  // Owns the scratch folder for as long as the fixture lives, since the path handed out lies
  // inside it. Stays empty when there is no /dev/shm.
  std::optional<TempDir> scratch_;
};

// Proves the harness itself before the next test relies on it: calls are counted, the child stops
// at the requested call, and an error raised in the child reaches the parent as text.
TEST_F(RecoveryKillPoints, HarnessCountsAndStopsAtTheCall) {
  const fs::path a = root() / "a";
  const fs::path b = root() / "b";
  auto routine = [&] {
    platform::create_directory(a);
    engine::write_file_atomic(a / "f.txt", "x");
    platform::create_directory(b);
  };
  testkit::ChildRun whole = testkit::run_in_child(routine);
  EXPECT_FALSE(whole.killed);
  EXPECT_FALSE(whole.error.has_value());
  // mkdir; the temporary file's write, flush; rename; folder flush; mkdir
  EXPECT_EQ(whole.mutations, 6u);
  // The child works on the real folders, so its results must be cleared before the routine can
  // create them again.
  fs::remove_all(a);
  fs::remove_all(b);
  // The fifth call is the folder flush. The rename was the fourth, so f.txt is complete, and the
  // second mkdir would have been the sixth, so b must not exist.
  testkit::ChildRun killed = testkit::run_in_child(routine, 5);
  EXPECT_TRUE(killed.killed);
  EXPECT_EQ(killed.mutations, 5u);
  EXPECT_EQ(get(a / "f.txt"), "x");  // renamed before the folder flush
  EXPECT_FALSE(fs::exists(b));
  testkit::ChildRun failed = testkit::run_in_child([] { fail("broken"); });
  EXPECT_EQ(failed.error, "broken");
  // The test process itself has no observer: nothing outside a harness child is ever stopped.
  EXPECT_EQ(platform::set_mutation_observer(nullptr), nullptr);
}

TEST_F(RecoveryKillPoints, KilledAnywhereThenRunAgainEndsAsOneRecovery) {
  for (const Activation& a : {Activation{"0.7.3", false, true, 5}, Activation{"0.7.4", true, false, 5}}) {
    SCOPED_TRACE(a.had_target ? "repair of the same version" : "update");
    testkit::KillPointPlan plan;
    plan.prepare = saved_installation(a, a.had_target ? "saved-repair" : "saved-update");
    plan.routine = [&] { engine::recover_pending_activation(context()); };
    plan.next_step = [&] { next_start(); };
    plan.scope.trees = {{"root", root()}, {"local", local()}};
    // Between the seal's removal and the journal's, an unsealed journal stays; it is ignored and
    // overwritten by the next activation.
    plan.tolerated = {"local/Updates/pending-activation.json",
                      // A killed restore's temporary copy: in the user's Data a name of that form
                      // may be the product's own, so it stays.
                      "local/Data/.tmp??????", "local/Data/Profiles/.tmp??????", "local/Data/Sync/.tmp??????"};
    plan.check = [&](std::uint64_t, const testkit::Snapshot&) { expect_recovered(a, true); };
    testkit::KillPointResult result = testkit::check_every_kill_point(plan);
    std::cout << "recovery kill points tried: " << result.points << " of " << result.mutations << " mutating calls\n";
    EXPECT_EQ(result.points, result.mutations);
    EXPECT_GT(result.points, 20u);
  }
}

// The recovery killed at every point, then the user works under the version `Current` names
// and changes their data, then the next run: the edit is lost only while the recovery must still
// put the data back (Current on the rejected version, or back on the previous one with the seal
// standing), never once the removal of the parked tree has begun.
TEST_F(RecoveryKillPoints, AUserEditAfterAKilledRecoveryIsLostOnlyBeforeTheSealIsCleared) {
  testkit::LostEditPlan plan;
  plan.prepare = saved_installation({}, "saved");
  plan.routine = [&] { engine::recover_pending_activation(context()); };
  plan.next_step = [&] { next_start(); };
  plan.root = root();
  plan.data = data();
  plan.candidate = "0.7.4";
  const testkit::LostEdits lost = testkit::count_lost_edits(plan);
  std::cout << "recovery: " << lost.summary() << "\n";
  EXPECT_EQ(lost.in_parked_removal, 0u);
  EXPECT_EQ(lost.before_candidate_in_root, 0u);
  EXPECT_GT(lost.points, 20u);
}

}  // namespace
}  // namespace torvel::testing
