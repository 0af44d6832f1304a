/*
 * Exercises TempFile and TempDir on the real file system: creation under a fresh name, removal at
 * the end of a scope, and the ways to keep, move or give up ownership. Removal is the destructor's
 * work, so many checks stand after an inner block that ends the owner's life. Where a test needs a
 * name clash, a scoped name source replaces the random suffix. Everything happens inside one
 * folder per test, owned by the fixture.
 */
#include "common/tempfile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "common/error.h"

namespace torvel {
namespace {

// A file that cannot be opened reads as an empty text, not as an error.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The unnamed stream truncates the file and closes at the semicolon, so the next statement sees
// the new content.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

bool is_name_shape(const std::string& name, const std::string& prefix) {
  // Six characters must follow the prefix: with `.tmp` the name is ten long.
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) return false;
  for (char c : name.substr(prefix.size()))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

class TempFiles : public ::testing::Test {
 protected:
  TempDir root_{system_temp_dir(), "common-test-"};
  const fs::path& dir() const { return root_.path(); }
};

TEST_F(TempFiles, FileIsNewEmptyAndNamedPrefixPlusSixAlnum) {
  std::set<std::string> names;
  // Keeps all the files alive at once. A growing vector relocates its elements, and the files must
  // survive that.
  std::vector<TempFile> files;
  for (int i = 0; i < 200; ++i) {
    files.emplace_back(dir(), ".tmp");
    const fs::path& p = files.back().path();
    EXPECT_EQ(p.parent_path(), dir());
    EXPECT_TRUE(is_name_shape(p.filename().string(), ".tmp")) << p;
    EXPECT_TRUE(fs::is_regular_file(p));
    EXPECT_EQ(fs::file_size(p), 0u);
    names.insert(p.filename().string());
  }
  EXPECT_EQ(names.size(), 200u);
  // Destroys every owner; as nothing else was put into the folder, it must then be empty.
  files.clear();
  EXPECT_TRUE(fs::is_empty(dir())) << "released temporary files are removed";
}

TEST_F(TempFiles, ANameClashIsRetriedAndNeverOpensTheExistingEntry) {
  write(dir() / ".tmpAAAAAA", "keep me");
  fs::create_symlink(dir() / "elsewhere", dir() / ".tmpBBBBBB");  // dangling link: still a clash
  fs::create_directory(dir() / "xAAAAAA");
  write(dir() / "xBBBBBB", "");
  // The first two names are taken for both prefixes, so the third try is the first that can
  // succeed.
  std::vector<std::string> names{"AAAAAA", "BBBBBB", "CCCCCC", "DDDDDD"};
  std::size_t next = 0;
  ScopedTempNameSource source([&](std::size_t n) {
    EXPECT_EQ(n, 6u);
    return names[next++ % names.size()];
  });
  {
    TempFile f(dir(), ".tmp");
    EXPECT_EQ(f.path().filename(), ".tmpCCCCCC");
  }
  EXPECT_EQ(read_all(dir() / ".tmpAAAAAA"), "keep me");
  // Creating a file through the dangling link would have made its target appear.
  EXPECT_FALSE(fs::exists(dir() / "elsewhere"));
  // Rewinds the names, so the folder meets AAAAAA as a directory and BBBBBB as a file before it
  // gets CCCCCC.
  next = 0;
  TempDir d(dir(), "x");
  EXPECT_EQ(d.path().filename(), "xCCCCCC");
}

TEST_F(TempFiles, GivesUpAfterABoundedNumberOfClashes) {
  write(dir() / "tAAAAAA", "");
  int calls = 0;
  // Returns the same taken name each time, so only the limit can end the search.
  ScopedTempNameSource source([&](std::size_t) {
    ++calls;
    return std::string("AAAAAA");
  });
  try {
    TempFile f(dir(), "t");
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(e.has(ErrorKind::AlreadyExists)) << e.render();
    EXPECT_TRUE(e.render().starts_with("creating temporary file in ")) << e.render();
  }
  // Compared before the folder attempt below, which may ask the same source again and raise the
  // count.
  EXPECT_EQ(calls, kTempNameAttempts);
  fs::create_directory(dir() / "dAAAAAA");
  EXPECT_THROW(TempDir(dir(), "d"), Error);
}

TEST_F(TempFiles, MissingFolderIsAnErrorNotARetry) {
  try {
    TempFile f(dir() / "missing", ".tmp");
    FAIL();
  } catch (const Error& e) {
    // A new name cannot help when the parent folder is missing, so the first failure must come
    // through as it is.
    EXPECT_TRUE(e.has(ErrorKind::NotFound)) << e.render();
  }
  EXPECT_THROW(TempDir(dir() / "missing", ".tmp"), Error);
}

TEST_F(TempFiles, PersistReplacesTheTargetAndReleasesTheFile) {
  write(dir() / "target.txt", "old");
  fs::path temp;
  {
    TempFile f(dir(), ".tmp");
    temp = f.path();
    write(temp, "new");
    f.persist(dir() / "target.txt");
    // An empty path marks an owner with nothing left to remove. Otherwise the end of the block
    // could delete a file that has already been moved into place.
    EXPECT_TRUE(f.path().empty());
  }
  EXPECT_EQ(read_all(dir() / "target.txt"), "new");
  EXPECT_FALSE(fs::exists(temp));

  // A failed rename keeps ownership, so the file is still removed.
  {
    TempFile f(dir(), ".tmp");
    temp = f.path();
    EXPECT_THROW(f.persist(dir() / "no-such-folder" / "x"), Error);
    EXPECT_EQ(f.path(), temp);
  }
  EXPECT_FALSE(fs::exists(temp));

  // Released: the file stays where it is.
  {
    TempFile f(dir(), ".tmp");
    temp = f.path();
    // Nobody owns the file from here on; it goes only with the fixture's folder.
    f.release();
  }
  EXPECT_TRUE(fs::exists(temp));
}

TEST_F(TempFiles, MovedFileIsRemovedOnceByItsNewOwner) {
  fs::path temp;
  {
    TempFile a(dir(), ".tmp");
    temp = a.path();
    TempFile b(std::move(a));
    EXPECT_TRUE(a.path().empty());
    EXPECT_EQ(b.path(), temp);
  }
  EXPECT_FALSE(fs::exists(temp));
}

TEST_F(TempFiles, ReleasedFolderIsGoneWithItsContentsKeptOneStays) {
  fs::path gone, kept, outside = dir() / "outside";
  // Stands beside the temporary folder and is reached from it only through the link made below.
  fs::create_directory(outside);
  write(outside / "precious", "x");
  {
    TempDir d(dir(), "QEL-Torvel-Uninstall-");
    gone = d.path();
    EXPECT_TRUE(is_name_shape(gone.filename().string(), "QEL-Torvel-Uninstall-"));
    EXPECT_TRUE(fs::is_directory(gone));
    fs::create_directories(gone / "a" / "b");
    write(gone / "a" / "b" / "f", "data");
    fs::create_directory_symlink(outside, gone / "link");  // removal must not follow it
    TempDir k(dir(), ".tmp");
    kept = k.path();
    write(kept / "f", "data");
    k.keep();
    EXPECT_TRUE(k.kept());
  }
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_EQ(read_all(outside / "precious"), "x");
  EXPECT_EQ(read_all(kept / "f"), "data");
}

TEST_F(TempFiles, AdoptedAndMovedFoldersAreRemovedOnce) {
  fs::path made = dir() / "made";
  fs::create_directory(made);
  write(made / "f", "x");
  fs::path first;
  {
    // Takes over a folder that already exists; from now on it is removed with its contents like
    // one that TempDir made.
    TempDir a = TempDir::adopt(made);
    EXPECT_EQ(a.path(), made);
    TempDir b(dir(), ".tmp");
    first = b.path();
    b = std::move(a);  // b's own folder is released here
    EXPECT_FALSE(fs::exists(first));
    EXPECT_TRUE(fs::exists(made));
    // The third owner of the same folder. Only c may delete it, and the empty path of b shows that
    // b has let go.
    TempDir c(std::move(b));
    EXPECT_TRUE(b.path().empty());
  }
  EXPECT_FALSE(fs::exists(made));
  // A folder that vanished first is no error.
  {
    TempDir d(dir(), ".tmp");
    // Removes the folder before its owner does. The end of the block is the real check, as an
    // exception leaving a destructor would normally end the whole test program.
    fs::remove(d.path());
  }
}

TEST(SystemTempDir, IsTheStandardLibrarysTemporaryFolder) {
  EXPECT_EQ(system_temp_dir(), fs::temp_directory_path());
}

}  // namespace
}  // namespace torvel
