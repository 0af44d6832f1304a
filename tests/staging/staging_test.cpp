// Release payload staging in this process (the seed payload is the demo release with the fake
// product as every program) and background block preparation through the built program.
#include "engine/staging.h"

#include <gtest/gtest.h>

#include "bootstrap/preparation.h"
#include "common/encoding.h"
#include "common/error.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "tests/support/error_text.h"
#include "tests/support/fake_product_log.h"
#include "tests/support/file_bytes.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/release_builder.h"
#include "tests/support/release_server.h"

namespace torvel::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::error_of;
using testkit::write_all;

// Stage folders ("stage-<run id>") in a folder.
std::vector<fs::path> stages_in(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  // A folder that does not exist counts as one without stages.
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (entry.path().filename().string().starts_with("stage-")) out.push_back(entry.path());
  return out;
}

// The packs of the seed payload: the demo release with the fake product as every program.
void write_offline_packs(const fs::path& folder) {
  testkit::BuildOptions options;
  options.pack_folder = folder;
  options.keep_archives = false;
  testkit::build_release(testkit::demo_release_spec("0.7.4", testkit::test_program("fake_product")), options);
}

// Calls the staging code in the test process, with a profile of its own and the 0.7.4 packs in a
// separate setup folder. The environment variable leads the code to that folder. The declaration
// order matters: setup_folder has to exist before smoke, whose initialiser uses it.
class Staging : public testkit::PlatformTest {
 protected:
  Staging() {
    context.base = platform.folder("profile");
    context.local = context.base / "QEL Torvel";
    context.default_root = context.base / "Programs" / "QEL Torvel";
    context.root = context.default_root;
    context.updates = context.local / "Updates";
    // The smoke setup path below is honoured only while this is false.
    context.default_profile = false;
    fs::create_directories(context.updates);
    write_offline_packs(setup_folder / "QEL-Torvel-0.7.4-Payload");
  }

  // A version folder with the launcher in it is enough to count as an installed version; the
  // content of the file does not matter here.
  void install_version(const std::string& version) {
    write_all(context.root / version / "QEL Torvel.exe", "installed");
  }

  installation::InstallContext context;
  fs::path setup_folder = platform.folder("setup");
  // The fixture never creates this file. Only its parent folder matters, because the payload
  // folder is looked up beside it.
  testkit::ScopedEnv smoke{"QEL_UPDATE_SMOKE_SETUP_PATH", (setup_folder / "Torvel Setup.exe").string()};
  testkit::FakeProductLog fake{platform.folder("fake")};
  CancelTest never = [] { return false; };
};

TEST_F(Staging, StagesTheSeedReleaseAndChecksIt) {
  std::optional<StagedPayload> staged = stage_release_payload(context, false, never);
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->path().parent_path(), context.updates);
  EXPECT_EQ(testkit::read_all(staged->path() / "VERSION.txt"), "0.7.4\r\n");
  for (std::string_view required : REQUIRED_RELEASE_FILES)
    EXPECT_TRUE(fs::is_regular_file(staged->path() / fs::path(required))) << required;
  EXPECT_TRUE(fs::is_directory(context.updates / "blocks"));
  // The path is copied because reset() destroys the StagedPayload, and with it the stage folder on
  // disk.
  fs::path folder = staged->path();
  staged.reset();
  EXPECT_FALSE(fs::exists(folder));
}

// Versions are compared number by number. 0.7.10 is newer than 0.7.4 because 10 is greater than 4,
// though as text it would sort first.
TEST_F(Staging, InstalledVersionsNewerThanTheSetupAreRefused) {
  struct Case {
    const char* installed;
    const char* error;
  } cases[] = {{"0.7.10", "downgrade"}, {"0.8.0", "downgrade"}, {"1.0.0", "downgrade"}, {"0.7.5", "downgrade"}};
  for (const Case& c : cases) {
    // Clears the root so that one version at a time is installed.
    fs::remove_all(context.root);
    install_version(c.installed);
    EXPECT_EQ(error_of([&] { stage_release_payload(context, false, never); }), c.error) << c.installed;
    // The block cache is not created yet, so the refusal comes before the first change in the
    // updates folder.
    EXPECT_FALSE(fs::exists(context.updates / "blocks")) << "nothing changes before the version check";
  }
}

TEST_F(Staging, AnEqualOrOlderInstalledVersionIsABlockSource) {
  // 0.6.99 is older than 0.7.4: the second number decides, and the 99 no longer counts.
  for (const char* installed : {"0.7.4", "0.6.99"}) {
    fs::remove_all(context.root);
    install_version(installed);
    std::optional<StagedPayload> staged = stage_release_payload(context, false, never);
    ASSERT_TRUE(staged) << installed;
    EXPECT_TRUE(fs::is_regular_file(staged->path() / "desktop/QEL Torvel.exe"));
  }
}

