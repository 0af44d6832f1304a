// The uninstall ended at every mutating call, or with that one call failing, then run again: the
// setup program still finds its installation root in between, and nothing of the installation
// may be left afterwards, in the default and in a relocated layout, whatever the point.
#include <string>

#include "installation/roots.h"
#include "tests/support/killpoints.h"
#include "tests/uninstall/profile.h"

namespace torvel::testing {
namespace {

class UninstallKillPoints : public UninstallProfile {
 protected:
  void check_every_point(testkit::Interruption how) {
    testkit::KillPointPlan plan;
    plan.interruption = how;
    plan.prepare = [&] {
      for (const fs::path& tree : {L, R, drive}) {
        fs::remove_all(tree);
        fs::create_directories(tree);
      }
      fs::remove(platform.root() / "registry" / "current-user.json");
      build_profile(false);
    };
    plan.routine = [] { engine::uninstall_product(); };
    // Every start of the setup program resolves the root first; it must never be stuck on a
    // half-removed relocation.
    plan.after_interruption = [this](std::uint64_t point) {
      try {
        installation::resolve_install_root(DR);
      } catch (const Error& e) {
        ADD_FAILURE() << "point " << point << ": the setup program cannot start: " << e.render();
      }
    };
    plan.next_step = [this] {
      if (!engine::uninstall_product()) fail("the next run failed: " + get(record()));
    };
    plan.scope.trees = {{"local", L}, {"roaming", R}, {"drive", drive}};
    // A failed run leaves its record, which the successful rerun does not take away.
    if (how == testkit::Interruption::Failure) plan.tolerated = {"local/QEL Torvel/Logs/uninstall-error.txt"};
    plan.check = [](std::uint64_t point, const testkit::Snapshot& state) {
      for (const auto& [path, what] : state.entries) {
        EXPECT_FALSE(path.starts_with("local/Programs/QEL Torvel")) << "point " << point << ": " << path;
        EXPECT_FALSE(path.starts_with("drive/Programs/QEL Torvel")) << "point " << point << ": " << path;
      }
    };
    auto result = testkit::check_every_kill_point(plan);
    std::cout << (how == testkit::Interruption::Kill ? "kill" : "failure") << " points tried: " << result.points
              << " of " << result.mutations << " mutating calls, passed " << result.passed << "\n";
    EXPECT_EQ(result.points, result.mutations);
    EXPECT_EQ(result.passed, result.points);
    EXPECT_GT(result.points, 20u);
    // The reference itself is the complete uninstall.
    plan.prepare();
    ASSERT_TRUE(engine::uninstall_product()) << get(record());
    expect_removed();
  }
};

TEST_F(UninstallKillPoints, DefaultRoot) { check_every_point(testkit::Interruption::Kill); }

TEST_F(UninstallKillPoints, RelocatedRoot) {
  layout = Layout::Relocated;
  check_every_point(testkit::Interruption::Kill);
}

// Among them the deletion of the uninstall key and the removal of the relocated root.
TEST_F(UninstallKillPoints, DefaultRootWithAFailedCall) { check_every_point(testkit::Interruption::Failure); }

TEST_F(UninstallKillPoints, RelocatedRootWithAFailedCall) {
  layout = Layout::Relocated;
  check_every_point(testkit::Interruption::Failure);
}

}  // namespace
}  // namespace torvel::testing
