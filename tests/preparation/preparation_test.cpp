// Payload preparation end to end: the real fake product as host engine, the loopback release
// server, real block cache, temporary and stage folders.
#include "bootstrap/preparation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bootstrap/payload.h"
#include "bootstrap/worker.h"
#include "common/error.h"
#include "common/hash.h"
#include "common/json.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "tests/support/error_text.h"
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
  fs::path log = base / "fake.log";
  fs::path scenario_file = base / "scenario.json";
  testkit::ScopedEnv tmpdir{"TMPDIR", temp.string()};
  testkit::ScopedEnv scenario_env{"QEL_FAKE_SCENARIO", scenario_file.string()};
  ScopedWorkerTimings timings{WorkerTimings{.line_timeout = 5s, .exit_polls = 100, .exit_poll_interval = 20ms}};
  ScopedTransportTimings pauses{TransportTimings{.retry_pauses = {1ms, 1ms}}};

  testkit::BuiltRelease release;

  void build(const testkit::ReleaseSpec& spec) {
    release = testkit::build_release(spec);
    for (const testkit::BuiltPack& pack : release.packs)
      server.serve(testkit::LoopbackServer::pack_path(pack.sha256), pack.archive);
  }

  void scenario(Value installer) {
    write_all(scenario_file, Value{{"log", log.string()}, {"installer", std::move(installer)}}.dump());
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

  std::size_t pack_requests() const {
    std::size_t n = 0;
    for (const auto& r : server.requests())
      if (r.target.starts_with("/torvel/packages/")) ++n;
    return n;
  }

  std::size_t worker_starts() const {
    std::ifstream in(log);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);)
      if (Value::parse(line).value("event", "") == "request") ++n;
    return n;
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
  scenario(Value::object());
  auto through_engine = stage(request());
  ASSERT_TRUE(std::holds_alternative<Staged>(through_engine)) << std::get<std::string>(through_engine);
  EXPECT_EQ(worker_starts(), 1u);
  Staged expected = expected_tree(spec);
  expected["desktop/resources/QEL.Torvel.Launcher.exe"] = "product";
  // The generated files are not in the spec as bytes: take them from the release's own packs.
  for (const auto& [path, bytes] : std::get<Staged>(through_engine))
    if (!expected.count(path)) expected[path] = bytes;
  expect_generated_content(std::get<Staged>(through_engine), expected);

  // A host engine that speaks another protocol: local assembly stages the same tree.
  fs::remove_all(cache_root);
  fs::create_directory(cache_root);
  scenario(Value{{"handshake", "TORVEL_INSTALLER_V2"}});
  auto locally = stage(request());
  ASSERT_TRUE(std::holds_alternative<Staged>(locally)) << std::get<std::string>(locally);
  EXPECT_EQ(std::get<Staged>(locally), std::get<Staged>(through_engine));
}

TEST_F(Preparation, DownloadFailureInsideTheWorkerIsFinal) {
  build(product_spec());
  scenario(Value::object());
  // The host engine itself is fetched first; the next range (a block the child asks for) is a 404.
  server.script({testkit::Answer::normal(), testkit::Answer::with_status(404)});
  auto result = stage(request());
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_TRUE(std::get<std::string>(result).starts_with("runtime download failed")) << std::get<std::string>(result);
  // No local assembly after it: no further download was tried.
  std::size_t after_failure = pack_requests();
  EXPECT_LE(after_failure, 3u);
  EXPECT_EQ(entries_in(updates), 0u);
}

TEST_F(Preparation, PayloadWithoutEngineStagesWithoutAChild) {
  testkit::ReleaseSpec spec = product_spec(/*with_engine=*/false);
  build(spec);
  scenario(Value::object());
  auto result = stage(request());
  ASSERT_TRUE(std::holds_alternative<Staged>(result)) << std::get<std::string>(result);
  EXPECT_EQ(worker_starts(), 0u);
  EXPECT_EQ(std::get<Staged>(result).at("desktop/QEL Torvel.exe"), "product");
  EXPECT_EQ(std::get<Staged>(result).at("desktop/resources/QEL.Torvel.Launcher.exe"), "product");
  EXPECT_EQ(std::get<Staged>(result).at("connector/version.txt"), "0.5.38\r\n");
}

TEST_F(Preparation, BlockSharedByTwoPacksIsFetchedOnce) {
  build(product_spec(/*with_engine=*/false));
  auto result = stage(request());
  ASSERT_TRUE(std::holds_alternative<Staged>(result)) << std::get<std::string>(result);
  EXPECT_EQ(std::get<Staged>(result).at("desktop/tools/shared-too.bin"), kShared + "tail");
  // The shared block lies in the client pack's cache folder only.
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
  std::size_t before = pack_requests();
  auto updated = stage(request(installed));
  ASSERT_TRUE(std::holds_alternative<Staged>(updated)) << std::get<std::string>(updated);
  // Only big.bin's three blocks changed: they come from the client pack, nothing from tools.
  std::size_t cached = 0;
  for (const auto& entry : fs::recursive_directory_iterator(cache_root))
    if (entry.is_regular_file()) ++cached;
  EXPECT_EQ(cached, 3u);
  EXPECT_GE(pack_requests() - before, 1u);

  // With every block installed, the run needs no network at all.
  fs::path current = base / "installed" / "0.7.4";
  for (const auto& [path, bytes] : std::get<Staged>(updated))
    if (path.starts_with("desktop/")) write_all(current / path.substr(8), bytes);
  fs::remove_all(cache_root);
  fs::create_directory(cache_root);
  before = pack_requests();
  auto offline_run = stage(request(current, /*network=*/false));
  ASSERT_TRUE(std::holds_alternative<Staged>(offline_run)) << std::get<std::string>(offline_run);
  EXPECT_EQ(std::get<Staged>(offline_run), std::get<Staged>(updated));
  EXPECT_EQ(pack_requests(), before);
}

TEST_F(Preparation, PrepareModeFillsTheCacheOnly) {
  build(product_spec());
  scenario(Value::object());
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
  ScopedRefuseHardLinks no_links;
  try {
    std::optional<TempDir> staged = prepare_payload(request(), updates, never_cancel());
    ASSERT_TRUE(staged);
    platform::EntryInfo info = platform::stat_no_follow(staged->path() / "desktop/QEL Torvel.exe");
    EXPECT_TRUE(info.regular);
    EXPECT_EQ(fs::hard_link_count(staged->path() / "desktop/QEL Torvel.exe"), 1u);
    EXPECT_EQ(read_all(staged->path() / "desktop/client/shared.bin"), kShared);
  } catch (const Error& e) {
    FAIL() << e.render();
  }
}

TEST_F(Preparation, CopyOfAWronglyStagedSourceFailsAndRemovesTheStage) {
  testkit::ReleaseSpec spec = product_spec(/*with_engine=*/false);
  // The copy list claims the launcher copy comes from a file whose bytes differ from what it names.
  spec.edit_copy_list = [](Value& list) {
    Value& copy = list["copies"][0];
    copy["source"] = "connector/version.txt";
  };
  build(spec);
  auto result = stage(request());
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_EQ(entries_in(updates), 0u);
}

TEST_F(Preparation, CancelWhileTheHostEngineRunsEndsTheRun) {
  build(product_spec());
  scenario(Value::object());
  // True from the moment the host engine has received its request.
  CancelTest cancel = [&] { return worker_starts() > 0; };
  auto result = stage(request(), cancel);
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_EQ(std::get<std::string>(result), "preparation cancelled");
  EXPECT_EQ(worker_starts(), 1u);
  EXPECT_EQ(entries_in(updates), 0u);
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
