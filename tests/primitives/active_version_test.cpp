/*
 * Runs set_active_version and find_installed_version against folders and junctions in a temporary
 * folder. The first points the Current junction at a version folder and then writes that version's
 * name, ended by CRLF, to a text file. The second reads that text file and, when it names no
 * usable version, falls back to the highest version folder that holds the product executable.
 * Refusals are told apart by the message error_of returns, and many tests then look at the disk to
 * see what a failed call left behind.
 */
#include <gtest/gtest.h>

#include <functional>

#include "installation/probe.h"
#include "installation/roots.h"
#include "platform/fs.h"
#include "engine/versions.h"
#include "tests/primitives/fixture.h"

namespace torvel::engine {
namespace {

using torvel::testing::error_of;
using torvel::testing::get;
using torvel::testing::put;

class ActiveVersion : public torvel::testing::TempFolderTest {
 protected:
  // The base goes first because root_ is built from its dir().
  void SetUp() override {
    TempFolderTest::SetUp();
    root_ = dir() / "Programs" / "QEL Torvel";
    fs::create_directories(root_);
  }

  // A version folder that counts as installed.
  fs::path version(const std::string& name, bool with_product = true) {
    // With with_product false the folder exists but does not count as installed, which separates
    // "folder present" from "version present".
    fs::path folder = root_ / name;
    fs::create_directories(folder);
    if (with_product) put(folder / kProductExe, "product " + name);
    return folder;
  }
  // A version-named junction in the root to a folder elsewhere that holds a product executable.
  void link_version(const std::string& name) {
    // Links made by one test share this target. The product executable is there so that a refusal
    // is owed to the link and not to a missing product.
    fs::path elsewhere = dir() / "elsewhere";
    put(elsewhere / kProductExe, "foreign");
    platform::create_junction(root_ / name, elsewhere);
  }
  fs::path current() const { return root_ / kCurrentName; }
  fs::path active_file() const { return root_ / kActiveVersionFile; }
  // Follows the junction, unlike stat_no_follow, which judges the entry itself. Expected paths go
  // through canonical() too, so a different spelling of the same folder cannot fail a comparison.
  fs::path resolved_current() const { return platform::canonical_path(current()); }
  fs::path canonical(const fs::path& p) const { return platform::canonical_path(p); }

