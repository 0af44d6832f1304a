/*
 * Checks how a pack's blocks are found and verified, with real files under a per-test folder. The
 * fixture builds a small archive in memory together with the pack description that matches it, and
 * each test puts whole, damaged or linked copies where the cache looks. Opening the pack then
 * settles the mode: a verified offline archive, else a verified cached one, else single block
 * files. Files therefore have to be in place before that call, and a later switch goes through
 * `use_archive`. Block loads check their bytes again in both modes, and failures are compared by
 * their rendered text.
 */
#include "bootstrap/block_cache.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/hash.h"
#include "platform/fs.h"
#include "tests/support/fifo_watch.h"
#include "tests/support/platform_fixture.h"

namespace torvel::bootstrap {
namespace {

// The parent folder must already exist, as the stream does not create it. A failed ASSERT returns
// from this helper alone; the calling test goes on with the failure recorded.
void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// Catches `Error` and nothing else, so another exception type still fails the test. When `f`
// returns normally the text "no error" comes back, which makes a comparison with an expected
// message fail visibly.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.render();
  }
  return "no error";
}

// A pack archive of three "blocks" with gaps between them; the cache never inflates, so the block
// bytes only need to hash right.
struct Fixture : testkit::PlatformTest {
  // Declared before `cache_root` and `offline`, whose initializers read it.
  fs::path base = platform.folder("cache");
  fs::path cache_root = base / "blocks";
  fs::path offline = base / "offline";
  std::string archive_bytes;
  Pack pack;

  void SetUp() override {
    fs::create_directory(cache_root);
    fs::create_directory(offline);
    std::vector<std::string> blocks = {std::string(300, 'a'), "second block", std::string(5000, 'c')};
    archive_bytes = "HEAD";
    for (const std::string& b : blocks) {
      Part part;
      // Taken before the block is appended, so it is the block's first byte. With the four bytes
      // of "HEAD" and three after each block, the offsets come to 4, 307 and 322, and the whole
      // archive to 5325 bytes.
      part.offset = archive_bytes.size();
      part.length = b.size();
      part.compressed = sha256_hex(b);
      // Deliberately the digest of other text than the stored bytes. A load that compared the
      // block with `hash` instead of `compressed` would fail in these tests.
      part.hash = sha256_hex("plain " + b);
      pack.ranges.push_back(part);
      archive_bytes += b + "gap";
    }
    pack.format = 1;
    pack.runtime = "wheel";
    pack.size = archive_bytes.size();
    pack.sha256 = sha256_hex(archive_bytes);
  }

  // The pack's digest names both this folder and the offline archive, so these paths are right
  // only once SetUp has filled in `pack.sha256`.
  fs::path folder() const { return cache_root / pack.sha256; }
  fs::path offline_archive() const { return offline / (pack.sha256 + ".zip"); }
  fs::path cached_archive() const { return folder() / "archive.zip"; }
  std::string block_bytes(const Part& p) const { return archive_bytes.substr(p.offset, p.length); }

  PackSource open(const CancelTest& cancel = never_cancel()) {
    return open_pack_source(pack, cache_root, offline, true, cancel);
  }
};

using OpenPackSource = Fixture;

TEST_F(OpenPackSource, VerifiedOfflineArchiveComesBeforeTheCachedOne) {
  fs::create_directory(folder());
  write_bytes(offline_archive(), archive_bytes);
  write_bytes(cached_archive(), archive_bytes);
  PackSource source = open();
  ASSERT_TRUE(source.archive_mode());
  EXPECT_EQ(source.archive_path, offline_archive());
  EXPECT_EQ(source.folder, folder());
  EXPECT_TRUE(source.network_allowed);
}

