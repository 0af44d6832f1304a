// The demo release as the build makes it: the seed payload built into the program and the pack
// archives its manifests describe.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "bootstrap/payload.h"
#include "bootstrap/seed.h"
#include "bootstrap/zip.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/release_builder.h"

namespace torvel::bootstrap {
namespace {

using testkit::build_release;
using testkit::demo_release_spec;

// The span views the string without copying it, so the string must stay alive and unchanged while
// a reader such as the ZipReader below uses it.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Inflates one block in a single call. The expected size is an upper bound: a shorter block is
// returned at its true length, and one that does not end within expected + 1 bytes fails the
// Z_STREAM_END check.
std::string inflate_block(std::string_view compressed, std::size_t expected) {
  std::string out(expected + 1, '\0');
  z_stream z{};
  // Negative window bits select raw deflate with no zlib header or checksum, which is how zip
  // entries store their data.
  inflateInit2(&z, -15);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  // What is left in avail_out was never written. A 10-byte block leaves expected + 1 - 10 bytes
  // over, so the string shrinks to 10.
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

#ifdef TORVEL_SEED_IS_DEMO
// The SeedPayload tests expect the demo's exact names, versions and bytes, so they skip when this
// is false. The ReleaseBuilder test builds its own release and runs either way.
constexpr bool kSeedIsDemo = true;
#else
constexpr bool kSeedIsDemo = false;  // -DTORVEL_PAYLOAD_ARCHIVE built a real release in
#endif

TEST(SeedPayload, ParsesWithTheEnginePackFirstAndOnlyTheLiteralFilesLeft) {
  if (!kSeedIsDemo) GTEST_SKIP() << "the build embeds another payload archive";
  Payload payload = parse_payload(seed_payload(), std::nullopt);
  std::vector<std::string> runtimes;
  // The reader moves the pack with the engine to the front and keeps the others in archive order.
  for (const Pack& p : payload.packs) runtimes.push_back(p.runtime);
  // Archive order is desktop, client, host.
  EXPECT_EQ(runtimes, (std::vector<std::string>{"host", "desktop", "client"}));
  EXPECT_EQ(payload.packs[0].engine, std::optional<std::string>("bun-v1"));
  EXPECT_EQ(payload.packs[0].files.at(0).path, HOST_ENGINE_PATH);

  std::vector<std::string> files;
  for (const auto& [path, bytes] : payload.files) files.push_back(path);
  EXPECT_EQ(files, (std::vector<std::string>{"VERSION.txt", "connector/QEL.Torvel.Connector.dll", "connector/version.txt"}));
  EXPECT_EQ(payload.files.at("VERSION.txt"), "0.7.4\r\n");
  EXPECT_EQ(payload.files.at("connector/version.txt"), "0.5.38\r\n");
  // The program's own version and the seed's VERSION.txt have to change together, the file's text
  // having a line end as well.
  EXPECT_EQ(SETUP_VERSION, "0.7.4");

  // The files the staged release must hold later on.
  std::set<std::string> product;
  // Only files listed in the packs are collected. A required path delivered as a copy or a literal
  // would count as absent here.
  for (const Pack& p : payload.packs)
    for (const FilePlan& f : p.files) product.insert(f.path);
  for (const char* required : {"desktop/QEL Torvel.exe", "desktop/resources/QEL.Torvel.Host/QEL.Torvel.Host.exe",
                               "desktop/resources/QEL.Torvel.Connector.Install.exe",
                               "desktop/resources/QEL.Torvel.Launcher.exe", "desktop/resources/QEL.Torvel.Uninstall.exe"})
    EXPECT_TRUE(product.contains(required)) << required;
}

TEST(SeedPayload, EmbeddedFilesAreTheLiteralFiles) {
  if (!kSeedIsDemo) GTEST_SKIP() << "the build embeds another payload archive";
  auto files = load_embedded_payload_files();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files.at("connector/QEL.Torvel.Connector.dll"), "demo connector plugin\n");
}

// This holds only while the builder gives the same bytes for the same spec on every run, and while
// fake_product is the same program the seed was built with.
TEST(SeedPayload, IsTheDemoReleaseTheBuilderMakes) {
  if (!kSeedIsDemo) GTEST_SKIP() << "the build embeds another payload archive";
  // Tests can rebuild the seed's packs byte for byte.
  // The build's demo carries the fake product as its host engine.
  auto built = build_release(demo_release_spec("0.7.4", testkit::test_program("fake_product")));
  auto seed = seed_payload();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(seed.data()), seed.size()), built.payload);
}

