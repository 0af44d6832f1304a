// The demo a new user runs (./run demo), as it runs in CI: the built demo on a private X server
// in a fresh folder; every step it is given must end as its line says, and a step that cannot
// end so makes the demo fail.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/support/platform_fixture.h"

namespace torvel {
namespace {

using testkit::PlatformTest;

struct DemoRun {
  platform::ExitStatus status;
  std::string out;
};

class DemoTest : public PlatformTest {
 protected:
  DemoRun run_demo(const std::string& steps) const {
    platform::SpawnOptions demo;
    demo.program = TORVEL_DEMO_EXE;
    demo.args = {"--steps", steps, "--private-display", "--no-pauses", "--out", platform.folder("demo").string()};
    auto done = platform::run_captured(demo, std::chrono::seconds(280));
    return {done.status, done.out + done.err};
  }
};

// The steps whose pieces are in the program.
const char* const kWorkingSteps[][2] = {
    {"0", "release"}, {"1", "install"}, {"2", "tour"},      {"3", "update"},
    {"4", "repair"},  {"4", "rollback"}, {"5", "uninstall"},
};

TEST_F(DemoTest, EveryStepEndsAsItSays) {
  std::string steps;
  for (const auto& step : kWorkingSteps) steps += (steps.empty() ? "" : ",") + std::string(step[1]);
  DemoRun run = run_demo(steps);
  EXPECT_TRUE(run.status.success()) << run.out;
  for (const auto& [number, name] : kWorkingSteps)
    EXPECT_NE(run.out.find(std::string("[ok]     ") + number + ". " + name + ": "), std::string::npos)
        << name << ":\n" << run.out;
  EXPECT_EQ(run.out.find("[FAILED]"), std::string::npos) << run.out;
}

TEST_F(DemoTest, AStepThatCannotEndAsItSaysFailsTheDemo) {
  // The tour of an installation that no install step made.
  DemoRun run = run_demo("tour");
  EXPECT_EQ(run.status.render(), "exit code: 1") << run.out;
  EXPECT_NE(run.out.find("[FAILED] 2. tour: needs the install step\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("1 step did not end as it says\n"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace torvel