TEST_F(OpenPackSource, BadOfflineArchivesArePassedOverWithoutError) {
  std::string wrong = archive_bytes;
  // Byte 10 lies in the first block (4 to 303). Flipping one bit keeps the size, so only the
  // checksum can reject this copy.
  wrong[10] ^= 1;
  struct Case {
    const char* name;
    std::string offline;  // content of the offline archive
    bool cached;          // a valid archive.zip as well
  } cases[] = {
      {"one byte short", archive_bytes.substr(0, archive_bytes.size() - 1), true},
      {"same size, wrong bytes", wrong, true},
      {"one byte short, nothing cached", archive_bytes.substr(0, archive_bytes.size() - 1), false},
      {"a folder", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, be it a file or a folder; a path that does not exist is
    // no error here. Removing the pack folder also drops the earlier `archive.zip`, so a case with
    // `cached` false really has none.
    fs::remove_all(offline_archive());
    fs::remove_all(folder());
    fs::create_directory(folder());
    // The case name doubles as the switch, so renaming the case changes what is tested. The
    // `string_view` makes this a comparison of text; two plain `const char*` would be compared by
    // address.
    if (std::string_view(c.name) == "a folder")
      fs::create_directory(offline_archive());
    else
      write_bytes(offline_archive(), c.offline);
    if (c.cached) write_bytes(cached_archive(), archive_bytes);
    PackSource source = open();
    if (c.cached) {
      ASSERT_TRUE(source.archive_mode());
      EXPECT_EQ(source.archive_path, cached_archive());
    } else {
      EXPECT_FALSE(source.archive_mode());
      EXPECT_FALSE(source.archive_path);
    }
  }
}

TEST_F(OpenPackSource, WrongCachedArchiveMeansCacheMode) {
  fs::create_directory(folder());
  // One byte too many is enough to reject the cached copy. That is no error: the source falls back
  // to single block files.
  write_bytes(cached_archive(), archive_bytes + "x");
  PackSource source = open();
  EXPECT_FALSE(source.archive_mode());
  EXPECT_FALSE(source.archive_path);
}

TEST_F(OpenPackSource, OfflineArchiveMayBeALink) {
  fs::path real = base / "media.zip";
  write_bytes(real, archive_bytes);
  fs::create_symlink(real, offline_archive());
  PackSource source = open();
  ASSERT_TRUE(source.archive_mode());
  // The path reported is that of the link, not of `media.zip` behind it. The cached archive is
  // stricter and may not be a link at all.
  EXPECT_EQ(source.archive_path, offline_archive());
}

// A FIFO in place of the offline archive, or behind a link there, is passed over like any archive
// that does not open; it is never opened for reading, where the run would wait for a writer.
TEST_F(OpenPackSource, AFifoForTheOfflineArchiveIsNeverOpened) {
  for (bool through_link : {false, true}) {
    SCOPED_TRACE(through_link ? "link to a FIFO" : "FIFO");
    fs::remove_all(offline_archive());
    fs::remove_all(base / "pipe");
    fs::remove_all(folder());
    fs::create_directory(folder());
    // Gives the open a valid archive to fall back on, so the result shows that the FIFO was passed
    // over and the search went on.
    write_bytes(cached_archive(), archive_bytes);
    testkit::FifoWatch fifo(through_link ? base / "pipe" : offline_archive());
    if (through_link) fs::create_symlink(fifo.path(), offline_archive());
    PackSource source = open();
    ASSERT_TRUE(source.archive_mode());
    EXPECT_EQ(source.archive_path, cached_archive());
    EXPECT_FALSE(fifo.opened_for_reading());
  }
}

TEST_F(OpenPackSource, LinkedCachedArchiveOrPackFolderFails) {
  // A valid archive behind the link: the link itself is what is refused.
  fs::path real = base / "elsewhere.zip";
  write_bytes(real, archive_bytes);
  fs::create_directory(folder());
  fs::create_symlink(real, cached_archive());
  EXPECT_EQ(message_of([&] { open(); }), "redirected path");

  // The junction needs the folder's name to be free. This also removes the linked archive of the
  // first half, so the second error can come only from the folder itself.
  fs::remove_all(folder());
  fs::path real_folder = base / "real-folder";
  fs::create_directory(real_folder);
  platform::create_junction(folder(), real_folder);
  EXPECT_EQ(message_of([&] { open(); }), "redirected path");
}

TEST_F(OpenPackSource, MissingFoldersAndTheCancelTest) {
  fs::remove_all(offline);
  PackSource source = open();
  // `symlink_status` does not follow links, so this holds only for a real folder at that path,
  // created by the open although the offline folder is gone.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder())));
  EXPECT_FALSE(source.archive_mode());

  // One level only: without the cache root the creation fails with the system's error.
  fs::remove_all(cache_root);
  try {
    open();
    FAIL() << "opened without cache root";
  } catch (const Error& e) {
    EXPECT_TRUE(e.has(ErrorKind::NotFound)) << e.render();
  }
  EXPECT_FALSE(fs::exists(cache_root));

  // The cancel test comes before anything else is looked at.
  int asked = 0;
  // The test answers true on its first call. The cache root is still missing here, so an attempt
  // to create the pack folder first would have given the NotFound error instead of this message.
  EXPECT_EQ(message_of([&] { open([&] { return ++asked > 0; }); }), "preparation cancelled");
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(fs::exists(cache_root));
}

using VerifyFile = Fixture;

TEST_F(VerifyFile, SizeThenChecksum) {
  fs::path path = base / "f";
  write_bytes(path, "");
  platform::File empty = platform::File::open(path, platform::OpenMode::Read);
  EXPECT_NO_THROW(verify_file(empty, 0, sha256_hex("")));
  // The same digest has just passed, so the wrong size alone causes this failure.
  EXPECT_EQ(message_of([&] { verify_file(empty, 1, sha256_hex("")); }), "incorrect file size");

  // Larger than one read piece, so the pieces have to join up.
  std::string big(VERIFY_PIECE_SIZE * 2 + 17, 'z');
  // Marks the first byte of the second piece. Without it the full pieces would be identical, and
  // hashing one of them twice would go unnoticed; the 17 extra bytes add a short last piece.
  big[VERIFY_PIECE_SIZE] = 'y';
  write_bytes(path, big);
  platform::File file = platform::File::open(path, platform::OpenMode::Read);
  EXPECT_NO_THROW(verify_file(file, big.size(), sha256_hex(big)));
  EXPECT_EQ(message_of([&] { verify_file(file, big.size(), sha256_hex(big + "!")); }), "file checksum mismatch");
  std::string upper = sha256_hex(big);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Digests are compared as text, case included, so an expected value in upper case never matches.
  EXPECT_EQ(message_of([&] { verify_file(file, big.size(), upper); }), "file checksum mismatch");
}

using LoadBlock = Fixture;

TEST_F(LoadBlock, FromTheArchiveInArchiveMode) {
  std::string damaged = archive_bytes;
  // Damages only the first byte of the middle block, at offset 307. The archive as a whole no
  // longer verifies, yet its neighbours still load, because each block is checked against its own
  // digest.
  damaged[pack.ranges[1].offset] ^= 1;
  write_bytes(offline_archive(), damaged);
  // A damaged archive would not verify; the transport's switch takes it as it is.
  PackSource source = open();
  ASSERT_FALSE(source.archive_mode());
  source.use_archive(platform::File::open(offline_archive(), platform::OpenMode::Read), offline_archive());
  // Block files are never consulted in archive mode.
  write_bytes(source.block_path(pack.ranges[1]), block_bytes(pack.ranges[1]));

  EXPECT_EQ(load_block(source, pack.ranges[0]), block_bytes(pack.ranges[0]));
  EXPECT_EQ(message_of([&] { load_block(source, pack.ranges[1]); }), "block checksum mismatch");
  EXPECT_EQ(load_block(source, pack.ranges[2]), block_bytes(pack.ranges[2]));
}

TEST_F(LoadBlock, PartPastTheEndOfAShortArchive) {
  fs::path short_archive = base / "short.zip";
  // Leaves 332 bytes: the middle block ends at 319 and is complete, while the last has 10 of its
  // 5000 bytes. The load must report the short read rather than return a partial block.
  write_bytes(short_archive, archive_bytes.substr(0, pack.ranges[2].offset + 10));
  PackSource source = open();
  source.use_archive(platform::File::open(short_archive, platform::OpenMode::Read), short_archive);
  EXPECT_EQ(load_block(source, pack.ranges[1]), block_bytes(pack.ranges[1]));
  EXPECT_EQ(message_of([&] { load_block(source, pack.ranges[2]); }), "failed to fill whole buffer");
}

TEST_F(LoadBlock, FromBlockFilesWithEachFailureInOrder) {
  PackSource source = open();
  ASSERT_FALSE(source.archive_mode());
  const Part& part = pack.ranges[2];
  std::string good = block_bytes(part);
  std::string flipped = good;
  flipped[0] ^= 1;
  struct Case {
    const char* name;
    std::optional<std::string> file;
    const char* expected;
  } cases[] = {
      {"missing", std::nullopt, "cache miss"},
      {"one byte longer", good + "x", "incorrect cached size"},
      // Wrong length and wrong content: the length is looked at first.
      {"one byte short and wrong", flipped.substr(1), "incorrect cached size"},
      {"right length, wrong content", flipped, "block checksum mismatch"},
      {"good", good, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the file of the previous case, so that "missing" would hold wherever it stood in the
    // table.
    fs::remove(source.block_path(part));
    if (c.file) write_bytes(source.block_path(part), *c.file);
    std::string expected = c.expected;
    if (expected.empty()) {
      EXPECT_EQ(load_block(source, part), good);
    } else {
      EXPECT_EQ(message_of([&] { load_block(source, part); }), expected);
    }
  }
  // A bad block file is left as it is for the transport to replace.
  EXPECT_TRUE(fs::exists(source.block_path(part)));
}

TEST_F(LoadBlock, OneReusedBufferHoldsExactlyEachBlock) {
  // Longer, shorter, longest, shorter again, with a failed load in between: nothing of an earlier
  // block or of the failure may show in a later one.
  const std::size_t order[] = {0, 1, 2, 1, 0};
  // Opened before the offline archive is written, so it stays in cache mode; `archived` below
  // finds the archive. Opening also creates the pack folder that the block files go into.
  PackSource cached = open();
  for (const Part& part : pack.ranges) write_bytes(cached.block_path(part), block_bytes(part));
  write_bytes(offline_archive(), archive_bytes);
  PackSource archived = open();
  ASSERT_TRUE(archived.archive_mode());

  for (PackSource* source : {&cached, &archived}) {
    SCOPED_TRACE(source->archive_mode() ? "archive mode" : "cache mode");
    std::string buffer = "stale bytes from before";
    for (std::size_t i : order) {
      load_block_into(*source, pack.ranges[i], buffer);
      EXPECT_EQ(buffer, block_bytes(pack.ranges[i])) << i;
    }
    Part wrong = pack.ranges[2];
    // Asks for the 5000 bytes of the last block under the digest of the first. In cache mode the
    // digest leads to the first block's file, and 300 bytes are the wrong size; in archive mode
    // 5000 bytes are read at offset 322 and fail the checksum.
    wrong.compressed = pack.ranges[0].compressed;
    EXPECT_EQ(message_of([&] { load_block_into(*source, wrong, buffer); }),
              source->archive_mode() ? "block checksum mismatch" : "incorrect cached size");
    load_block_into(*source, pack.ranges[1], buffer);
    EXPECT_EQ(buffer, block_bytes(pack.ranges[1]));
  }
}

TEST_F(LoadBlock, LinkedBlockFileIsRefusedNotFollowed) {
  PackSource source = open();
  const Part& part = pack.ranges[0];
  fs::path real = base / "block";
  // The target holds the right bytes, so following the link would succeed; the error can come only
  // from the link.
  write_bytes(real, block_bytes(part));
  fs::create_symlink(real, source.block_path(part));
  EXPECT_EQ(message_of([&] { load_block(source, part); }), "redirected path");
}

}  // namespace
}  // namespace torvel::bootstrap
