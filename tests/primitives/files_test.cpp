/*
 * Checks the file primitives on real entries: path probing, atomic and checked writes, verified
 * copies, hashing, removal and lock probing. Each test builds its files with put below dir(),
 * calls a primitive, then reads back contents and folder listings, so a changed target or a
 * leftover temporary file shows up. Errors are compared as text through error_of, where "<no
 * error>" stands for a call that did not throw. The Trees tests add a nested tree and a folder
 * outside it, to show that removal does not reach through links.
 */
#include <gtest/gtest.h>

#include <limits>

#include "common/tempfile.h"
#include "installation/probe.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"
#include "engine/files.h"
#include "tests/primitives/fixture.h"

namespace torvel::engine {
namespace {

using installation::probe_path;
using torvel::testing::error_of;
using torvel::testing::get;
using torvel::testing::names_in;
using torvel::testing::put;

using Files = torvel::testing::TempFolderTest;

TEST_F(Files, ProbePath) {
  put(dir() / "file", "x");
  fs::create_directory(dir() / "folder");
  platform::create_junction(dir() / "junction", dir() / "folder");
  // The target of this junction is never created, so the link has to be recognised without
  // resolving it.
  platform::create_junction(dir() / "dangling", dir() / "gone");
  fs::create_symlink(dir() / "file", dir() / "symlink");
  EXPECT_TRUE(probe_path(dir() / "file"));
  EXPECT_TRUE(probe_path(dir() / "folder"));
  EXPECT_FALSE(probe_path(dir() / "absent"));
  // A missing parent counts as plain absence: the answer is false, not an error.
  EXPECT_FALSE(probe_path(dir() / "absent" / "below"));
  for (const char* link : {"junction", "dangling", "symlink"}) {
    SCOPED_TRACE(link);
    EXPECT_EQ(error_of([&] { probe_path(dir() / link); }), "unexpected link");
    // A trailing separator does not lead the test through the link.
    EXPECT_EQ(error_of([&] { probe_path((dir() / link).string() + "/"); }), "unexpected link");
    EXPECT_EQ(error_of([&] { probe_path((dir() / link).string() + "//"); }), "unexpected link");
    EXPECT_EQ(error_of([&] { probe_path(dir() / link / "."); }), "unexpected link");
  }
  // The same endings are accepted on a real folder, so the refusals above come from the link and
  // not from the spelling of the path.
  EXPECT_TRUE(probe_path((dir() / "folder").string() + "/"));
  EXPECT_TRUE(probe_path(dir() / "folder" / "."));
}

TEST_F(Files, AtomicWriteCreatesTheFolderChainAndLeavesOnlyTheTarget) {
  // Neither "a" nor "b" exists yet, so the first write has to create both levels.
  fs::path target = dir() / "a" / "b" / "state.json";
  write_file_atomic(target, "first");
  // The length is given because the text holds a zero byte: 3 + 1 + 3 = 7. Without it the string
  // would end after "sec". This write also replaces an existing file.
  write_file_atomic(target, std::string("sec\0ond", 7));
  EXPECT_EQ(get(target), std::string("sec\0ond", 7));
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"state.json"});
  // Empty content is a valid write that leaves a file of length zero.
  write_file_atomic(target, "");
  EXPECT_EQ(get(target), "");
  // Neither path splits into a folder and a file name: "/" has no name of its own, and
  // "relative-name" has an empty parent.
  EXPECT_EQ(error_of([&] { write_file_atomic("/", "x"); }), "missing directory");
  EXPECT_EQ(error_of([&] { write_file_atomic("relative-name", "x"); }), "missing directory");
}

TEST_F(Files, FailedWriteKeepsTheTargetAndNoTemporaryFile) {
  fs::path blocked = dir() / "blocked";
  put(blocked / "inside", "keep");  // a folder with content cannot be replaced by a file
  // The error's wording is left open here. What counts is that the folder keeps its content and
  // that no temporary sibling remains in dir().
  EXPECT_NE(error_of([&] { write_file_atomic(blocked, "new"); }), "<no error>");
  EXPECT_EQ(get(blocked / "inside"), "keep");
  EXPECT_EQ(names_in(dir()), (std::vector<std::string>{"blocked"}));
}