TEST(ReleaseBuilder, PackArchivesHoldOneDeflateEntryPerBlockAtTheDescribedRanges) {
  testkit::PlatformRoot root;
  testkit::BuildOptions options;
  // With a pack folder set, the builder also writes each archive to disk and fills in
  // archive_path. The unzip check at the end needs those files.
  options.pack_folder = root.folder("packs");
  auto built = build_release(demo_release_spec(), options);
  Payload payload = parse_payload(bytes_of(built.payload), std::nullopt);
  ASSERT_EQ(payload.packs.size(), built.packs.size());
  for (const auto& bp : built.packs) {
    const Pack& pack = bp.manifest;
    EXPECT_EQ(pack.sha256, sha256_hex(bp.archive));
    EXPECT_EQ(pack.size, bp.archive.size());
    ASSERT_TRUE(bp.archive_path);
    EXPECT_EQ(bp.archive_path->filename(), pack.sha256 + ".zip");
    std::ifstream in(*bp.archive_path, std::ios::binary);
    std::stringstream on_disk;
    on_disk << in.rdbuf();
    EXPECT_EQ(on_disk.str(), bp.archive);

    // Block data starts after a 30-byte zip local header and the entry's name, a 64-digit hash: 30
    // + 64 = 94. A first block of 100 bytes ends at 194, so the next one starts at 288.
    std::uint64_t expected_offset = 94;
    std::map<std::string, std::string> blocks;  // hash -> uncompressed bytes
    for (const Part& part : pack.ranges) {
      EXPECT_EQ(part.offset, expected_offset);
      std::string compressed = bp.block_bytes(part);
      // A part carries two hashes: "compressed" covers the deflate bytes as stored, "hash" the
      // block after inflating.
      EXPECT_EQ(sha256_hex(compressed), part.compressed);
      std::string block = inflate_block(compressed, BLOCK_SIZE);
      EXPECT_EQ(sha256_hex(block), part.hash);
      blocks[part.hash] = block;
      expected_offset = part.offset + part.length + 94;
    }
    // The loop ends one header too far, hence the - 94. Each entry then adds a central directory
    // record of 46 + 64 = 110 bytes, and the end record takes 22. One 100-byte block gives 288 -
    // 94 + 110 + 22 = 326.
    EXPECT_EQ(pack.size, expected_offset - 94 + 110 * pack.ranges.size() + 22);

    // The same archive read as a zip: entries named by their block hash.
    ZipReader zip(bytes_of(bp.archive));
    ASSERT_EQ(zip.size(), pack.ranges.size());
    for (std::size_t i = 0; i < zip.size(); ++i) {
      EXPECT_EQ(zip.entry(i).name, pack.ranges[i].hash);
      EXPECT_EQ(zip.read(i, BLOCK_SIZE + 1), blocks[pack.ranges[i].hash]);
    }
    // Files are their blocks in order.
    for (const FilePlan& f : pack.files) {
      std::string joined;
      // at() throws if a file names a block for which the pack has no range, which fails the test.
      for (const auto& b : f.blocks) joined += blocks.at(b);
      EXPECT_EQ(joined.size(), f.size);
      EXPECT_EQ(sha256_hex(joined), f.hash);
    }
  }
  // One file of the demo spans two blocks.
  const auto& client = built.pack("client").manifest;
  // With single-block files alone, the joining above could not show that the order of blocks is
  // kept.
  EXPECT_EQ(client.files.at(0).blocks.size(), 2u);
  // An independent zip tool agrees the archives are sound.
  std::string command = "unzip -tqq '" + options.pack_folder->string() + "/" + client.sha256 + ".zip' >/dev/null";
  // The -t switch checks every entry's CRC without extracting. The result is 0 only if unzip could
  // be run and found nothing wrong, so the test needs unzip on the PATH.
  EXPECT_EQ(std::system(command.c_str()), 0);
}

}  // namespace
}  // namespace torvel::bootstrap
