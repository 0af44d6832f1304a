// The pieces of the commit: the verified tree copy (for a stage on another drive), the `Current`
// and install-location comparisons, and the error chain of a failed rollback.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/error.h"
#include "engine/commit.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "tests/support/error_text.h"
#include "tests/support/file_bytes.h"
#include "tests/support/platform_fixture.h"

namespace torvel::engine {
namespace {

using testkit::error_of;
using testkit::read_all;
using testkit::write_all;

// Adds nothing to the platform fixture; it only gives these tests a suite name of their own.
class CommitParts : public testkit::PlatformTest {};

// Covers what a copy must carry over (nested, large and empty files, a folder with nothing in it)
// and the two things that stop it: a subfolder already present in the destination, and a link in
// the source.
TEST_F(CommitParts, TreeCopyCopiesEveryFileAndRefusesLinksAndExistingFolders) {
  fs::path source = platform.folder("source");
  fs::path destination = platform.folder("destination");
  write_all(source / "QEL Torvel.exe", "program");
  write_all(source / "resources" / "app.bin", std::string(300000, 'a'));
  write_all(source / "resources" / "empty", "");
  fs::create_directories(source / "resources" / "locales");
  // An existing file is overwritten, while an existing subfolder is an error. The first copy
  // passes because the destination does not have `resources` yet.
  write_all(destination / "QEL Torvel.exe", "older");  // replaced
  copy_tree_verified(source, destination);
  EXPECT_EQ(read_all(destination / "QEL Torvel.exe"), "program");
  EXPECT_EQ(read_all(destination / "resources" / "app.bin"), std::string(300000, 'a'));
  EXPECT_TRUE(fs::is_regular_file(destination / "resources" / "empty"));
  EXPECT_TRUE(fs::is_directory(destination / "resources" / "locales"));

  // The folders exist now: a second copy into the same destination is refused.
  EXPECT_NE(error_of([&] { copy_tree_verified(source, destination); }), "<no error>");

  fs::path linked = platform.folder("linked");
  write_all(linked / "a.txt", "a");
  // The junction leads to an ordinary, readable folder, so the refusal comes from the link itself
  // and not from a broken target.
  platform::create_junction(linked / "data", source);
  EXPECT_EQ(error_of([&] { copy_tree_verified(linked, platform.folder("out")); }), "unexpected link");
}

TEST_F(CommitParts, CurrentAndInstallLocationComparisons) {
  fs::path root = platform.folder("root");
  fs::create_directories(root / "0.7.4");
  fs::create_directories(root / "0.7.3");
  platform::create_junction(root / "Current", root / "0.7.4");
  // Resolving the junction gives the path of the 0.7.4 folder, which is what the comparisons below
  // start from.
  auto current = platform::canonical_path(root / "Current");
  EXPECT_TRUE(current_points_to(current, root / "0.7.4"));
  // The second argument is resolved as well: root/Current becomes root/0.7.4 and the two match.
  EXPECT_TRUE(current_points_to(current, root / "Current"));
  EXPECT_FALSE(current_points_to(current, root / "0.7.3"));
  EXPECT_FALSE(current_points_to(current, root / "0.7.9"));  // cannot be canonicalised
  // With no resolved `Current` there is nothing to match, even for a version folder that exists.
  EXPECT_FALSE(current_points_to(std::nullopt, root / "0.7.4"));

  EXPECT_TRUE(install_location_equals(root.string(), root));
  EXPECT_TRUE(install_location_equals(root.string() + "//", root));  // separators do not count
  EXPECT_FALSE(install_location_equals((root / "0.7.4").string(), root));
  EXPECT_FALSE(install_location_equals(std::nullopt, root));
  // A root on a drive is written, and so compared, as its Windows text.
  const fs::path on_d = platform.folder("d") / "Programs" / "QEL Torvel";
  // Maps drive D: to the test's `d` folder, so on_d reads as D:\Programs\QEL Torvel. The test
  // never creates that folder, so the comparison has to work on text alone.
  platform::set_drive({.letter = 'D', .root = platform.folder("d"), .type = platform::DriveType::Fixed, .file_system = "NTFS"});
  EXPECT_TRUE(install_location_equals(std::string("D:\\Programs\\QEL Torvel"), on_d));
  // Differs from the Windows text in the case of the drive letter, the slash direction, a doubled
  // separator and a trailing one, and still counts as equal.
  EXPECT_TRUE(install_location_equals(std::string("d:/Programs//QEL Torvel\\"), on_d));
  // The host's own path names the same place but is not the drive text, so it does not match.
  EXPECT_FALSE(install_location_equals(on_d.string(), on_d));
  EXPECT_FALSE(install_location_equals(std::string("D:\\Programs"), on_d));
}

TEST_F(CommitParts, AFailedRollbackCarriesTheWholeActivationChain) {
  Error activation("startup not confirmed: exit code: 3");
  activation.context("startup health check failed");
  // Without a rollback error there is nothing to wrap, and the result is empty.
  EXPECT_FALSE(wrap_activation_failure(std::nullopt, activation));
  Error rollback("access is denied");
  rollback.context("cannot restore version folder");
  // The rollback error is the inner end of the chain and the activation's messages go around it,
  // with "activation failed" outermost. Read from the left, the text therefore gives the cause of
  // the rollback first and the rollback's own failure last.
  auto wrapped = wrap_activation_failure(rollback, activation);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->render(),
            "activation failed: startup health check failed: startup not confirmed: exit code: 3: "
            "cannot restore version folder: access is denied");
}

}  // namespace
}  // namespace torvel::engine