TEST_F(Files, ATemporaryFileErrorNamesAFolderOnADriveAsWindowsDoes) {
  // These errors reach the setup page and its log; every name of the temporary file is taken.
  platform::set_drive({.letter = 'D', .root = dir() / "d", .type = platform::DriveType::Fixed, .file_system = "NTFS"});
  // Fixes the variable part of temporary names while this object lives, so another attempt gives
  // the same name and collides again.
  ScopedTempNameSource taken([](std::size_t) { return std::string("AAAAAA"); });
  put(dir() / "source", "x");
  struct Case {
    fs::path folder;
    std::string shown;
  };
  for (const Case& c : {Case{dir() / "d" / "Data" / "Sub", "D:\\Data\\Sub"},
                        Case{dir() / "elsewhere", (dir() / "elsewhere").string()}}) {
    SCOPED_TRACE(c.shown);
    // Takes both names in advance: ".tmpAAAAAA" for the write and the copy, and "aAAAAAA", the
    // prefix "a" plus the fixed part, for TempDir. put has to run first because it creates
    // c.folder, and create_directory makes one level only.
    put(c.folder / ".tmpAAAAAA", "");
    fs::create_directory(c.folder / "aAAAAAA");
    const std::string exists = ": file exists (os error 17)";
    EXPECT_EQ(error_of([&] { write_file_atomic(c.folder / "state.json", "x"); }), "creating temporary file in " + c.shown + exists);
    EXPECT_EQ(error_of([&] { copy_file_verified(dir() / "source", c.folder / "copy"); }),
              "creating temporary file in " + c.shown + exists);
    EXPECT_EQ(error_of([&] { TempDir(c.folder, "a"); }), "creating temporary folder in " + c.shown + exists);
  }
}

TEST_F(Files, CheckedWriteRefusesLinksAndLeavesThemAlone) {
  put(dir() / "real.txt", "real");
  fs::create_symlink(dir() / "real.txt", dir() / "link.txt");
  // The junction points to a folder that does not exist. The write must still refuse it instead of
  // creating something there.
  platform::create_junction(dir() / "junction", dir() / "folder");
  EXPECT_EQ(error_of([&] { write_file_checked(dir() / "link.txt", "new"); }), "unexpected link");
  EXPECT_EQ(error_of([&] { write_file_checked(dir() / "junction", "new"); }), "unexpected link");
  // The old content shows that nothing was written through the link, and the next check shows that
  // the link was not replaced by a regular file.
  EXPECT_EQ(get(dir() / "real.txt"), "real");
  EXPECT_TRUE(platform::stat_no_follow(dir() / "link.txt").reparse_point);
  write_file_checked(dir() / "fresh.txt", "fresh");
  EXPECT_EQ(get(dir() / "fresh.txt"), "fresh");
}

TEST_F(Files, VerifiedCopy) {
  std::string body(100000, 'x');
  // Since 7 and 256 share no factor, the bytes run through all 256 values before repeating, so
  // zero bytes and line ends are part of the data.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  put(dir() / "src.bin", body);
  put(dir() / "out" / "dst.bin", "old");
  copy_file_verified(dir() / "src.bin", dir() / "out" / "dst.bin");
  EXPECT_EQ(get(dir() / "out" / "dst.bin"), body);
  EXPECT_EQ(names_in(dir() / "out"), std::vector<std::string>{"dst.bin"});
}

