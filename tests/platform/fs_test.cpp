#include "platform/fs.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <random>
#include <thread>

#include "common/error.h"
#include "platform/process.h"
#include "tests/support/fifo_watch.h"
#include "tests/support/platform_fixture.h"

namespace torvel::platform {
namespace {

using testkit::PlatformTest;

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

template <class F>
ErrorKind kind_of(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    for (ErrorKind k : {ErrorKind::NotFound, ErrorKind::AlreadyExists, ErrorKind::SharingViolation,
                        ErrorKind::AccessDenied, ErrorKind::LockViolation, ErrorKind::Io})
      if (e.has(k)) return k;
    return ErrorKind::None;
  }
  ADD_FAILURE() << "no error thrown";
  return ErrorKind::None;
}

class FileLocks : public PlatformTest {
 protected:
  void SetUp() override {
    path = platform.folder("locks") / "ready";
    write_text(path, "0123456789abcdef");
    a = File::open(path, OpenMode::ReadWrite);
    b = File::open(path, OpenMode::ReadWrite);
  }
  fs::path path;
  File a, b;
};

TEST_F(FileLocks, TwoHandlesOfOneProcessConflict) {
  a.try_lock_range(0, 10, true);
  EXPECT_FALSE(b.range_is_free(0, 10, true));
  EXPECT_FALSE(b.range_is_free(5, 1, false));
  EXPECT_EQ(kind_of([&] { b.try_lock_range(5, 10, true); }), ErrorKind::LockViolation);
  EXPECT_EQ(kind_of([&] { b.try_lock_range(0, 1, false); }), ErrorKind::LockViolation);
  // Outside the held range nothing conflicts.
  EXPECT_TRUE(b.range_is_free(10, 6, true));
  b.try_lock_range(10, 6, true);
  // The whole-file probe (length to the largest offset) sees both holders' locks from a third handle.
  File c = File::open(path, OpenMode::ReadWrite);
  EXPECT_FALSE(c.range_is_free(0, ~std::uint64_t{0}, true));
  a.unlock_range(0, 10);
  b.unlock_range(10, 6);
  EXPECT_TRUE(c.range_is_free(0, ~std::uint64_t{0}, true));
}

TEST_F(FileLocks, ProbeLeavesNoLockAndKeepsTheProbersOwnLock) {
  EXPECT_TRUE(a.range_is_free(0, ~std::uint64_t{0}, true));
  // Had the probe kept a lock, this would fail.
  b.try_lock_range(0, ~std::uint64_t{0}, true);
  b.unlock_range(0, ~std::uint64_t{0});
  // A handle's probe never releases a lock it holds itself.
  a.try_lock_range(0, 4, true);
  EXPECT_TRUE(a.range_is_free(0, 4, true));
  EXPECT_FALSE(b.range_is_free(0, 4, true));
  // Unlocking twice (as a probe's second unlock does) is no error.
  a.unlock_range(0, 4);
  a.unlock_range(0, 4);
  EXPECT_TRUE(b.range_is_free(0, 4, true));
}

TEST_F(FileLocks, SharedLocksShareAndZeroLengthLocksNothing) {
  a.try_lock_range(0, 8, false);
  b.try_lock_range(0, 8, false);
  EXPECT_FALSE(b.range_is_free(0, 8, true));
  a.try_lock_range(0, 0, true);  // nothing to lock
  EXPECT_TRUE(b.range_is_free(3, 0, true));
}

TEST_F(FileLocks, BlockingLockWaitsUntilRelease) {
  a.try_lock_range(0, 16, true);
  std::atomic<bool> locked{false};
  std::thread waiter([&] {
    b.lock_range(0, 16, true);
    locked = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(locked.load());
  a.unlock_range(0, 16);
  waiter.join();
  EXPECT_TRUE(locked.load());
  EXPECT_FALSE(a.range_is_free(0, 16, true));
}

TEST_F(PlatformTest, ExclusiveOpensConflict) {
  fs::path path = platform.folder("x") / "activation.lock";
  File first = File::open_exclusive(path, OpenMode::CreateOrOpen);
  first.write_all("held", 4);
  EXPECT_EQ(kind_of([&] { File::open_exclusive(path, OpenMode::CreateOrOpen); }), ErrorKind::SharingViolation);
  // A refused truncating open leaves the holder's content alone.
  EXPECT_EQ(kind_of([&] { File::open_exclusive(path, OpenMode::CreateOrTruncate); }), ErrorKind::SharingViolation);
  EXPECT_EQ(read_text(path), "held");
  // Nor does any other open get through while the exclusive handle is open.
  for (OpenMode mode : {OpenMode::Read, OpenMode::ReadWrite, OpenMode::CreateOrOpen, OpenMode::CreateOrTruncate})
    EXPECT_EQ(kind_of([&] { File::open(path, mode); }), ErrorKind::SharingViolation);
  EXPECT_EQ(read_text(path), "held");
  first.close();
  File second = File::open_exclusive(path, OpenMode::CreateOrTruncate);
  EXPECT_EQ(second.size(), 0u);
  second.close();
  // Plain opens share with each other, and an exclusive open fails while one is open.
  File reader = File::open(path, OpenMode::Read);
  File writer = File::open(path, OpenMode::ReadWrite);
  EXPECT_EQ(kind_of([&] { File::open_exclusive(path, OpenMode::CreateOrOpen); }), ErrorKind::SharingViolation);
  reader.close();
  writer.close();
  File third = File::open_exclusive(path, OpenMode::CreateOrOpen);
  EXPECT_TRUE(third.is_open());
}

TEST_F(PlatformTest, FileModesAndErrors) {
  fs::path dir = platform.folder("modes");
  fs::path path = dir / "f";
  EXPECT_EQ(kind_of([&] { File::open(path, OpenMode::Read); }), ErrorKind::NotFound);
  {
    File f = File::open(path, OpenMode::CreateNew);
    f.write_all("abcdef", 6);
    f.write_all_at(1, "XY", 2);
    f.flush();
  }
  EXPECT_EQ(kind_of([&] { File::open(path, OpenMode::CreateNew); }), ErrorKind::AlreadyExists);
  // A dangling link is a name that exists, never followed to make its target; a missing folder is not found.
  fs::create_symlink(dir / "target", dir / "dangling");
  EXPECT_EQ(kind_of([&] { File::open(dir / "dangling", OpenMode::CreateNew); }), ErrorKind::AlreadyExists);
  EXPECT_FALSE(fs::exists(dir / "target"));
  EXPECT_EQ(kind_of([&] { File::open(dir / "missing" / "f", OpenMode::CreateNew); }), ErrorKind::NotFound);
  File r = File::open(path, OpenMode::Read);
  char buf[8] = {};
  EXPECT_EQ(r.read_at(2, buf, 8), 4u);
  EXPECT_EQ(std::string(buf, 4), "Ydef");
  EXPECT_EQ(r.read(buf, 3), 3u);
  EXPECT_EQ(std::string(buf, 3), "aXY");
  File w = File::open(path, OpenMode::CreateOrOpen);
  w.set_size(2);
  EXPECT_EQ(r.size(), 2u);
  flush_folder(dir);
}

// File times move once a clock tick here, and `touch` reads the file system's clock: never behind
// a write before it, never ahead of one after it. The test hook makes times move in coarser steps
// (of the clock, or of a file system that keeps coarser times), and a write within one step then
// leaves the stamp as it was.
TEST_F(PlatformTest, FileTimeStepAndCoarseTimes) {
  struct timespec res {};
  ASSERT_EQ(::clock_getres(CLOCK_REALTIME_COARSE, &res), 0);
  const std::int64_t tick = res.tv_sec * 1'000'000'000LL + res.tv_nsec;
  EXPECT_EQ(file_time_step_ns(), tick);
  fs::path dir = platform.folder("stamps");
  write_text(dir / "f.bin", "ab");
  File file = File::open(dir / "f.bin", OpenMode::ReadWrite);
  File clock = File::open(dir / "clock", OpenMode::CreateNew);
  const FileStamp touched = clock.touch();
  EXPECT_GE(touched.changed_ns, file.stamp().changed_ns);
  file.write_all_at(0, "ba", 2);
  EXPECT_GE(file.stamp().changed_ns, touched.changed_ns);

  constexpr std::int64_t kHour = 3'600'000'000'000;
  for (const FileTimes times : {FileTimes{.step_ns = kHour}, FileTimes{.kept_ns = kHour}}) {
    SCOPED_TRACE(times.step_ns ? "coarse clock" : "coarse file system");
    ScopedFileTimes coarse(times);
    EXPECT_EQ(file_time_step_ns(), times.step_ns ? kHour : tick);
    const FileStamp first = file.stamp();
    EXPECT_EQ(first.changed_ns % kHour, 0);
    EXPECT_EQ(first.modified_ns % kHour, 0);
    file.write_all_at(0, "ab", 2);
    if (clock.touch().changed_ns == first.changed_ns) {  // not across an hour
      EXPECT_EQ(file.stamp(), first);
    }
  }
}

TEST_F(PlatformTest, FolderRenameNeverReplaces) {
  fs::path dir = platform.folder("ren");
  fs::create_directory(dir / "from");
  write_text(dir / "from" / "a.txt", "A");
  fs::create_directory(dir / "to");
  EXPECT_EQ(kind_of([&] { rename_no_replace(dir / "from", dir / "to"); }), ErrorKind::AlreadyExists);
  EXPECT_EQ(read_text(dir / "from" / "a.txt"), "A");
  EXPECT_TRUE(fs::is_empty(dir / "to"));
  write_text(dir / "file", "f");
  EXPECT_EQ(kind_of([&] { rename_no_replace(dir / "file", dir / "from" / "a.txt"); }), ErrorKind::AlreadyExists);
  rename_no_replace(dir / "from", dir / "moved");
  EXPECT_EQ(read_text(dir / "moved" / "a.txt"), "A");
  rename_replace(dir / "file", dir / "moved" / "a.txt");
  EXPECT_EQ(read_text(dir / "moved" / "a.txt"), "f");
  platform::create_hard_link(dir / "moved" / "a.txt", dir / "hard");
  EXPECT_EQ(fs::hard_link_count(dir / "hard"), 2u);
}

TEST_F(PlatformTest, JunctionIsAReparsePointWithItsTarget) {
  fs::path dir = platform.folder("j");
  fs::path target = dir / "1.2.3";
  fs::create_directory(target);
  write_text(target / "QEL Torvel.exe", "x");
  fs::path link = dir / "Current";
  create_junction(link, target);

  EntryInfo info = stat_no_follow(link);
  EXPECT_TRUE(info.exists);
  EXPECT_TRUE(info.reparse_point);
  EXPECT_FALSE(info.directory);
  EXPECT_EQ(info.reparse_tag, kReparseTagMountPoint);
  EXPECT_EQ(read_junction(link), target);
  EXPECT_EQ(canonical_path(link / "QEL Torvel.exe"), target / "QEL Torvel.exe");

  EntryInfo plain = stat_no_follow(target);
  EXPECT_TRUE(plain.directory);
  EXPECT_FALSE(plain.reparse_point);
  EXPECT_FALSE(stat_no_follow(dir / "missing" / "deeper").exists);

  // Rewritten in place; removal keeps the old target's content.
  fs::path other = dir / "1.2.4";
  fs::create_directory(other);
  create_junction(link, other);
  EXPECT_EQ(read_junction(link), other);
  remove_junction(link);
  EXPECT_FALSE(stat_no_follow(link).exists);
  EXPECT_TRUE(fs::exists(target / "QEL Torvel.exe"));
}

TEST_F(PlatformTest, JunctionOntoFolders) {
  fs::path dir = platform.folder("j2");
  fs::path target = dir / "t";
  fs::create_directory(target);
  fs::create_directory(dir / "empty");
  create_junction(dir / "empty", target);  // the empty folder becomes the junction
  EXPECT_EQ(read_junction(dir / "empty"), target);

  fs::create_directory(dir / "full");
  write_text(dir / "full" / "keep", "k");
  EXPECT_EQ(kind_of([&] { create_junction(dir / "full", target); }), ErrorKind::AlreadyExists);
  EXPECT_EQ(read_text(dir / "full" / "keep"), "k");
  EXPECT_THROW(create_junction(dir / "rel", "relative/path"), Error);
  EXPECT_THROW(read_junction(target), Error);
  EXPECT_THROW(remove_junction(target), Error);
  EXPECT_TRUE(fs::exists(target));
  // A link to a file is a reparse point of another kind.
  write_text(dir / "file", "f");
  fs::create_symlink(dir / "file", dir / "filelink");
  EXPECT_EQ(stat_no_follow(dir / "filelink").reparse_tag, kReparseTagSymlink);
  // A dangling junction cannot be resolved.
  create_junction(dir / "dangling", dir / "nowhere");
  EXPECT_TRUE(stat_no_follow(dir / "dangling").reparse_point);
  EXPECT_EQ(kind_of([&] { canonical_path(dir / "dangling"); }), ErrorKind::NotFound);
}

TEST_F(PlatformTest, AttributeTagInfoOfTheEntryItself) {
  fs::path dir = platform.folder("tags");
  fs::path file = dir / "f";
  write_text(file, "x");
  mark_reparse_point(file, kReparseTagCloud);
  fs::path link = dir / "link";
  fs::create_symlink(file, link);
  fs::path junction = dir / "junction";
  create_junction(junction, dir);
  EXPECT_EQ(attribute_tag_info(file).reparse_tag, kReparseTagCloud);
  EXPECT_EQ(attribute_tag_info(link).reparse_tag, kReparseTagSymlink);
  EXPECT_EQ(attribute_tag_info(junction).reparse_tag, kReparseTagMountPoint);
  EXPECT_TRUE(attribute_tag_info(dir).directory);
  // A missing entry is a failed open, not an absent answer.
  try {
    attribute_tag_info(dir / "missing");
    ADD_FAILURE() << "no error";
  } catch (const torvel::Error& e) {
    EXPECT_TRUE(e.has(torvel::ErrorKind::NotFound)) << e.render();
  }
}

TEST_F(PlatformTest, MarkedEntriesAndReadOnlyAttribute) {
  fs::path dir = platform.folder("attr");
  fs::path file = dir / "app.ini";
  write_text(file, "x");
  EXPECT_FALSE(stat_no_follow(file).reparse_point);
  EXPECT_EQ(stat_no_follow(file).reparse_tag, 0u);
  mark_reparse_point(file, kReparseTagCloud | 0x3000);
  EntryInfo info = stat_no_follow(file);
  EXPECT_TRUE(info.reparse_point);
  EXPECT_TRUE(info.regular);
  EXPECT_EQ(info.reparse_tag, 0x9000301Au);
  EXPECT_EQ(read_text(file), "x");  // still readable through the mark

  EXPECT_FALSE(stat_no_follow(file).read_only);
  set_read_only(file, true);
  EXPECT_TRUE(stat_no_follow(file).read_only);
  set_read_only(file, false);
  EXPECT_FALSE(stat_no_follow(file).read_only);
}

// A Unix socket bound at the path; closed when the test ends, the entry stays.
struct BoundSocket {
  explicit BoundSocket(const fs::path& path) : fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    EXPECT_LT(text.size(), sizeof address.sun_path);
    text.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << errno;
  }
  ~BoundSocket() { ::close(fd); }
  int fd;
};

// Windows has FIFOs, sockets and device nodes only as reparse points that no program but their
// maker opens: they report as such and every open is refused at once, through a link as well;
// a FIFO is never opened for reading, so nothing waits on it for a writer.
TEST_F(PlatformTest, SpecialFilesAreReparsePointsThatNeverOpen) {
  // Short folder: a socket's path must fit into its address.
  fs::path dir = fs::path("/tmp") / ("torvel-special-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{dir};
  testkit::FifoWatch fifo(dir / "pipe");
  BoundSocket socket(dir / "sock");
  fs::create_symlink(fifo.path(), dir / "to-pipe");
  struct Case {
    fs::path path;
    std::uint32_t tag;  // of the entry itself
  };
  const Case cases[] = {
      {fifo.path(), kReparseTagLxFifo},
      {dir / "sock", kReparseTagAfUnix},
      {"/dev/null", kReparseTagLxChr},
      {dir / "to-pipe", kReparseTagSymlink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    for (const EntryInfo& info : {stat_no_follow(c.path), attribute_tag_info(c.path)}) {
      EXPECT_TRUE(info.exists);
      EXPECT_TRUE(info.reparse_point);
      EXPECT_FALSE(info.regular);
      EXPECT_FALSE(info.directory);
      EXPECT_EQ(info.reparse_tag, c.tag);
    }
    for (OpenMode mode : {OpenMode::Read, OpenMode::ReadWrite, OpenMode::CreateOrTruncate, OpenMode::CreateOrOpen}) {
      for (bool exclusive : {false, true}) {
        try {
          File file = exclusive ? File::open_exclusive(c.path, mode) : File::open(c.path, mode);
          ADD_FAILURE() << "opened, mode " << static_cast<int>(mode);
        } catch (const Error& e) {
          EXPECT_EQ(e.render(), "the file cannot be accessed by the system");
        }
      }
    }
  }
  EXPECT_FALSE(fifo.opened_for_reading());
}

std::vector<std::string> entry_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A rewrite killed at any moment leaves the junction pointing at the old or the new target, never
// missing, and at most its one leftover name, which the next call clears.
TEST_F(PlatformTest, KilledJunctionRewritesNeverLoseTheJunction) {
  fs::path dir = platform.folder("flip");
  fs::create_directories(dir / "A");
  fs::create_directories(dir / "B");
  fs::path link = dir / "Current";
  create_junction(link, dir / "A");
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    SpawnOptions o;
    o.program = testkit::test_program("platform_helper");
    o.args = {"flip-junction", link.string(), (dir / "A").string(), (dir / "B").string()};
    o.stdout_mode = Stdio::Pipe;
    Process flipper = Process::spawn(o);
    ASSERT_EQ(testkit::read_bytes(flipper.stdout_pipe(), 8), "started\n");
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    flipper.kill();
    flipper.wait();
    EntryInfo info = stat_no_follow(link);
    ASSERT_TRUE(info.reparse_point);
    fs::path target = read_junction(link);
    EXPECT_TRUE(target == dir / "A" || target == dir / "B") << target;
    for (const std::string& name : entry_names(dir))
      EXPECT_TRUE(name == "A" || name == "B" || name == "Current" || name == ".junction-Current") << name;
  }
  create_junction(link, dir / "B");
  EXPECT_EQ(entry_names(dir), (std::vector<std::string>{"A", "B", "Current"}));

  // The leftovers a killed call can leave, a link or the emptied folder, go with the next call;
  // anything with content under that name stays.
  fs::create_symlink(dir / "A", dir / ".junction-Current");
  create_junction(link, dir / "A");
  fs::create_directory(dir / ".junction-Current");
  create_junction(link, dir / "B");
  EXPECT_EQ(entry_names(dir), (std::vector<std::string>{"A", "B", "Current"}));
  fs::create_directory(dir / ".junction-Current");
  write_text(dir / ".junction-Current" / "kept", "x");
  EXPECT_NE(kind_of([&] { create_junction(link, dir / "A"); }), ErrorKind::None);
  EXPECT_EQ(read_text(dir / ".junction-Current" / "kept"), "x");
  EXPECT_EQ(read_junction(link), dir / "B");
  // An empty folder turns into the junction with no leftover either.
  fs::create_directory(dir / "Next");
  create_junction(dir / "Next", dir / "A");
  EXPECT_EQ(read_junction(dir / "Next"), dir / "A");
  EXPECT_FALSE(stat_no_follow(dir / ".junction-Next").exists);
}

// As on Windows, and also for a process running as root: the read-only attribute keeps a file
// from being written, replaced and removed; an exclusive handle keeps it from being replaced,
// renamed away and removed.
TEST_F(PlatformTest, ReadOnlyAndExclusiveFilesCannotBeReplacedOrRemoved) {
  fs::path dir = platform.folder("guarded");
  fs::path file = dir / "f", other = dir / "other";
  write_text(file, "kept");
  set_read_only(file, true);
  for (OpenMode mode : {OpenMode::ReadWrite, OpenMode::CreateOrOpen, OpenMode::CreateOrTruncate})
    EXPECT_EQ(kind_of([&] { File::open(file, mode); }), ErrorKind::AccessDenied);
  EXPECT_TRUE(File::open(file, OpenMode::Read).is_open());
  write_text(other, "new");
  EXPECT_EQ(kind_of([&] { rename_replace(other, file); }), ErrorKind::AccessDenied);
  EXPECT_EQ(kind_of([&] { remove_file(file); }), ErrorKind::AccessDenied);
  EXPECT_EQ(read_text(file), "kept");
  // A read-only source may still be renamed over a writable target.
  rename_replace(file, other);
  EXPECT_EQ(read_text(other), "kept");
  remove_file(other, ReadOnly::Ignore);
  EXPECT_FALSE(stat_no_follow(other).exists);

  write_text(file, "kept");
  write_text(other, "new");
  {
    File held = File::open_exclusive(file, OpenMode::Read);
    EXPECT_EQ(kind_of([&] { rename_replace(other, file); }), ErrorKind::SharingViolation);
    EXPECT_EQ(kind_of([&] { rename_replace(file, other); }), ErrorKind::SharingViolation);
    EXPECT_EQ(kind_of([&] { remove_file(file, ReadOnly::Ignore); }), ErrorKind::SharingViolation);
  }
  EXPECT_EQ(read_text(file), "kept");
  {
    File shared = File::open(file, OpenMode::Read);  // a sharing handle does not stop them
    rename_replace(other, file);
  }
  EXPECT_EQ(read_text(file), "new");
  remove_file(file);
  EXPECT_EQ(kind_of([&] { remove_file(file); }), ErrorKind::NotFound);
  EXPECT_NE(kind_of([&] { remove_file(dir); }), ErrorKind::None);
  EXPECT_TRUE(stat_no_follow(dir).exists);
  // A link is removed itself, never its target.
  write_text(other, "target");
  fs::create_symlink(other, file);
  remove_file(file);
  EXPECT_EQ(read_text(other), "target");
}

// A file made new without sharing is held from the moment its name appears: a prober that sees
// the name never gets it while its maker has it open (and so never takes it for one nobody holds),
// and the maker never fails on a file it created.
TEST_F(PlatformTest, ANewExclusiveFileIsHeldOnceItsNameAppears) {
  const fs::path folder = platform.folder("new");
  constexpr int kRounds = 3000;
  std::atomic<int> round{-1}, probed{-1};
  std::atomic<bool> done{false};
  std::atomic<int> prober_won{0};
  std::thread prober([&] {
    while (!done.load()) {
      const int r = round.load();
      if (r < 0 || probed.load() == r) continue;
      const fs::path path = folder / std::to_string(r);
      struct stat seen {};
      if (::stat(path.c_str(), &seen) != 0) continue;
      try {
        File::open_exclusive(path, OpenMode::ReadWrite);
        ++prober_won;
      } catch (const Error&) {
      }
      probed.store(r);
    }
  });
  int maker_refused = 0;
  for (int r = 0; r < kRounds; ++r) {
    std::optional<File> held;
    round.store(r);
    try {
      held.emplace(File::open_exclusive(folder / std::to_string(r), OpenMode::CreateNew));
    } catch (const Error& e) {
      if (e.has(ErrorKind::SharingViolation)) ++maker_refused;
    }
    while (probed.load() != r) std::this_thread::yield();  // held until the prober has tried
  }
  done.store(true);
  prober.join();
  EXPECT_EQ(maker_refused, 0);
  EXPECT_EQ(prober_won.load(), 0);
}

}  // namespace
}  // namespace torvel::platform