TEST_F(Staging, TheBlockCacheMustBeAFolderOfItsOwn) {
  write_all(context.updates / "blocks", "not a folder");
  EXPECT_EQ(error_of([&] { stage_release_payload(context, false, never); }), "invalid block cache");
  // The file has to go first, since the junction takes the same name.
  fs::remove(context.updates / "blocks");
  fs::path elsewhere = platform.folder("elsewhere");
  // The junction leads to a real, empty folder, so the refusal is due to the link itself and not
  // to what it points to.
  platform::create_junction(context.updates / "blocks", elsewhere);
  EXPECT_EQ(error_of([&] { stage_release_payload(context, false, never); }), "unexpected link");
}

TEST_F(Staging, TheSmokeSetupPathCountsInATestProfileOnly) {
  EXPECT_EQ(offline_payload_folder(context), setup_folder / "QEL-Torvel-0.7.4-Payload");
  // With the default profile the variable is ignored, although it is still set, and the folder
  // beside the running program is used.
  context.default_profile = true;
  EXPECT_EQ(offline_payload_folder(context), platform::current_executable().parent_path() / "QEL-Torvel-0.7.4-Payload");
  // Set back to false, or the variable changed on the next line would not be looked at.
  context.default_profile = false;
  testkit::ScopedEnv empty{"QEL_UPDATE_SMOKE_SETUP_PATH", ""};
  EXPECT_EQ(error_of([&] { stage_release_payload(context, false, never); }), "installer path");
}

TEST_F(Staging, TheStagedReleaseIsCheckedAndRemovedWhenWrong) {
  // Spoils the stage through a hook and names the expected error; a null error means that staging
  // must succeed. The first case fails for the byte order mark in front of the version, not for
  // its line ending: the seed's own VERSION.txt ends with CR LF and passes. Spaces and a line feed
  // around the number are trimmed, while a fourth number is refused.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> spoil;
    const char* error;
  } cases[] = {
      {"version with CR LF", [](const fs::path& s) { write_all(s / "VERSION.txt", "\xEF\xBB\xBF" "0.7.4\r\n"); },
       "payload version"},
      {"fourth number", [](const fs::path& s) { write_all(s / "VERSION.txt", "0.7.4.1"); }, "payload version"},
      {"trimmed version", [](const fs::path& s) { write_all(s / "VERSION.txt", " 0.7.4 \n"); }, nullptr},
      {"no uninstaller", [](const fs::path& s) { fs::remove(s / "desktop/resources/QEL.Torvel.Uninstall.exe"); },
       "incomplete release"},
      {"folder for the launcher",
       [](const fs::path& s) {
         // The file is removed first because a folder cannot be created under a name in use. The
         // path then exists but is no regular file, which must not be enough.
         fs::remove(s / "desktop/resources/QEL.Torvel.Launcher.exe");
         fs::create_directory(s / "desktop/resources/QEL.Torvel.Launcher.exe");
       },
       "incomplete release"},
  };
  for (const Case& c : cases) {
    // The hook lives for one pass of the loop, so a case never runs the spoiling step of another.
    bootstrap::ScopedBeforeStagedCopies hook(c.spoil);
    std::string error = error_of([&] { stage_release_payload(context, false, never); });
    EXPECT_EQ(error, c.error ? c.error : "<no error>") << c.what;
    // This holds for the successful case too: the returned payload is a temporary, and its
    // destruction removes the stage.
    EXPECT_TRUE(stages_in(context.updates).empty()) << c.what;
  }
}

TEST_F(Staging, PrepareOnlyFillsTheCacheAndPrunesStalePacks) {
  // A pack folder that the 0.7.4 release does not use, with one block in it.
  fs::path stale = context.updates / "blocks" / std::string(64, 'd');
  write_all(stale / std::string(64, 'e'), "a block of another release");
  // When only preparing, success is an empty optional: the cache is filled and no stage is handed
  // over.
  EXPECT_FALSE(stage_release_payload(context, true, never));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(stages_in(context.updates).empty());
}

TEST_F(Staging, PrepareOnlyStopsWhenCancelled) {
  // Reports a cancellation from the first question on, so the run must end with the error and not
  // with an empty result.
  CancelTest cancelled = [] { return true; };
  EXPECT_EQ(error_of([&] { stage_release_payload(context, true, cancelled); }), "preparation cancelled");
}

}  // namespace
}  // namespace torvel::engine