TEST_F(Files, VerifiedCopyOfAProgramStillStarts) {
  fs::path copy = dir() / "copied-helper";
  // The copy can only be spawned if the execute permission came along with the bytes. Exit code 7
  // is the argument passed on, which shows that the program really ran.
  copy_file_verified(testkit::test_program("platform_helper"), copy);
  platform::SpawnOptions command;
  command.program = copy;
  command.args = {"exit", "7"};
  EXPECT_EQ(platform::Process::spawn(command).wait().code, 7u);
  put(dir() / "data", "x");
  copy_file_verified(dir() / "data", dir() / "data-copy");
  // The counterpart: the execute permission follows the source and is not given to every copy.
  EXPECT_EQ(fs::status(dir() / "data-copy").permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST_F(Files, VerifiedCopyFailures) {
  put(dir() / "src", "source");
  put(dir() / "dst", "old");
  fs::create_symlink(dir() / "src", dir() / "src-link");
  fs::create_symlink(dir() / "dst", dir() / "dst-link");
  EXPECT_EQ(error_of([&] { copy_file_verified(dir() / "absent", dir() / "dst"); }), "missing source");
  EXPECT_EQ(error_of([&] { copy_file_verified(dir() / "src-link", dir() / "dst"); }), "unexpected link");
  EXPECT_EQ(error_of([&] { copy_file_verified(dir() / "src", dir() / "dst-link"); }), "unexpected link");
  EXPECT_EQ(error_of([&] { copy_file_verified(dir() / "src", "/"); }), "copy destination");
  // The destination's folder is not created.
  EXPECT_NE(error_of([&] { copy_file_verified(dir() / "src", dir() / "new" / "dst"); }), "<no error>");
  // Here the copy differs from write_file_atomic, which does create missing folders.
  EXPECT_FALSE(fs::exists(dir() / "new"));
  // None of the refused copies above touched the existing destination.
  EXPECT_EQ(get(dir() / "dst"), "old");
}

// A source that reads differently every time: the kernel's count of bytes this process has read.
TEST_F(Files, CopyMismatchKeepsTheDestination) {
  const fs::path changing = "/proc/self/io";
  if (error_of([&] { read_file_bytes(changing); }) != "<no error>") GTEST_SKIP() << "no " << changing;
  put(dir() / "dst", "old");
  EXPECT_EQ(error_of([&] { copy_file_verified(changing, dir() / "dst"); }), "copy mismatch");
  EXPECT_EQ(get(dir() / "dst"), "old");
  // The listing shows that the rejected copy left no temporary file behind.
  EXPECT_EQ(names_in(dir()), (std::vector<std::string>{"dst"}));
}

TEST_F(Files, Sha256OfAFile) {
  put(dir() / "abc", "abc");
  EXPECT_EQ(sha256_file_hex(dir() / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // An empty file has a hash like any other; only a file that cannot be read is an error.
  put(dir() / "empty", "");
  EXPECT_EQ(sha256_file_hex(dir() / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_NE(error_of([&] { sha256_file_hex(dir() / "absent"); }), "<no error>");
}

TEST_F(Files, RemoveFileIfPresent) {
  put(dir() / "plain", "x");
  put(dir() / "read-only", "x");
  platform::set_read_only(dir() / "read-only", true);
  put(dir() / "target", "x");
  fs::create_symlink(dir() / "target", dir() / "link");
  // These four calls must return without throwing: a plain file, a read-only one, a missing one,
  // and one whose parent folder is missing too.
  remove_file_if_present(dir() / "plain");
  remove_file_if_present(dir() / "read-only");
  remove_file_if_present(dir() / "absent");
  remove_file_if_present(dir() / "absent" / "below");
  EXPECT_EQ(error_of([&] { remove_file_if_present(dir() / "link"); }), "unexpected link");
  EXPECT_EQ(names_in(dir()), (std::vector<std::string>{"link", "target"}));
  // A file held without sharing stays, read-only or not.
  for (bool read_only : {false, true}) {
    // The handle closes at the end of each pass, so the next pass can open the file exclusively
    // again. The second pass shows that the handling of read-only files does not get past a held
    // handle.
    platform::File held = platform::File::open_exclusive(dir() / "target", platform::OpenMode::Read);
    platform::set_read_only(dir() / "target", read_only);
    EXPECT_EQ(error_of([&] { remove_file_if_present(dir() / "target"); }), "the file is being used by another process");
  }
  platform::set_read_only(dir() / "target", false);
  EXPECT_EQ(names_in(dir()), (std::vector<std::string>{"link", "target"}));
}

TEST_F(Files, AtomicWriteFailsOverAReadOnlyOrHeldTarget) {
  fs::path target = dir() / "state.json";
  write_file_atomic(target, "old");
  // Unlike remove_file_if_present, an atomic write respects the read-only attribute and fails.
  platform::set_read_only(target, true);
  EXPECT_EQ(error_of([&] { write_file_atomic(target, "new"); }), "permission denied (os error 13)");
  platform::set_read_only(target, false);
  {
    // Held only for this block. Once the handle is closed, the same write succeeds at the end of
    // the test.
    platform::File held = platform::File::open_exclusive(target, platform::OpenMode::Read);
    EXPECT_EQ(error_of([&] { write_file_atomic(target, "new"); }), "the file is being used by another process");
  }
  EXPECT_EQ(get(target), "old");
  EXPECT_EQ(names_in(dir()), std::vector<std::string>{"state.json"}) << "no temporary file is left";
  write_file_atomic(target, "new");
  EXPECT_EQ(get(target), "new");
}

// Adds a nested tree and a sibling folder outside it. The tests plant links that lead from the
// tree to outside_, then compare files_in_tree() before and after and read precious.txt, which
// shows whether anything was deleted or followed.
class Trees : public torvel::testing::TempFolderTest {
 protected:
  // A tree three levels deep with files on every level, and a folder outside it.
  void SetUp() override {
    // Must come first: it sets the folder that dir() returns, and both paths below are built from
    // that.
    TempFolderTest::SetUp();
    tree_ = dir() / "tree";
    put(tree_ / "top.txt", "1");
    put(tree_ / "a" / "mid.txt", "2");
    put(tree_ / "a" / "b" / "c" / "deep.txt", "3");
    put(tree_ / "z" / "last.txt", "4");
    outside_ = dir() / "outside";
    put(outside_ / "precious.txt", "user data");
  }
  // Lists folders and links as well as files. Iteration order is unspecified, so the result is
  // sorted to make two listings comparable.
  std::vector<fs::path> files_in_tree() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(tree_)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path tree_, outside_;
};

TEST_F(Trees, RemovalRefusesAJunctionAnywhereAndRemovesNothing) {
  // The link sits at the deepest level, halfway down, at the top and in the last folder. A removal
  // that deleted while still searching would lose entries in at least some of these places.
  const fs::path places[] = {tree_ / "a" / "b" / "c" / "link", tree_ / "a" / "link", tree_ / "link",
                             tree_ / "z" / "link"};
  for (const fs::path& place : places) {
    SCOPED_TRACE(place);
    platform::create_junction(place, outside_);
    // Taken after the junction is planted, so equal listings also mean that the junction itself is
    // still there.
    auto before = files_in_tree();
    EXPECT_EQ(error_of([&] { check_tree_without_links(tree_); }), "unexpected link");
    EXPECT_EQ(error_of([&] { remove_tree_checked(tree_); }), "unexpected link");
    EXPECT_EQ(files_in_tree(), before);
    EXPECT_EQ(get(outside_ / "precious.txt"), "user data");
    platform::remove_junction(place);
  }
  // A file symbolic link counts the same, and so does a tree that is itself a junction.
  fs::create_symlink(outside_ / "precious.txt", tree_ / "a" / "b" / "file-link");
  EXPECT_EQ(error_of([&] { remove_tree_checked(tree_); }), "unexpected link");
  fs::remove(tree_ / "a" / "b" / "file-link");
  platform::create_junction(dir() / "tree-link", tree_);
  EXPECT_EQ(error_of([&] { remove_tree_checked(dir() / "tree-link"); }), "unexpected link");
  // Four folders (a, a/b, a/b/c, z) and four files make eight entries.
  EXPECT_EQ(files_in_tree().size(), 8u);
}

TEST_F(Trees, RemovesACleanTree) {
  check_tree_without_links(tree_);
  remove_tree_checked(tree_);
  EXPECT_FALSE(fs::exists(tree_));
  remove_tree_checked(tree_);  // absent: nothing to do
  // The two functions treat absence differently: removal takes it as already done, the check
  // reports it.
  EXPECT_EQ(error_of([&] { check_tree_without_links(tree_); }), "missing tree");
  EXPECT_EQ(get(outside_ / "precious.txt"), "user data");
}

TEST_F(Trees, RemoveDirIfEmpty) {
  fs::create_directory(dir() / "empty");
  remove_dir_if_empty(dir() / "empty");
  remove_dir_if_empty(dir() / "absent");
  // A folder with content is left alone without an error.
  remove_dir_if_empty(tree_ / "z");
  EXPECT_FALSE(fs::exists(dir() / "empty"));
  EXPECT_TRUE(fs::exists(tree_ / "z" / "last.txt"));
  platform::create_junction(dir() / "link", dir() / "gone");
  EXPECT_EQ(error_of([&] { remove_dir_if_empty(dir() / "link"); }), "unexpected link");
}

TEST_F(Files, ProbeFileLockedSeesAnotherHandleOfThisProcess) {
  fs::path file = dir() / "ready";
  put(file, "gate");
  // Two separate opens of one file: a lock taken through holder must be visible through prober
  // although both belong to this process.
  auto holder = platform::File::open(file, platform::OpenMode::ReadWrite);
  auto prober = platform::File::open(file, platform::OpenMode::ReadWrite);
  EXPECT_FALSE(probe_file_locked(prober));

  holder.try_lock_range(0, 1, /*exclusive=*/true);
  EXPECT_TRUE(probe_file_locked(prober));
  holder.unlock_range(0, 1);
  holder.try_lock_range(1000, 1, /*exclusive=*/false);  // a shared lock past the end counts too
  EXPECT_TRUE(probe_file_locked(prober));
  holder.unlock_range(1000, 1);

  // The probes left no lock: the whole file can be locked through the other handle now.
  EXPECT_FALSE(probe_file_locked(prober));
  holder.try_lock_range(0, std::numeric_limits<std::uint64_t>::max(), /*exclusive=*/true);
  holder.unlock_range(0, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace torvel::engine
