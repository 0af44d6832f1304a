// Which folders of the temporary folder a later run takes for a killed preparation's: only those
// named as run folders that carry their own run id (lock file, engine folder, or a stage folder
// that outlived the run), and never one whose lock a live run holds.
#include "bootstrap/run_folders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "engine/leftovers.h"
#include "platform/mutation.h"
#include "tests/support/file_bytes.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/release_server.h"

namespace torvel::bootstrap {
namespace {

namespace fs = std::filesystem;

class RunFolders : public testkit::PlatformTest {
 protected:
  fs::path temp = platform.folder("temp");
};

TEST_F(RunFolders, OnlyAKilledRunsOwnFoldersAreTaken) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder)> make;
    bool taken;
  };
  const fs::path elsewhere = platform.folder("elsewhere");
  std::vector<std::string> stage_ids = {preparation_run_id(temp / ".tmpStage1")};
  std::optional<platform::File> live;
  const Case cases[] = {
      {".tmpKilled", [](const fs::path& f) { hold_run_folder(f); }, true},
      {".tmpLive01", [&](const fs::path& f) { live.emplace(hold_run_folder(f)); }, false},
      {".tmpEngine",
       [](const fs::path& f) {
         testkit::write_all(f / ("torvel-engine-" + preparation_run_id(f)) / "0.bin", "output");
       },
       true},
      // Another run id: not this folder's.
      {".tmpOther1",
       [&](const fs::path& f) { testkit::write_all(f / ("torvel-engine-" + preparation_run_id(elsewhere)) / "x", "x"); },
       false},
      {".tmpStage1", [](const fs::path&) {}, true},
      {".tmpEmpty1", [](const fs::path&) {}, false},
      {".tmpForeign", [](const fs::path& f) { hold_run_folder(f); }, false},  // seven characters
      {"run-folder", [](const fs::path& f) { hold_run_folder(f); }, false},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    fs::create_directories(temp / c.name);
    c.make(temp / c.name);
    if (c.taken) expected.push_back(c.name);
  }
  testkit::write_all(temp / ".tmpAFile1", "a file, not a folder");
  fs::create_directory_symlink(temp / ".tmpKilled", temp / ".tmpLink01");

  std::vector<std::string> taken;
  for (const fs::path& folder : abandoned_run_folders(temp, stage_ids)) taken.push_back(folder.filename().string());
  std::sort(taken.begin(), taken.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(taken, expected);

  // Once the live run lets go, its folder is a killed run's like any other.
  live.reset();
  taken.clear();
  for (const fs::path& folder : abandoned_run_folders(temp, {})) taken.push_back(folder.filename().string());
  EXPECT_TRUE(std::find(taken.begin(), taken.end(), ".tmpLive01") != taken.end());
  EXPECT_EQ(abandoned_run_folders(temp / "missing", {}), std::vector<fs::path>{});
}

// The sweep of a holder of the component lock, while a run of another session (or a
// --prepare-blocks run, which takes no component lock) ends: having let go of its lock, that run
// removes its folder itself, under the sweep's hands. A folder gone meanwhile is no failure (the
// uninstall would answer it with a failed removal).
fs::path g_vanishing;

bool owner_removes_first(platform::Mutation what) {
  if (what == platform::Mutation::Remove && !g_vanishing.empty()) {
    std::error_code ec;
    fs::remove_all(std::exchange(g_vanishing, {}), ec);
  }
  return false;
}

TEST_F(RunFolders, AFolderItsRunRemovesDuringTheSweepIsNoFailure) {
  testkit::ScopedEnv session_temp{"TMPDIR", temp.string()};
  const fs::path run = temp / ".tmpEnding";
  fs::create_directories(run);
  hold_run_folder(run);  // let go at once, as just before the folder goes
  testkit::write_all(run / ("torvel-engine-" + preparation_run_id(run)) / "0.bin", "output");
  const fs::path local = platform.folder("local");
  g_vanishing = run;
  const platform::MutationObserver previous = platform::set_mutation_observer(owner_removes_first);
  EXPECT_NO_THROW(engine::remove_abandoned_run_leftovers(platform.folder("root"), platform.folder("root"), local));
  platform::set_mutation_observer(previous);
  EXPECT_TRUE(g_vanishing.empty());
  EXPECT_FALSE(fs::exists(run));
}

}  // namespace
}  // namespace torvel::bootstrap
