// The uninstall ended at every mutating call, then run again: nothing of the installation may be
// left, in the default and in a relocated layout, whatever the point.
#include <string>

#include "tests/support/killpoints.h"
#include "tests/uninstall/profile.h"

namespace torvel::testing {
namespace {

class UninstallKillPoints : public UninstallProfile {
 protected:
  void check_every_point() {
    testkit::KillPointPlan plan;
    plan.prepare = [&] {
      for (const fs::path& tree : {L, R, drive}) {
        fs::remove_all(tree);
        fs::create_directories(tree);
      }
      fs::remove(platform.root() / "registry" / "current-user.json");
      build_profile(false);
    };
    plan.routine = [] { engine::uninstall_product(); };
    plan.next_step = [this] {
      if (!engine::uninstall_product()) fail("the next run failed: " + get(record()));
    };
    plan.scope.trees = {{"local", L}, {"roaming", R}, {"drive", drive}};
    plan.check = [](std::uint64_t point, const testkit::Snapshot& state) {
      for (const auto& [path, what] : state.entries) {
        EXPECT_FALSE(path.starts_with("local/Programs/QEL Torvel")) << "point " << point << ": " << path;
        EXPECT_FALSE(path.starts_with("drive/Programs/QEL Torvel")) << "point " << point << ": " << path;
      }
    };
    auto result = testkit::check_every_kill_point(plan);
    std::cout << "kill points tried: " << result.points << " of " << result.mutations << " mutating calls\n";
    EXPECT_EQ(result.points, result.mutations);
    EXPECT_GT(result.points, 20u);
    // The reference itself is the complete uninstall.
    plan.prepare();
    ASSERT_TRUE(engine::uninstall_product()) << get(record());
    expect_removed();
  }
};

TEST_F(UninstallKillPoints, DefaultRoot) { check_every_point(); }

TEST_F(UninstallKillPoints, RelocatedRoot) {
  layout = Layout::Relocated;
  check_every_point();
}

}  // namespace
}  // namespace torvel::testing
