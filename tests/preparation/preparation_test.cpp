// Payload preparation end to end: the real fake product as host engine, the loopback release
// server, real block cache, temporary and stage folders.
#include "bootstrap/preparation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bootstrap/block_cache.h"
#include "bootstrap/payload.h"
#include "bootstrap/worker.h"
#include "common/error.h"
#include "common/hash.h"
#include "common/json.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "tests/support/error_text.h"
#include "tests/support/fake_product_log.h"
#include "tests/support/file_bytes.h"
#include "tests/support/release_builder.h"
#include "tests/support/release_server.h"

namespace torvel::bootstrap {
namespace {

using namespace std::chrono_literals;
using json::Value;

using testkit::read_all;
using testkit::write_all;

// Every regular file below `root`, relative path -> bytes.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) out[fs::relative(entry.path(), root).generic_string()] = read_all(entry.path());
  return out;
}

std::size_t entries_in(const fs::path& folder) {
  if (!fs::exists(folder)) return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

const std::string kShared = std::string(BLOCK_SIZE, 's');

// host (engine: the fake product), client (a three-block file, a small one, one block also used by
// the tools pack), tools; one copy and the literal files.
testkit::ReleaseSpec product_spec(bool with_engine = true, std::uint64_t client_seed = 3) {
  testkit::ReleaseSpec spec;
  if (with_engine)
    spec.runtimes.push_back(
        {"host", "bun-v1", {testkit::ReleaseFile::from_file(std::string(HOST_ENGINE_PATH), testkit::test_program("fake_product"))}});
  spec.runtimes.push_back({"client",
                           std::nullopt,
                           {testkit::ReleaseFile::generated("desktop/client/big.bin", 2 * BLOCK_SIZE + 7000, client_seed),
                            testkit::ReleaseFile::text("desktop/QEL Torvel.exe", "product"),
                            testkit::ReleaseFile::text("desktop/client/shared.bin", kShared)}});
  spec.runtimes.push_back({"tools",
                           std::nullopt,
                           {testkit::ReleaseFile::text("desktop/tools/shared-too.bin", kShared + "tail"),
                            testkit::ReleaseFile::generated("desktop/tools/t.bin", 90000, 9)}});
  spec.copies.push_back({"desktop/QEL Torvel.exe", "desktop/resources/QEL.Torvel.Launcher.exe"});
  spec.literals.push_back({"connector/version.txt", "0.5.38\r\n"});
  return spec;
}

class Preparation : public testkit::ReleaseServerTest {
 protected:
  fs::path base = platform.folder("prep");
  fs::path temp = platform.folder("prep/tmp");
  fs::path cache_root = platform.folder("prep/blocks");
  fs::path offline = base / "offline";
  fs::path updates = platform.folder("prep/updates");
  testkit::ScopedEnv tmpdir{"TMPDIR", temp.string()};
  testkit::FakeProductLog fake{base};
  ScopedWorkerTimings timings{WorkerTimings{.line_timeout = 5s, .exit_polls = 100, .exit_poll_interval = 20ms}};
  ScopedTransportTimings pauses{TransportTimings{.retry_pauses = {1ms, 1ms}}};

  testkit::BuiltRelease release;

  void build(const testkit::ReleaseSpec& spec) {
    release = testkit::build_release(spec);
    for (const testkit::BuiltPack& pack : release.packs)
      server.serve(testkit::LoopbackServer::pack_path(pack.sha256), pack.archive);
  }

  PreparationRequest request(std::optional<fs::path> installation = std::nullopt, bool network = true) const {
    PreparationRequest r;
    r.installation = std::move(installation);
    r.payload_bytes = {reinterpret_cast<const std::uint8_t*>(release.payload.data()), release.payload.size()};
    r.cache_root = cache_root;
    r.offline_root = offline;
    r.network = network;
    r.worker_errors_final = false;
    return r;
  }

  // Stages into `updates`; the staged tree, or the rendered error.
  std::variant<std::map<std::string, std::string>, std::string> stage(const PreparationRequest& r,
                                                                      const CancelTest& cancel = never_cancel()) {
    try {
      std::optional<TempDir> staged = prepare_payload(r, updates, cancel);
      EXPECT_TRUE(staged.has_value());
      EXPECT_EQ(staged->path().parent_path(), updates);
      EXPECT_TRUE(staged->path().filename().string().starts_with("stage-"));
      return tree(staged->path());
    } catch (const Error& e) {
      return e.render();
    }
  }

  void expect_shared_block_in_client_folder_only() const;

  // Host engines that got as far as receiving the request.
  std::size_t worker_starts() const { return fake.events("request").size(); }

  // A host engine that went through the whole conversation: a reply for every pack, its input
  // closed by the setup program, exit code 0.
  bool worker_completed(std::size_t runs_before) const {
    std::vector<Value> exits = fake.events("exit");
    return fake.events("input closed").size() == runs_before + 1 && exits.size() == runs_before + 1 &&
           exits.back()["code"] == 0 && fake.events("reply").size() == (runs_before + 1) * release.packs.size();
  }

  std::vector<testkit::RecordedRequest> pack_requests_of(const std::string& runtime) const {
    std::vector<testkit::RecordedRequest> out;
    for (const auto& r : server.requests())
      if (r.target == testkit::LoopbackServer::pack_path(release.pack(runtime).sha256)) out.push_back(r);
    return out;
  }

  // The staged tree every good run must produce.
  std::map<std::string, std::string> expected_tree(const testkit::ReleaseSpec& spec) const {
    std::map<std::string, std::string> out;
    for (const auto& runtime : spec.runtimes)
      for (const auto& file : runtime.files) {
        if (file.bytes) out[file.path] = *file.bytes;
        if (file.source) out[file.path] = read_all(*file.source);
      }
    Payload parsed = parse_payload(
        {reinterpret_cast<const std::uint8_t*>(release.payload.data()), release.payload.size()}, std::nullopt);
    for (const auto& [path, bytes] : parsed.files) out[path] = bytes;
    return out;
  }

  void TearDown() override {
    // Nothing of a run stays in the temporary folder, whatever its outcome, and no child outlives it.
    EXPECT_EQ(entries_in(temp), 0u);
    // Only checked blocks stay in the cache: every block file's content hashes to its name.
    if (fs::exists(cache_root)) {
      for (const auto& entry : fs::recursive_directory_iterator(cache_root))
        if (entry.is_regular_file()) {
          EXPECT_EQ(sha256_hex(read_all(entry.path())), entry.path().filename().string()) << entry.path();
        }
    }
    for (const platform::ProcessEntry& p : platform::process_snapshot())
      EXPECT_FALSE(p.image.filename() == HOST_ENGINE_FILE_NAME && p.image.string().starts_with(temp.string()))
          << "process " << p.pid << " outlived the run";
  }
};

using Staged = std::map<std::string, std::string>;

void expect_generated_content(const Staged& staged, const Staged& expected) {
  // Generated files are compared by hash to keep failure output short.
  ASSERT_EQ(staged.size(), expected.size());
  for (const auto& [path, bytes] : expected) {
    auto it = staged.find(path);
    ASSERT_NE(it, staged.end()) << path;
    EXPECT_EQ(sha256_hex(it->second), sha256_hex(bytes)) << path;
  }
}

TEST_F(Preparation, HostEngineStagesAndLocalAssemblyGivesTheSameRelease) {
  testkit::ReleaseSpec spec = product_spec();
  build(spec);
  fake.scenario(Value::object());
  auto through_engine = stage(request());
  ASSERT_TRUE(std::holds_alternative<Staged>(through_engine)) << std::get<std::string>(through_engine);
  EXPECT_TRUE(worker_completed(0));
  Staged expected = expected_tree(spec);
  expected["desktop/resources/QEL.Torvel.Launcher.exe"] = "product";
  // The generated files are not in the release description as bytes: take them from the release's own packs.
  for (const auto& [path, bytes] : std::get<Staged>(through_engine))
    if (!expected.count(path)) expected[path] = bytes;
  expect_generated_content(std::get<Staged>(through_engine), expected);

  // A host engine that speaks another protocol: local assembly stages the same tree.
  fs::remove_all(cache_root);
  fs::create_directory(cache_root);
  fake.scenario(Value{{"handshake", "TORVEL_INSTALLER_V2"}});
  // With worker errors final, that is the end of it.
  PreparationRequest final_errors = request();
  final_errors.worker_errors_final = true;
  EXPECT_EQ(std::get<std::string>(stage(final_errors)), "incompatible worker");
  EXPECT_EQ(entries_in(updates), 0u);
  std::size_t starts_before = fake.events("start").size();
  auto locally = stage(request());
  ASSERT_TRUE(std::holds_alternative<Staged>(locally)) << std::get<std::string>(locally);
  EXPECT_EQ(std::get<Staged>(locally), std::get<Staged>(through_engine));
  // The second host engine was started but refused at its first line, before any request: the
  // release can only have come from local assembly, which fetched the blocks again.
  EXPECT_EQ(fake.events("start").size(), starts_before + 1);
  EXPECT_EQ(worker_starts(), 1u);
  EXPECT_EQ(fake.events("reply").size(), release.packs.size());
  EXPECT_FALSE(pack_requests_of("client").empty());
  EXPECT_FALSE(pack_requests_of("tools").empty());
}

TEST_F(Preparation, DownloadFailureInsideTheWorkerIsFinal) {
  build(product_spec());
  fake.scenario(Value::object());
  // The host engine itself is fetched first; the next range (a block the child asks for) is a 404.
  server.script({testkit::Answer::normal(), testkit::Answer::with_status(404)});
  auto result = stage(request());
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_TRUE(std::get<std::string>(result).starts_with("runtime download failed")) << std::get<std::string>(result);
  // The 404 answered the client blocks the host engine asked for...
  EXPECT_EQ(worker_starts(), 1u);
  std::vector<testkit::RecordedRequest> all = server.requests();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().target, testkit::LoopbackServer::pack_path(release.pack("client").sha256));
  // ...and no local assembly followed: it would have asked for the client blocks again and for
  // the tools blocks.
  EXPECT_EQ(pack_requests_of("client").size(), 1u);
  EXPECT_TRUE(pack_requests_of("tools").empty());
  EXPECT_EQ(entries_in(updates), 0u);
}

TEST_F(Preparation, PayloadWithoutEngineStagesWithoutAChild) {
  testkit::ReleaseSpec spec = product_spec(/*with_engine=*/false);
  // The first pack's first file is a program that would log its start, were it taken for the host
  // engine.
  spec.runtimes[0].files.insert(spec.runtimes[0].files.begin(),
                                testkit::ReleaseFile::from_file("desktop/client/tool.exe", testkit::test_program("fake_product")));
  build(spec);
  fake.scenario(Value::object());
  auto result = stage(request());
  ASSERT_TRUE(std::holds_alternative<Staged>(result)) << std::get<std::string>(result);
  EXPECT_TRUE(fake.events("start").empty());
  EXPECT_EQ(std::get<Staged>(result).at("desktop/client/tool.exe"), read_all(testkit::test_program("fake_product")));
  EXPECT_EQ(std::get<Staged>(result).at("desktop/QEL Torvel.exe"), "product");
  EXPECT_EQ(std::get<Staged>(result).at("desktop/resources/QEL.Torvel.Launcher.exe"), "product");
  EXPECT_EQ(std::get<Staged>(result).at("connector/version.txt"), "0.5.38\r\n");
  // With worker errors final, the missing role itself ends the run.
  PreparationRequest final_errors = request();
  final_errors.worker_errors_final = true;
  EXPECT_EQ(std::get<std::string>(stage(final_errors)), "no installer role");
  EXPECT_TRUE(fake.events("start").empty());
  EXPECT_EQ(entries_in(updates), 0u);
}

TEST_F(Preparation, BlockSharedByTwoPacksIsFetchedOnce) {
  build(product_spec(/*with_engine=*/false));
  // Local assembly in prepare mode: every block cached, none staged, the shared one once.
  EXPECT_FALSE(prepare_payload(request(), std::nullopt, never_cancel()).has_value());
  EXPECT_EQ(entries_in(updates), 0u);
  expect_shared_block_in_client_folder_only();
  fs::remove_all(cache_root);
  fs::create_directory(cache_root);

  auto result = stage(request());
  ASSERT_TRUE(std::holds_alternative<Staged>(result)) << std::get<std::string>(result);
  EXPECT_EQ(std::get<Staged>(result).at("desktop/tools/shared-too.bin"), kShared + "tail");
  expect_shared_block_in_client_folder_only();
}

void Preparation::expect_shared_block_in_client_folder_only() const {
  // The shared block lies in the client pack's cache folder only; every other block is cached.
  const Pack& client = release.pack("client").manifest;
  const Pack& tools = release.pack("tools").manifest;
  std::string shared_hash = sha256_hex(kShared);
  auto part_of = [&](const Pack& p) -> const Part* {
    for (const Part& part : p.ranges)
      if (part.hash == shared_hash) return &part;
    return nullptr;
  };
  ASSERT_NE(part_of(client), nullptr);
  ASSERT_NE(part_of(tools), nullptr);
  EXPECT_TRUE(fs::exists(cache_root / client.sha256 / part_of(client)->compressed));
  EXPECT_FALSE(fs::exists(cache_root / tools.sha256 / part_of(tools)->compressed));
  for (const Pack* pack : {&client, &tools})
    for (const Part& part : pack->ranges)
      if (part.hash != shared_hash) {
        EXPECT_TRUE(fs::exists(cache_root / pack->sha256 / part.compressed)) << pack->runtime;
      }
}

TEST_F(Preparation, UpdateFetchesOnlyChangedBlocksAndAFullInstallNeedsNoNetwork) {
  // The installed older version: the same release but for one changed file.
  testkit::ReleaseSpec old_spec = product_spec(/*with_engine=*/false, /*client_seed=*/4);
  build(old_spec);
  auto old_tree = stage(request());
  ASSERT_TRUE(std::holds_alternative<Staged>(old_tree)) << std::get<std::string>(old_tree);
  fs::path installed = base / "installed" / "0.7.3";
  for (const auto& [path, bytes] : std::get<Staged>(old_tree))
    if (path.starts_with("desktop/")) write_all(installed / path.substr(8), bytes);

  fs::remove_all(cache_root);
  fs::create_directory(cache_root);
  testkit::ReleaseSpec new_spec = product_spec(/*with_engine=*/false, /*client_seed=*/3);
  build(new_spec);
  std::size_t before = server.requests().size();
  auto updated = stage(request(installed));
  ASSERT_TRUE(std::holds_alternative<Staged>(updated)) << std::get<std::string>(updated);
  // Only big.bin's three blocks changed: exactly those were fetched, from the client pack, and
  // nothing from tools.
  const Pack& client = release.pack("client").manifest;
  const std::vector<std::string>& changed = client.files.at(0).blocks;
  ASSERT_EQ(client.files.at(0).path, "desktop/client/big.bin");
  ASSERT_EQ(changed.size(), 3u);
  std::set<fs::path> expected_cached, cached;
  for (const Part& part : client.ranges)
    if (std::find(changed.begin(), changed.end(), part.hash) != changed.end())
      expected_cached.insert(cache_root / client.sha256 / part.compressed);
  for (const auto& entry : fs::recursive_directory_iterator(cache_root))
    if (entry.is_regular_file()) cached.insert(entry.path());
  EXPECT_EQ(cached, expected_cached);
  std::vector<testkit::RecordedRequest> all = server.requests();
  ASSERT_GT(all.size(), before);
  for (std::size_t i = before; i < all.size(); ++i)
    EXPECT_EQ(all[i].target, testkit::LoopbackServer::pack_path(client.sha256));

  // With every block installed, the run needs no network at all.
  fs::path current = base / "installed" / "0.7.4";
  for (const auto& [path, bytes] : std::get<Staged>(updated))
    if (path.starts_with("desktop/")) write_all(current / path.substr(8), bytes);
  fs::remove_all(cache_root);
  fs::create_directory(cache_root);
  before = server.requests().size();
  auto offline_run = stage(request(current, /*network=*/false));
  ASSERT_TRUE(std::holds_alternative<Staged>(offline_run)) << std::get<std::string>(offline_run);
  EXPECT_EQ(std::get<Staged>(offline_run), std::get<Staged>(updated));
  EXPECT_EQ(server.requests().size(), before);
  for (const auto& entry : fs::recursive_directory_iterator(cache_root)) EXPECT_FALSE(entry.is_regular_file()) << entry.path();
}

TEST_F(Preparation, PrepareModeFillsTheCacheOnly) {
  build(product_spec());
  fake.scenario(Value::object());
  std::optional<TempDir> result = prepare_payload(request(), std::nullopt, never_cancel());
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(entries_in(updates), 0u);
  // Every block of every pack is cached.
  for (const testkit::BuiltPack& pack : release.packs)
    for (const Part& part : pack.manifest.ranges)
      EXPECT_TRUE(fs::exists(cache_root / pack.sha256 / part.compressed)) << pack.runtime;
}

TEST_F(Preparation, RefusedLinksFallBackToCopies) {
  build(product_spec(/*with_engine=*/false));
  auto linked = stage(request());
  ASSERT_TRUE(std::holds_alternative<Staged>(linked)) << std::get<std::string>(linked);
  ScopedRefuseHardLinks no_links;
  try {
    std::optional<TempDir> staged = prepare_payload(request(), updates, never_cancel());
    ASSERT_TRUE(staged);
    // Every product file's link was refused, and each was copied in its place.
    EXPECT_EQ(no_links.refused(), 5u);
    platform::EntryInfo info = platform::stat_no_follow(staged->path() / "desktop/QEL Torvel.exe");
    EXPECT_TRUE(info.regular);
    EXPECT_EQ(fs::hard_link_count(staged->path() / "desktop/QEL Torvel.exe"), 1u);
    EXPECT_EQ(read_all(staged->path() / "desktop/client/shared.bin"), kShared);
    EXPECT_EQ(tree(staged->path()), std::get<Staged>(linked));
  } catch (const Error& e) {
    FAIL() << e.render();
  }
}

TEST_F(Preparation, CopyOfAWronglyStagedSourceFailsAndRemovesTheStage) {
  build(product_spec(/*with_engine=*/false));
  // The launcher is a copy of "desktop/QEL Torvel.exe": that source is spoiled (same length, other
  // bytes) after it was staged and before the copy is made.
  bool spoiled = false;
  ScopedBeforeStagedCopies spoil([&](const fs::path& stage_folder) {
    fs::path source = stage_folder / "desktop/QEL Torvel.exe";
    ASSERT_EQ(read_all(source), "product");
    fs::remove(source);
    write_all(source, "produce");
    spoiled = true;
  });
  auto result = stage(request());
  ASSERT_TRUE(spoiled);
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_EQ(std::get<std::string>(result), "file checksum mismatch");
  EXPECT_EQ(entries_in(updates), 0u);
}

TEST_F(Preparation, CancelWhileTheHostEngineRunsEndsTheRun) {
  build(product_spec());
  fake.scenario(Value::object());
  struct Case {
    const char* name;
    CancelTest cancel;
    bool worker_succeeded;
  } cases[] = {
      // Seen by the host engine's first block fetch.
      {"from the request on", [this] { return worker_starts() > 0; }, false},
      // After the host engine finished well: only the check after the worker run is left to see it.
      {"from the host engine's clean exit on", [this] { return !fake.events("exit").empty(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(fake.log);
    auto result = stage(request(), c.cancel);
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_EQ(std::get<std::string>(result), "preparation cancelled");
    EXPECT_EQ(worker_starts(), 1u);
    EXPECT_EQ(worker_completed(0), c.worker_succeeded);
    EXPECT_EQ(entries_in(updates), 0u);
  }
}

// big.bin has two whole blocks and a short last one; each case makes a block's part carry other
// bytes that still match its compressed hash, so only local assembly's own checks see it.
TEST_F(Preparation, DamagedBlocksFailLocalAssembly) {
  const std::string big = "desktop/client/big.bin";
  struct Case {
    const char* name;
    testkit::ReleaseSpec spec;
    const char* error;
  } cases[] = {
      {"stream that ends early", testkit::with_cut_first_block(product_spec(false), "client", big),
       "failed to fill whole buffer"},
      // The short last block's bytes are a whole block of a later file.
      {"last block inflating to a whole one",
       testkit::with_swapped_blocks(product_spec(false), "client", {big, 2}, {"desktop/client/shared.bin", 0}),
       "oversized block"},
      {"block with another block's content",
       testkit::with_swapped_blocks(product_spec(false), "client", {big, 0}, {big, 1}), "block mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cache_root);
    fs::create_directory(cache_root);
    build(c.spec);
    EXPECT_EQ(std::get<std::string>(stage(request())), c.error);
    EXPECT_EQ(entries_in(updates), 0u);
  }
}

// Local assembly spreads block work over a pool: one thread or many, the same tree and cache.
TEST_F(Preparation, OneThreadOrManyStageTheSameTreeAndCache) {
  testkit::ReleaseSpec spec = product_spec(/*with_engine=*/false);
  const std::string a(BLOCK_SIZE, 'a'), b(BLOCK_SIZE, 'b');
  spec.runtimes[1].files.push_back(testkit::ReleaseFile::text("desktop/tools/repeat.bin", a + b + a + kShared + "end"));
  build(spec);
  auto cached = [&] {
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(cache_root))
      if (entry.is_regular_file()) files.insert(fs::relative(entry.path(), cache_root).generic_string());
    return files;
  };
  std::optional<Staged> first_tree;
  std::set<std::string> first_cache;
  for (unsigned threads : {1u, 2u, 8u}) {
    SCOPED_TRACE(threads);
    ScopedStagingThreads scoped({.threads = threads});
    EXPECT_EQ(staging_thread_count(), threads);
    fs::remove_all(cache_root);
    fs::create_directory(cache_root);
    auto result = stage(request());
    ASSERT_TRUE(std::holds_alternative<Staged>(result)) << std::get<std::string>(result);
    if (!first_tree) {
      first_tree = std::get<Staged>(result);
      first_cache = cached();
      EXPECT_EQ(sha256_hex(first_tree->at("desktop/tools/repeat.bin")), sha256_hex(a + b + a + kShared + "end"));
      continue;
    }
    EXPECT_EQ(std::get<Staged>(result), *first_tree);
    EXPECT_EQ(cached(), first_cache);
  }
}

// An update on one thread or many: the installed copies are scanned side by side, yet the same
// ranges are asked for and the same tree and cache result.
TEST_F(Preparation, UpdateOnOneThreadOrManyAsksForTheSameRanges) {
  build(product_spec(/*with_engine=*/false, /*client_seed=*/4));
  auto old_tree = stage(request());
  ASSERT_TRUE(std::holds_alternative<Staged>(old_tree)) << std::get<std::string>(old_tree);
  fs::path installed = base / "installed" / "0.7.3";
  for (const auto& [path, bytes] : std::get<Staged>(old_tree))
    if (path.starts_with("desktop/")) write_all(installed / path.substr(8), bytes);
  write_all(installed / "client/unrelated.bin", std::string(BLOCK_SIZE, 'u'));  // no plan names it
  build(product_spec(/*with_engine=*/false, /*client_seed=*/3));

  struct Outcome {
    Staged tree;
    std::set<std::string> cached;
    std::vector<std::string> ranges;
    bool operator==(const Outcome&) const = default;
  };
  std::optional<Outcome> first;
  for (unsigned threads : {1u, 2u, 8u}) {
    SCOPED_TRACE(threads);
    ScopedStagingThreads scoped({.threads = threads});
    fs::remove_all(cache_root);
    fs::create_directory(cache_root);
    std::size_t before = server.requests().size();
    auto result = stage(request(installed));
    ASSERT_TRUE(std::holds_alternative<Staged>(result)) << std::get<std::string>(result);
    Outcome outcome{std::get<Staged>(result), {}, {}};
    for (const auto& entry : fs::recursive_directory_iterator(cache_root))
      if (entry.is_regular_file()) outcome.cached.insert(fs::relative(entry.path(), cache_root).generic_string());
    std::vector<testkit::RecordedRequest> all = server.requests();
    for (std::size_t i = before; i < all.size(); ++i) outcome.ranges.push_back(all[i].target + " " + all[i].header("range").value_or(""));
    EXPECT_FALSE(outcome.ranges.empty());
    if (!first) {
      first = std::move(outcome);
      continue;
    }
    EXPECT_TRUE(outcome == *first);
  }
}

TEST(StagingThreads, RealValue) {
  unsigned cores = std::thread::hardware_concurrency();
  EXPECT_EQ(staging_thread_count(), std::clamp(cores > 1 ? cores - 1 : 1u, 1u, 8u));
  EXPECT_EQ(staging_threads_seam.get().startable, ~0u);
  ScopedStagingThreads scoped({.threads = 3});
  EXPECT_EQ(staging_thread_count(), 3u);
}

// Two damaged blocks: the one met first in plan order is the one reported, even when a worker
// finds the later (cheaper) one first.
TEST_F(Preparation, FirstDamagedBlockInPlanOrderIsReported) {
  testkit::ReleaseSpec spec = testkit::with_swapped_blocks(product_spec(false), "client", {"desktop/client/big.bin", 0},
                                                           {"desktop/client/big.bin", 1});
  spec = testkit::with_cut_first_block(std::move(spec), "client", "desktop/client/shared.bin");
  build(spec);
  for (unsigned threads : {1u, 8u}) {
    SCOPED_TRACE(threads);
    ScopedStagingThreads scoped({.threads = threads});
    fs::remove_all(cache_root);
    fs::create_directory(cache_root);
    EXPECT_EQ(std::get<std::string>(stage(request())), "block mismatch");
    EXPECT_EQ(entries_in(updates), 0u);
  }
}

// A cancel while the pool works ends the run at the next block; nothing stays in the temporary
// folder (checked by TearDown) or the destination.
TEST_F(Preparation, CancelDuringParallelAssemblyEndsTheRun) {
  build(product_spec(/*with_engine=*/false));
  ScopedStagingThreads scoped({.threads = 4});
  auto output_started = [this] {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(temp, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->path().filename() == "0.bin") return true;
    return false;
  };
  EXPECT_EQ(std::get<std::string>(stage(request(), output_started)), "preparation cancelled");
  EXPECT_EQ(entries_in(updates), 0u);
}

// Outputs are verified while later ones are assembled. One changed after that check is verified
// again at staging, even with its modification time put back.
TEST_F(Preparation, OutputChangedAfterItsCheckIsVerifiedAgain) {
  build(product_spec(/*with_engine=*/false));
  struct Case {
    const char* name;
    bool same_byte;        // the byte written back is the one that was there
    const char* expected;  // nullptr: staged
  } cases[] = {
      {"first byte changed, time put back", false, "file checksum mismatch"},
      {"first byte rewritten as it was", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cache_root);
    fs::create_directory(cache_root);
    bool changed = false;
    ScopedStagingHooks hooks({.before_staging = [&](const fs::path& outputs) {
      const fs::path output = outputs / "0.bin";  // desktop/client/big.bin
      const auto time = fs::last_write_time(output);
      std::fstream file(output, std::ios::in | std::ios::out | std::ios::binary);
      char byte = 0;
      file.read(&byte, 1);
      if (!c.same_byte) byte = static_cast<char>(byte ^ 1);
      file.seekp(0);
      file.write(&byte, 1);
      file.close();
      fs::last_write_time(output, time);
      changed = true;
    }});
    auto result = stage(request());
    ASSERT_TRUE(changed);
    if (c.expected) {
      ASSERT_TRUE(std::holds_alternative<std::string>(result));
      EXPECT_EQ(std::get<std::string>(result), c.expected);
      EXPECT_EQ(entries_in(updates), 0u);
    } else {
      ASSERT_TRUE(std::holds_alternative<Staged>(result)) << std::get<std::string>(result);
    }
  }
}

// One pack without an engine: two long outputs, so an early check of the first has many pieces
// to read while the second is assembled.
testkit::ReleaseSpec long_outputs_spec() {
  testkit::ReleaseSpec spec;
  spec.runtimes.push_back({"client",
                           std::nullopt,
                           {testkit::ReleaseFile::generated("desktop/client/first.bin", 5 * BLOCK_SIZE, 21),
                            testkit::ReleaseFile::generated("desktop/client/second.bin", 5 * BLOCK_SIZE, 22)}});
  return spec;
}

void flip_first_byte(const fs::path& file) {
  std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
  char byte = 0;
  out.read(&byte, 1);
  byte = static_cast<char>(byte ^ 1);
  out.seekp(0);
  out.write(&byte, 1);
}

// An early check vouches only for bytes it read: a same-size change while it reads the output,
// or a rewrite within the file time step of the output's last write (where file times move in
// coarse steps, or the file system keeps coarser times than the clock's, the rewrite keeps both
// times), is found when staging verifies the output again.
TEST_F(Preparation, EarlyCheckVouchesOnlyForTheBytesItRead) {
  build(long_outputs_spec());
  constexpr std::int64_t kHour = 3'600'000'000'000;
  struct Case {
    const char* name;
    platform::FileTimes times;
    bool during_check;  // else: just before staging
  } cases[] = {
      {"changed while the check reads it", {.step_ns = 1}, true},
      {"rewritten within the time step", {.step_ns = kHour}, false},
      {"rewritten within the file system's coarser times", {.kept_ns = kHour}, false},
  };
  for (const Case& c : cases) {
    for (unsigned threads : {2u, 8u}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      ScopedStagingThreads scoped({.threads = threads});
      platform::ScopedFileTimes times(c.times);
      fs::remove_all(cache_root);
      fs::create_directory(cache_root);
      std::atomic<bool> changed{false};
      ScopedStagingHooks hooks({.before_staging =
                                    [&](const fs::path& outputs) {
                                      if (c.during_check) return;
                                      flip_first_byte(outputs / "0.bin");
                                      changed = true;
                                    },
                                .before_check_piece =
                                    [&](const fs::path& output, std::uint64_t hashed) {
                                      // the first piece, holding the first byte, is hashed already
                                      if (!c.during_check || output.filename() != "0.bin" || hashed != VERIFY_PIECE_SIZE) return;
                                      flip_first_byte(output);
                                      changed = true;
                                    }});
      auto result = stage(request());
      ASSERT_TRUE(changed);
      ASSERT_TRUE(std::holds_alternative<std::string>(result)) << "the changed output was staged";
      EXPECT_EQ(std::get<std::string>(result), "file checksum mismatch");
      EXPECT_EQ(entries_in(updates), 0u);
    }
  }
}

// A cancel while an early check reads a long output: the check stops before its next piece, and
// the run ends without waiting for the whole file's hash. The cancel test answers true at the run's
// last question (before the last block), once the check of the first output has hashed one piece.
TEST_F(Preparation, CancelStopsAnEarlyCheckWithinOneBlock) {
  build(long_outputs_spec());
  platform::ScopedFileTimes fine({.step_ns = 1});  // checks begin as soon as their output is closed
  const std::thread::id caller = std::this_thread::get_id();
  auto fresh_cache = [&] {
    fs::remove_all(cache_root);
    fs::create_directory(cache_root);
  };
  for (unsigned threads : {2u, 6u}) {
    SCOPED_TRACE(threads);
    ScopedStagingThreads scoped({.threads = threads});
    // The same run without a cancel: how many questions the calling thread asks.
    std::atomic<std::size_t> questions{0};
    fresh_cache();
    auto counted = stage(request(), [&] {
      if (std::this_thread::get_id() == caller) ++questions;
      return false;
    });
    ASSERT_TRUE(std::holds_alternative<Staged>(counted)) << std::get<std::string>(counted);

    std::mutex mutex;
    std::condition_variable seen;
    bool cancelled = false;
    std::optional<std::uint64_t> first_after, last_after;  // of the first output's check
    ScopedStagingHooks hooks({.before_check_piece = [&](const fs::path& output, std::uint64_t hashed) {
      if (output.filename() != "0.bin") return;
      std::lock_guard lock(mutex);
      if (hashed == VERIFY_PIECE_SIZE) cancelled = true;
      if (cancelled) {
        if (!first_after) first_after = hashed;
        last_after = hashed;
      }
      seen.notify_all();
    }});
    std::size_t asked = 0;
    fresh_cache();
    auto result = stage(request(), [&] {
      std::unique_lock lock(mutex);
      if (std::this_thread::get_id() == caller && ++asked == questions) {
        EXPECT_TRUE(seen.wait_for(lock, 20s, [&] { return cancelled; })) << "the first output's check never began";
      }
      return cancelled;
    });
    EXPECT_EQ(std::get<std::string>(result), "preparation cancelled");
    EXPECT_EQ(entries_in(updates), 0u);
    std::lock_guard lock(mutex);
    ASSERT_TRUE(first_after && last_after);
    // Asked before each piece: what the check hashed once the cancel answered true is at most the
    // piece it was reading, well within one block.
    EXPECT_LE(*last_after - *first_after + VERIFY_PIECE_SIZE, BLOCK_SIZE);
  }
}

// Pool threads the system refuses: each pool goes on with the threads it got; block assembly
// without any fails with the project's error.
TEST_F(Preparation, RefusedPoolThreadsFallBackOrFail) {
  build(product_spec(/*with_engine=*/false));
  auto all_started = stage(request());
  ASSERT_TRUE(std::holds_alternative<Staged>(all_started)) << std::get<std::string>(all_started);
  for (unsigned startable : {0u, 1u, 3u}) {
    SCOPED_TRACE(startable);
    ScopedStagingThreads scoped({.threads = 6, .startable = startable});
    fs::remove_all(cache_root);
    fs::create_directory(cache_root);
    auto result = stage(request());
    if (startable == 0) {
      ASSERT_TRUE(std::holds_alternative<std::string>(result));
      EXPECT_EQ(std::get<std::string>(result), "cannot start a staging thread: resource temporarily unavailable (os error 11)");
      EXPECT_EQ(entries_in(updates), 0u);
    } else {
      ASSERT_TRUE(std::holds_alternative<Staged>(result)) << std::get<std::string>(result);
      EXPECT_EQ(std::get<Staged>(result), std::get<Staged>(all_started));
    }
  }
}

TEST_F(Preparation, OutputTheHostEngineLeftOutFailsTheStage) {
  build(product_spec());
  fake.scenario(Value{{"skip_output", 2}});
  EXPECT_EQ(std::get<std::string>(stage(request())), "missing output");
  EXPECT_TRUE(worker_completed(0)) << "the host engine's run itself went well";
  EXPECT_EQ(entries_in(updates), 0u);
}

// A block that recurs within one file is inflated once and read back from the output being
// written, at the place of its first occurrence.
TEST_F(Preparation, RepeatedBlockIsReadBackFromTheFileBeingWritten) {
  testkit::ReleaseSpec spec = product_spec(/*with_engine=*/false);
  const std::string a(BLOCK_SIZE, 'a'), b(BLOCK_SIZE, 'b');
  spec.runtimes[0].files.push_back(testkit::ReleaseFile::text("desktop/client/repeat.bin", a + b + a + "end"));
  build(spec);
  auto result = stage(request());
  ASSERT_TRUE(std::holds_alternative<Staged>(result)) << std::get<std::string>(result);
  EXPECT_EQ(sha256_hex(std::get<Staged>(result).at("desktop/client/repeat.bin")), sha256_hex(a + b + a + "end"));
  const Pack& client = release.pack("client").manifest;
  const FilePlan& repeat = client.files.back();
  ASSERT_EQ(repeat.path, "desktop/client/repeat.bin");
  ASSERT_EQ(repeat.blocks.size(), 4u);
  EXPECT_EQ(repeat.blocks[0], repeat.blocks[2]);
}

TEST_F(Preparation, MissingCacheAndCancelFirst) {
  build(product_spec(/*with_engine=*/false));
  PreparationRequest r = request();
  r.cache_root = base / "no-cache";
  EXPECT_EQ(std::get<std::string>(stage(r)), "cache missing");
  EXPECT_EQ(std::get<std::string>(stage(request(), [] { return true; })), "preparation cancelled");
  EXPECT_EQ(pack_requests(), 0u);
}

TEST(CreateFileWithParents, CreatesParentsAndRefusesExisting) {
  testkit::PlatformRoot root;
  fs::path folder = root.folder("c");
  platform::File f = create_file_with_parents(folder, "a/b/c.txt");
  EXPECT_TRUE(fs::is_regular_file(folder / "a/b/c.txt"));
  f.close();
  EXPECT_TRUE(testkit::error_of([&] { create_file_with_parents(folder, "a/b/c.txt"); }).find("exists") != std::string::npos);
}

TEST(QueueMissingBlock, MovesOnlyStillNeededHashes) {
  std::unordered_set<std::string> needed{"a", "b"}, fetch;
  queue_missing_block(needed, fetch, "a");
  queue_missing_block(needed, fetch, "a");
  queue_missing_block(needed, fetch, "z");
  EXPECT_EQ(needed, (std::unordered_set<std::string>{"b"}));
  EXPECT_EQ(fetch, (std::unordered_set<std::string>{"a"}));
}

}  // namespace
}  // namespace torvel::bootstrap
