// The commit ended at every mutating call, then the next start of the setup program (recovery and
// the removal of abandoned folders under the component lock; after a first install also a fresh
// commit): the installation is then exactly the old one or exactly the new one, and the product
// starts from `Current`. The same for the rollback of a failed health check.
#include <gtest/gtest.h>

#include <iostream>

#include "common/tempfile.h"
#include "engine/component_lock.h"
#include "engine/journal.h"
#include "engine/leftovers.h"
#include "platform/process.h"
#include "tests/activation/commit_fixture.h"
#include "tests/support/killpoints.h"
#include "tests/support/lost_edits.h"

namespace torvel::testing {
namespace {

using engine::PreviousVersion;

// Every point rebuilds the installation and runs two children; on a memory file system, where a
// flush costs nothing, when the machine has one (a kill ends the process, never the machine).
class CommitKillPoints : public CommitTest {
 protected:
  CommitKillPoints() {
    scratch_.emplace(testkit::memory_file_system().value_or(platform.base()), "torvel-commit-");
    const fs::path user = scratch_->path() / "user";
    context.base = user;
    context.local = user / "QEL Torvel";
    context.updates = context.local / "Updates";
    context.default_root = user / "Programs" / "QEL Torvel";
    context.root = context.default_root;
    program_ = scratch_->path() / "fake_product";
    fs::copy_file(testkit::test_program("fake_product"), program_);
  }

  enum class Start { FirstInstall, Update, Repair };

  // Builds the starting state once and saves it; prepare() puts it back for every point (the
  // product files as hard links of one copy, everything else copied).
  void build(Start start) {
    fs::create_directories(context.updates);
    fs::create_directories(context.root);
    if (start == Start::Update) install_old("0.7.3", program_);
    if (start == Start::Repair) {
      install_old("0.7.4", program_);
      put(version("0.7.4") / "build.txt", "old");
    }
    if (start != Start::FirstInstall) {
      previous_ = PreviousVersion{start == Start::Update ? "0.7.3" : "0.7.4", make_backup()};
    } else {
      fs::remove_all(context.root);
    }
    stage_ = stage_release(context.updates, program_);
    fake.role("health", new_version_health());
    saved_ = scratch_->path() / "saved";
    copy_tree(context.base, saved_ / "user");
    if (fs::exists(registry_store())) fs::copy_file(registry_store(), saved_ / "registry.json");
  }

  void prepare() const {
    fs::remove_all(context.base);
    copy_tree(saved_ / "user", context.base);
    fs::remove(registry_store());
    if (fs::exists(saved_ / "registry.json")) fs::copy_file(saved_ / "registry.json", registry_store());
  }

  // What the next start of the setup program does before anything else.
  void next_start() const {
    platform::File lock = engine::acquire_component_lock(context.local);
    engine::recover_pending_activation(context);
    engine::remove_abandoned_commit_folders(context.root);
    engine::remove_abandoned_run_leftovers(context.root, context.default_root, context.local);
  }

  void commit() const {
    engine::commit_staged_payload(context, stage_, previous_, std::nullopt, std::nullopt);
  }

  testkit::KillPointPlan plan() {
    testkit::KillPointPlan plan;
    plan.prepare = [this] { prepare(); };
    plan.routine = [this] { commit(); };
    plan.next_step = [this] { next_start(); };
    plan.scope.trees = {{"root", context.root}, {"data", data()}, {"components", context.updates / "components"}};
    plan.check = [this](std::uint64_t point, const testkit::Snapshot&) { expect_product_starts(point); };
    // A restore of the user data makes the folders of the known data files, empty here.
    plan.tolerated = {"data/Profiles", "data/Sync",
                      // A killed restore's temporary copy: in the user's Data a name of that form
                      // may be the product's own, so it stays.
                      "data/.tmp??????", "data/Profiles/.tmp??????", "data/Sync/.tmp??????"};
    return plan;
  }

  // The product in `Current` starts and answers its health hook.
  void expect_product_starts(std::uint64_t point) const {
    platform::SpawnOptions command;
    command.program = context.root / "Current" / "QEL Torvel.exe";
    command.args = {"--qel-install-health"};
    command.env_changes["QEL_UPDATE_READINESS_PATH"] = (scratch_->path() / "ready.txt").string();
    auto result = platform::run_captured(std::move(command), std::chrono::seconds(20));
    EXPECT_TRUE(result.status.success()) << "point " << point << ": " << result.status.render();
  }

  void report(const char* what, const testkit::KillPointResult& result) const {
    std::cout << what << ": kill points tried " << result.points << ", passed " << result.passed << " (of "
              << result.mutations << " mutating calls)\n";
    EXPECT_EQ(result.points, result.mutations);
    EXPECT_EQ(result.passed, result.points);
    EXPECT_GT(result.points, 20u);
  }

