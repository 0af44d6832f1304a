// Automatic updates killed one after another in one session, then one that finishes: what the
// killed runs left (stage folders, the preparation's run folders in the temporary folder, the
// atomic writer's temporary files) is gone once a run holds the component lock, and the uninstall
// afterwards removes the programs root.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/tempfile.h"
#include "engine/uninstall.h"
#include "engine/update.h"
#include "engine/versions.h"
#include "installation/args.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "tests/support/automatic_handoff.h"
#include "tests/support/fake_powershell.h"
#include "tests/support/file_bytes.h"
#include "tests/support/killpoints.h"
#include "tests/support/release_server.h"
#include "tests/support/update_fixture.h"

namespace torvel::engine {
namespace {

namespace fs = std::filesystem;

class UpdateKillPoints : public testkit::UpdateTest {
 protected:
  UpdateKillPoints() {
    platform.install_fake_powershell();
    // The handoff of a parent that has ended, naming this program (the run checks its own file).
    std::vector<std::string> args{"setup"};
    for (std::string& a : testkit::automatic_handoff(platform::current_executable())) args.push_back(std::move(a));
    installation::set_process_arguments(std::move(args));
  }
  ~UpdateKillPoints() override { installation::set_process_arguments({}); }

  static void update(const InstallContext& context) { run_automatic_update(context, std::nullopt); }

  // Every name under `folder` that the atomic writer gives its temporary files.
  static std::vector<std::string> writer_temp_files(const fs::path& folder) {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      if (is_temp_name(it->path().filename().string(), ".tmp")) found.push_back(it->path().string());
    return found;
  }

  static std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    return names;
  }

  // The folders in the temporary folder that hold anything.
  std::size_t run_folders_with_content() const {
    std::size_t count = 0;
    for (const std::string& name : names_in(temp)) count += names_in(temp / name).empty() ? 0 : 1;
    return count;
  }

  fs::path temp = platform.folder("session-temp");
  testkit::ScopedEnv session_temp{"TMPDIR", temp.string()};
};

TEST_F(UpdateKillPoints, KilledUpdatesInARowLeaveNothingOnceOneFinishes) {
  install_version("0.7.3");
  // Kills in the preparation (run folder in the temporary folder), in the staging, in the copies
  // of the uninstaller and the launcher and in the commit; each run starts from what the ones
  // before left, so some kills also cut into the removal of that.
  struct Left {
    std::size_t run_folders, stages, temp_files;
  };
  std::vector<Left> after_kills;
  for (std::uint64_t point : {3u, 8u, 14u, 20u, 40u, 300u, 2000u}) {
    SCOPED_TRACE("killed at " + std::to_string(point));
    EXPECT_TRUE(testkit::run_in_child([&] { update(context); }, point).killed);
    after_kills.push_back({run_folders_with_content(), stage_folders().size(), writer_temp_files(context.root).size()});
  }
  const testkit::ChildRun finished = testkit::run_in_child([&] { update(context); });
  ASSERT_FALSE(finished.error) << *finished.error;
  EXPECT_EQ(platform::canonical_path(context.root / "Current"), platform::canonical_path(context.root / "0.7.4"));

  // Each kind of leftover was there after some kill, and never more than a killed run makes and
  // the one it was removing: nothing piles up.
  Left most{0, 0, 0};
  for (const Left& left : after_kills) {
    EXPECT_LE(left.run_folders, 2u);
    EXPECT_LE(left.stages, 2u);
    EXPECT_LE(left.temp_files, 2u);
    most = {std::max(most.run_folders, left.run_folders), std::max(most.stages, left.stages),
            std::max(most.temp_files, left.temp_files)};
  }
  EXPECT_GT(most.run_folders, 0u);
  EXPECT_GT(most.stages, 0u);
  EXPECT_GT(most.temp_files, 0u);

  EXPECT_TRUE(stage_folders().empty());
  EXPECT_EQ(run_folders_with_content(), 0u);
  // Killed between making its run folder and taking the lock in it, a run leaves an empty folder
  // with nothing to tell it from another program's; the kill at 3 is there.
  EXPECT_EQ(names_in(temp).size(), 1u);
  // The user's Data keeps whatever it holds; everything else the program owns is clean.
  std::vector<std::string> left = writer_temp_files(context.base);
  std::erase_if(left, [&](const std::string& p) { return p.starts_with((context.local / "Data").string()); });
  EXPECT_EQ(left, std::vector<std::string>{});

  platform::set_known_folder(platform::KnownFolder::LocalAppData, context.base);
  testkit::PowerShellAnswer reader;
  reader.expect_script = LINK_TARGETS_SCRIPT;
  reader.link_targets = true;
  testkit::write_powershell_scenario({reader});
  ASSERT_TRUE(uninstall_product()) << testkit::read_all(context.local / "Logs" / UNINSTALL_ERROR_FILE);
  EXPECT_FALSE(fs::exists(context.default_root));
}

}  // namespace
}  // namespace torvel::engine