  fs::path root_;
};

TEST_F(ActiveVersion, PointsCurrentAtTheVersionFromEachStartingState) {
  version("0.7.3");
  version("0.7.4");
  struct Case {
    const char* what;
    std::function<void()> prepare;
  };
  const Case cases[] = {
      {"absent", [] {}},
      {"an empty folder", [&] { fs::create_directory(current()); }},
      {"a junction to another version", [&] { platform::create_junction(current(), root_ / "0.7.3"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    set_active_version(root_, "0.7.4");
    // Resolving alone would not show that an ordinary folder at this name had been replaced by a
    // junction.
    EXPECT_TRUE(platform::stat_no_follow(current()).reparse_point);
    EXPECT_EQ(resolved_current(), canonical(root_ / "0.7.4"));
    EXPECT_EQ(get(active_file()), "0.7.4\r\n");
    EXPECT_TRUE(fs::exists(root_ / "0.7.3" / kProductExe));  // the other version is not touched
    // The next case must start without Current and without the text file; a leftover "0.7.4\r\n"
    // would satisfy the text check even if nothing were written.
    platform::remove_junction(current());
    fs::remove(active_file());
  }
}

TEST_F(ActiveVersion, RefusesAFolderWithContent) {
  version("0.7.4");
  put(current() / "keep.txt", "user file");
  EXPECT_EQ(error_of([&] { set_active_version(root_, "0.7.4"); }), "occupied Current");
  EXPECT_EQ(get(current() / "keep.txt"), "user file");
  // The refusal comes before the text write, so the file cannot name a version that Current does
  // not lead to.
  EXPECT_FALSE(fs::exists(active_file()));
}

TEST_F(ActiveVersion, AlreadyAtTheTargetRewritesOnlyTheTextFile) {
  version("0.7.4");
  // A link text that resolves to the target without being its canonical form: a rewrite would
  // replace it with the canonical one.
  fs::path spelled = root_ / "." / "0.7.4";
  platform::create_junction(current(), spelled);
  put(active_file(), "stale");
  set_active_version(root_, "0.7.4");
  // fs::path compares element by element without normalizing, so the "." keeps this spelling
  // unequal to root_ / "0.7.4" and a rewritten link would show.
  EXPECT_EQ(platform::read_junction(current()), spelled);
  EXPECT_EQ(get(active_file()), "0.7.4\r\n");
}

TEST_F(ActiveVersion, RefusesACurrentThatLeadsElsewhere) {
  version("0.7.4");
  fs::path other_root = dir() / "Other";
  fs::create_directories(other_root / "0.1.0");
  fs::create_directories(root_ / "backup");
  struct Case {
    const char* what;
    fs::path target;
    const char* error;
  };
  // The first target has a version name under the wrong parent, the second the right parent but no
  // version name, and the third is the root, not a folder inside it.
  const Case cases[] = {
      {"into another root", other_root / "0.1.0", "redirected Current"},
      {"at a name that is no version", root_ / "backup", "redirected Current"},
      {"at the root itself", root_, "redirected Current"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // From the second case on, this replaces the link the case before left in place.
    platform::create_junction(current(), c.target);
    EXPECT_EQ(error_of([&] { set_active_version(root_, "0.7.4"); }), c.error);
    EXPECT_EQ(platform::read_junction(current()), c.target);
    EXPECT_FALSE(fs::exists(active_file()));
  }
}

TEST_F(ActiveVersion, DanglingCurrentFailsWithTheResolutionError) {
  version("0.7.4");
  platform::create_junction(current(), root_ / "0.7.2");  // removed meanwhile
  std::string error = error_of([&] { set_active_version(root_, "0.7.4"); });
  // The message of a failed resolution is not pinned down; it only has to be an error other than
  // the redirect refusal.
  EXPECT_NE(error, "<no error>");
  EXPECT_NE(error, "redirected Current");
  EXPECT_EQ(platform::read_junction(current()), root_ / "0.7.2");
  EXPECT_FALSE(fs::exists(active_file()));
}

TEST_F(ActiveVersion, MissingVersion) {
  version("0.7.4", /*with_product=*/false);
  fs::create_directories(root_ / "0.7.5" / kProductExe);  // a folder, not a file
  EXPECT_EQ(error_of([&] { set_active_version(root_, "0.7.4"); }), "missing version");
  EXPECT_EQ(error_of([&] { set_active_version(root_, "0.7.5"); }), "missing version");
  EXPECT_EQ(error_of([&] { set_active_version(root_, "0.7.6"); }), "missing version");
  // Joined to root_, both this name and the empty one below lead back to the root, a folder that
  // exists, yet they get the same answer as the absent 0.7.6.
  EXPECT_EQ(error_of([&] { set_active_version(root_, "../QEL Torvel"); }), "missing version");
  EXPECT_EQ(error_of([&] { set_active_version(root_, ""); }), "missing version");
  EXPECT_FALSE(platform::stat_no_follow(current()).exists);
}

TEST_F(ActiveVersion, RefusesAVersionFolderThatIsALink) {
  link_version("0.7.4");
  EXPECT_EQ(error_of([&] { set_active_version(root_, "0.7.4"); }), "unexpected link");
  EXPECT_FALSE(platform::stat_no_follow(current()).exists);
}

// The text file cannot be written when a folder with content sits at its name.
TEST_F(ActiveVersion, FailedTextWriteRemovesACreatedCurrentAndKeepsARewrittenOne) {
  version("0.7.3");
  version("0.7.4");
  put(active_file() / "blocker", "x");

  // No Current existed before this call, so the junction it made is taken away again when the text
  // write fails.
  EXPECT_NE(error_of([&] { set_active_version(root_, "0.7.4"); }), "<no error>");
  EXPECT_FALSE(platform::stat_no_follow(current()).exists);

  platform::create_junction(current(), root_ / "0.7.3");
  EXPECT_NE(error_of([&] { set_active_version(root_, "0.7.4"); }), "<no error>");
  // A Current that was already there is not rolled back: it started at 0.7.3 and stays at 0.7.4
  // although the call failed.
  EXPECT_EQ(resolved_current(), canonical(root_ / "0.7.4"));

  // Removes the junction itself, not the version folder behind it.
  fs::remove(current());
  fs::create_directory(current());
  EXPECT_NE(error_of([&] { set_active_version(root_, "0.7.4"); }), "<no error>");
  EXPECT_TRUE(platform::stat_no_follow(current()).exists);  // the folder found there stays

  fs::remove_all(active_file());
  platform::create_junction(active_file(), dir());
  // A link at the text file's name is refused instead of being written through.
  EXPECT_EQ(error_of([&] { set_active_version(root_, "0.7.4"); }), "unexpected link");
}

// Same root and helpers, under a suite name of its own for the find_installed_version tests.
class InstalledVersion : public ActiveVersion {};

TEST_F(InstalledVersion, NoneForAMissingOrEmptyRoot) {
  EXPECT_EQ(find_installed_version(dir() / "absent" / "root"), std::nullopt);
  EXPECT_EQ(find_installed_version(root_), std::nullopt);
  version("0.7.4", /*with_product=*/false);
  put(root_ / "1.2" / kProductExe, "not a version name");
  EXPECT_EQ(find_installed_version(root_), std::nullopt);
}

TEST_F(InstalledVersion, ActiveNameWithByteOrderMarksAndWhiteSpace) {
  version("0.7.4");
  version("0.9.0");
  // The literals are split after the byte order mark because a hex escape takes in every hex digit
  // that follows: "\xBF0" would be read as one escape. Version 0.9.0 is installed as well, so a
  // text that failed to match would give 0.9.0 instead of 0.7.4.
  const std::string texts[] = {
      "0.7.4\r\n",
      "\xEF\xBB\xBF" "0.7.4",
      "\xEF\xBB\xBF\xEF\xBB\xBF \t0.7.4 \r\n\r\n",
      "\xC2\xA0" "0.7.4\xE3\x80\x80",  // no-break and ideographic spaces
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    put(active_file(), text);
    EXPECT_EQ(find_installed_version(root_), "0.7.4");
  }
  // A mark after white space is not dropped, so no name matches and the highest one counts.
  put(active_file(), " \xEF\xBB\xBF" "0.7.4");
  EXPECT_EQ(find_installed_version(root_), "0.9.0");
}

TEST_F(InstalledVersion, ActiveFileIsReadWholeAndStrictly) {
  version("0.7.4");
  put(active_file(), std::string(300, ' ') + "0.7.4");  // beyond the 256 bytes of small markers
  EXPECT_EQ(find_installed_version(root_), "0.7.4");
  put(active_file(), "0.7.4\xFF");
  // The byte 0xFF occurs nowhere in UTF-8. Bad text fails the call and does not fall back to the
  // listing, even though 0.7.4 is installed.
  EXPECT_EQ(error_of([&] { find_installed_version(root_); }), "invalid utf-8");
  // Whole up to the bound of state files, and no further: a huge (sparse) file is refused unread.
  const std::size_t bound = installation::read_limits().state_file;
  // The name is 5 bytes long, so the file is exactly bound bytes, the largest size accepted.
  put(active_file(), std::string(bound - 5, ' ') + "0.7.4");
  EXPECT_EQ(find_installed_version(root_), "0.7.4");
  put(active_file(), "0.7.4");
  fs::resize_file(active_file(), 8ull << 30);
  EXPECT_EQ(error_of([&] { find_installed_version(root_); }), "oversized file");
}

TEST_F(InstalledVersion, FallsBackToTheHighestVersionWithTheProduct) {
  version("0.7.4", /*with_product=*/false);
  version("0.9.9");
  version("0.10.0");
  version("0.2.0");
  version("0.11.0", /*with_product=*/false);
  put(active_file(), "0.7.4\r\n");
  // The active 0.7.4 and the higher 0.11.0 lack the product and are passed over. Parts compare as
  // numbers, so 0.10.0 beats 0.9.9, which would win as text.
  EXPECT_EQ(find_installed_version(root_), "0.10.0");
  fs::remove(active_file());
  EXPECT_EQ(find_installed_version(root_), "0.10.0");
}

TEST_F(InstalledVersion, EqualValuesAreBrokenByTheGreaterName) {
  version("1.02.3");
  version("1.2.3");
  version("1.002.3");
  // All three names read as 1, 2, 3. As text "1.2.3" is the greatest, since '2' sorts after '0' at
  // the first difference.
  EXPECT_EQ(find_installed_version(root_), "1.2.3");
}

TEST_F(InstalledVersion, AVersionNamedLinkFailsTheCall) {
  version("0.8.0");
  link_version("0.9.0");
  // The intact 0.8.0 does not rescue the call: a link under a version name is an error, not an
  // entry to skip.
  EXPECT_EQ(error_of([&] { find_installed_version(root_); }), "unexpected link");
  put(active_file(), "0.9.0\r\n");
  EXPECT_EQ(error_of([&] { find_installed_version(root_); }), "unexpected link");
  // Links under other names (Current itself) are no version folders.
  fs::remove(root_ / "0.9.0");
  fs::remove(active_file());
  platform::create_junction(current(), root_ / "0.8.0");
  EXPECT_EQ(find_installed_version(root_), "0.8.0");
}

// The answer must not hang on the listing order: the active version wins whatever else the root
// holds, and without one the same entry decides on every file system.
TEST_F(InstalledVersion, ActiveVersionIsJudgedBeforeTheListing) {
  version("0.8.0");
  link_version("0.1.0");
  link_version("9.0.0");
  // The first part is above 4294967295, the top of 32 bits, and does not fit the number type.
  version("99999999999.0.0");
  put(active_file(), "0.8.0\r\n");
  EXPECT_EQ(find_installed_version(root_), "0.8.0");

  // Without an active match the entries are judged in name order: "0.1.0" (a link) first.
  fs::remove(active_file());
  EXPECT_EQ(error_of([&] { find_installed_version(root_); }), "unexpected link");
  fs::remove(root_ / "0.1.0");
  // In name order "9.0.0" comes before "99999999999.0.0", as '.' sorts before '9', so this link
  // must go too before the oversized number is reached.
  fs::remove(root_ / "9.0.0");
  EXPECT_EQ(error_of([&] { find_installed_version(root_); }), "number too large to fit in target type");
}

TEST_F(InstalledVersion, RootThatIsALinkIsRefused) {
  fs::path real = dir() / "real";
  fs::create_directories(real / "0.7.4");
  // The folder behind the link is a complete installation, so only the link at the root can cause
  // the refusal.
  put(real / "0.7.4" / kProductExe, "p");
  platform::create_junction(dir() / "linked", real);
  EXPECT_EQ(error_of([&] { find_installed_version(dir() / "linked"); }), "unexpected link");
}

}  // namespace
}  // namespace torvel::engine