  fs::path registry_store() const { return platform.root() / "registry" / "current-user.json"; }

  static void copy_tree(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    for (const auto& entry : fs::directory_iterator(from)) {
      const fs::path target = to / entry.path().filename();
      if (entry.is_symlink())
        fs::copy_symlink(entry.path(), target);
      else if (entry.is_directory())
        copy_tree(entry.path(), target);
      else if (entry.file_size() > 65536)
        fs::create_hard_link(entry.path(), target);  // the product files, never written in place
      else
        fs::copy_file(entry.path(), target);
    }
  }

  std::optional<PreviousVersion> previous_;
  fs::path stage_;
  fs::path saved_;
  fs::path program_;

 private:
  std::optional<TempDir> scratch_;
};

TEST_F(CommitKillPoints, UpdateWithDataBackupEndsOldOrNew) {
  build(Start::Update);
  testkit::KillPointPlan plan = this->plan();
  // The old installation as the next start leaves it when the commit never ran.
  plan.alternative = [this] { testkit::run_in_child([this] { next_start(); }); };
  plan.tolerated.insert(plan.tolerated.end(), {
      // A recovery puts the snapshot back as receipt.json; the receipt moved aside stays.
      "components/full-0.7.4-receipt.json",
      // Killed after the journal was cleared, before or while the old version was pruned: the
      // new version is active and complete, the old folder goes with the next commit.
      "root/0.7.3/",
  });
  report("update over 0.7.3", testkit::check_every_kill_point(plan));
}

TEST_F(CommitKillPoints, RepairEndsOldOrNew) {
  build(Start::Repair);
  testkit::KillPointPlan plan = this->plan();
  plan.alternative = [this] { testkit::run_in_child([this] { next_start(); }); };
  plan.tolerated.push_back("components/full-0.7.4-receipt.json");
  report("repair of 0.7.4", testkit::check_every_kill_point(plan));
}

TEST_F(CommitKillPoints, FirstInstallEndsNewAfterTheNextRun) {
  build(Start::FirstInstall);
  testkit::KillPointPlan plan = this->plan();
  // The next interactive run stages the release again and commits it.
  plan.next_step = [this] {
    next_start();
    fs::remove_all(stage_);
    stage_release(context.updates, program_);
    commit();
  };
  report("first install", testkit::check_every_kill_point(plan));
}

TEST_F(CommitKillPoints, RollbackOfAFailedHealthCheckEndsOld) {
  build(Start::Update);
  fake.role("health", new_version_health({{"exit_code", 3}}));
  testkit::KillPointPlan plan = this->plan();
  plan.routine = [this] {
    try {
      commit();
    } catch (const Error& e) {
      if (e.render() != "startup not confirmed: exit code: 3") throw;
    }
  };
  plan.tolerated.push_back("components/full-0.7.4-receipt.json");
  // Killed or not, the rollback ends where the old installation was.
  plan.reference = [this] { testkit::run_in_child([this] { next_start(); }); };
  // The health hook fails by design here: the old version is asked once the product behaves.
  plan.check = [this](std::uint64_t point, const testkit::Snapshot&) {
    fake.roles(json::Value::object());
    expect_product_starts(point);
    fake.role("health", new_version_health({{"exit_code", 3}}));
  };
  report("rollback of a failed health check", testkit::check_every_kill_point(plan));
}

// Killed at every point of an update, then the user works under the version `Current` names
// and changes their data, then the next start: the edit is lost only where the next start's
// recovery must undo what the new version may have done, never inside the removal of the parked
// tree and never before the new version's folder reached the programs root.
TEST_F(CommitKillPoints, AUserEditAfterAKillIsKeptWhereverTheNewVersionCannotHaveRun) {
  build(Start::Update);
  for (bool healthy : {false, true}) {
    SCOPED_TRACE(healthy ? "new version starts" : "health check fails");
    fake.role("health", healthy ? new_version_health() : new_version_health({{"exit_code", 3}}));
    testkit::LostEditPlan plan;
    plan.prepare = [this] { prepare(); };
    plan.routine = [this, healthy] {
      try {
        commit();
      } catch (const Error& e) {
        if (healthy || e.render() != "startup not confirmed: exit code: 3") throw;
      }
    };
    plan.next_step = [this] { next_start(); };
    plan.root = context.root;
    plan.data = data();
    plan.candidate = "0.7.4";
    const testkit::LostEdits lost = testkit::count_lost_edits(plan);
    std::cout << (healthy ? "update" : "update whose health check fails") << ": " << lost.summary() << "\n";
    EXPECT_EQ(lost.in_parked_removal, 0u);
    EXPECT_EQ(lost.before_candidate_in_root, 0u);
    EXPECT_GT(lost.points, 20u);
  }
}

}  // namespace
}  // namespace torvel::testing
