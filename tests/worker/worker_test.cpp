// The installer worker against the real fake product (tests/support/programs/fake_product.cpp),
// assembled from blocks as the host engine and started from the assembled file.
#include "bootstrap/worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bootstrap/payload.h"
#include "common/error.h"
#include "common/json.h"
#include "platform/process.h"
#include "tests/support/fake_product_log.h"
#include "tests/support/file_bytes.h"
#include "tests/support/release_builder.h"
#include "tests/support/release_server.h"

namespace torvel::bootstrap {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json::Value;

using testkit::read_all;
using testkit::write_all;

// The fake product's own bytes as the host engine, padded to a block boundary so that the blocks
// after it are whole; `repeat` adds one block twice over.
std::string host_engine_bytes(bool repeat) {
  std::string bytes = read_all(testkit::test_program("fake_product"));
  if (repeat) {
    bytes.resize((bytes.size() / BLOCK_SIZE + 1) * BLOCK_SIZE, '\0');
    std::string block(BLOCK_SIZE, 'r');
    for (std::size_t i = 0; i < block.size(); i += 97) block[i] = static_cast<char>(i);
    bytes += block + block;
  }
  return bytes;
}

// host (the engine), mcp (1 file), client (a two-block file and a small one).
testkit::ReleaseSpec default_spec(bool repeat = false) {
  testkit::ReleaseSpec spec;
  spec.runtimes.push_back({"host", "bun-v1", {testkit::ReleaseFile::text(std::string(HOST_ENGINE_PATH), host_engine_bytes(repeat))}});
  spec.runtimes.push_back({"mcp", std::nullopt, {testkit::ReleaseFile::generated("desktop/resources/mcp/server.js", 70000, 2)}});
  spec.runtimes.push_back({"client",
                           std::nullopt,
                           {testkit::ReleaseFile::generated("desktop/client/big.bin", BLOCK_SIZE + 5000, 3),
                            testkit::ReleaseFile::text("desktop/client/readme.txt", "hello")}});
  return spec;
}

class WorkerRun : public testkit::ReleaseServerTest {
 protected:
  fs::path base = platform.folder("worker");
  fs::path cache_root = platform.folder("worker/blocks");
  fs::path offline = base / "offline";
  fs::path engine = platform.folder("worker/engine");
  testkit::FakeProductLog fake{base};
  // Must not reach the child.
  testkit::ScopedEnv bun{"BUN_OPTIONS", "--inspect"};
  testkit::ScopedEnv node{"NODE_OPTIONS", "--inspect"};
  ScopedWorkerTimings timings{WorkerTimings{.line_timeout = 60s, .exit_polls = 100, .exit_poll_interval = 20ms}};

  testkit::BuiltRelease release;
  std::vector<Pack> packs;
  std::vector<PackSource> sources;
  DownloadAgentCell agent;

  // Builds the release; `served` pack archives go to the loopback server, `offline_runtimes` to
  // the offline folder. Packs are read back through the payload reader, bound to `installation`.
  void build(const testkit::ReleaseSpec& spec, const std::vector<std::string>& offline_runtimes = {},
             const std::optional<fs::path>& installation = std::nullopt) {
    release = testkit::build_release(spec);
    fs::create_directories(offline);
    for (const testkit::BuiltPack& pack : release.packs) {
      server.serve(testkit::LoopbackServer::pack_path(pack.sha256), pack.archive);
      if (std::find(offline_runtimes.begin(), offline_runtimes.end(), pack.runtime) != offline_runtimes.end())
        write_all(offline / (pack.sha256 + ".zip"), pack.archive);
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(release.payload.data());
    packs = parse_payload({bytes, release.payload.size()}, installation).packs;
  }

  void open_sources(bool network = true) {
    sources.clear();
    for (const Pack& pack : packs) sources.push_back(open_pack_source(pack, cache_root, offline, network, never_cancel()));
  }

  // An empty engine folder, fresh pack sources and the scenario for the next start.
  void fresh_run(bool network, Value installer) {
    fs::remove_all(engine);
    fs::create_directory(engine);
    open_sources(network);
    fake.scenario(std::move(installer));
  }
  void fresh_run(Value installer) { fresh_run(false, std::move(installer)); }

  // "" on success, else the rendered error.
  std::string run(bool prepare) {
    try {
      run_installer_worker(packs, sources, agent, engine, prepare);
      return "";
    } catch (const Error& e) {
      return e.render();
    }
  }

  fs::path host_file() const { return engine / HOST_ENGINE_FILE_NAME; }

  void TearDown() override {
    // Whatever the outcome, no fake product started from this test's engine folder may be left.
    for (const platform::ProcessEntry& p : platform::process_snapshot())
      EXPECT_NE(p.image, host_file()) << "process " << p.pid << " outlived the run";
  }
};

using WorkerRunLarge = WorkerRun;

std::vector<std::string> bin_files(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".bin") names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WorkerTimings, RealValues) {
  WorkerTimings real;
  EXPECT_EQ(real.line_timeout, 120s);
  EXPECT_EQ(real.exit_polls, 100);
  EXPECT_EQ(real.exit_poll_interval, 100ms);
  EXPECT_EQ(worker_timings().line_timeout, 120s);
}

TEST_F(WorkerRun, StageRunFetchesWhatIsAskedAndWritesTheOutputs) {
  build(default_spec());
  open_sources();
  fake.scenario({{"requests", Value::array({"all", "all", "all"})}});
  ASSERT_EQ(run(false), "");

  // The request as the child got it: compact, sorted keys, the host's `installed` replaced.
  std::vector<Value> request = fake.events("request");
  ASSERT_EQ(request.size(), 1u);
  std::string line = request[0]["line"];
  Value parsed = json::parse_strict(line);
  EXPECT_EQ(json::write_compact(parsed), line);
  EXPECT_EQ(line, build_installer_request(packs, host_file(), false));
  EXPECT_EQ(parsed["host"]["installed"], host_file().string());
  EXPECT_TRUE(parsed["packs"][0]["files"][0]["installed"].is_null());
  EXPECT_EQ(parsed["mode"], "stage");
  EXPECT_EQ(parsed["protocol"], 1);
  EXPECT_EQ(parsed["packs"][0]["engine"], "bun-v1");
  EXPECT_TRUE(parsed["packs"][1]["engine"].is_null());
  EXPECT_EQ(parsed["packs"][2]["ranges"][0].size(), 4u);

  // Started as the host engine in its folder, without the two removed variables.
  std::vector<Value> start = fake.events("start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]["args"], Value::array({"--torvel-installer-v1"}));
  EXPECT_EQ(start[0]["cwd"], engine.string());
  EXPECT_EQ(start[0]["env"]["BUN_OPTIONS"], false);
  EXPECT_EQ(start[0]["env"]["NODE_OPTIONS"], false);
  EXPECT_EQ(start[0]["env"]["QEL_FAKE_SCENARIO"], true);

  // Replies name the cache folders, no archive in cache mode.
  std::vector<Value> replies = fake.events("reply");
  ASSERT_EQ(replies.size(), 3u);
  for (std::size_t j = 0; j < 3; ++j)
    EXPECT_EQ(replies[j]["line"], "{\"directory\":" + Value(sources[j].folder.string()).dump() + ",\"offline\":null}");

  // Every file of every pack, in order.
  std::vector<std::string> expected;
  std::size_t index = 0;
  for (const testkit::ReleaseRuntime& runtime : default_spec().runtimes)
    for (const testkit::ReleaseFile& file : runtime.files) {
      (void)file;
      expected.push_back(std::to_string(index++) + ".bin");
    }
  EXPECT_EQ(bin_files(engine), expected);
  EXPECT_EQ(read_all(engine / "0.bin"), read_all(host_file()));
  EXPECT_EQ(read_all(engine / "3.bin"), "hello");
  EXPECT_EQ(read_all(engine / "2.bin").size(), BLOCK_SIZE + 5000);
  EXPECT_EQ(sha256_hex(read_all(engine / "2.bin")), packs[2].files[0].hash);
  EXPECT_EQ(sha256_hex(read_all(engine / "1.bin")), packs[1].files[0].hash);
}

TEST_F(WorkerRun, BlocksAreDownloadedOnlyWhenAskedFor) {
  build(default_spec(), {"host"});
  open_sources();
  ASSERT_TRUE(sources[0].archive_mode());
  fake.scenario({{"requests", Value::array({"none", "none", Value::array({packs[2].files[1].blocks[0]})})}});
  ASSERT_EQ(run(true), "");
  // The host came from its offline archive; only the one asked-for client block was fetched.
  EXPECT_EQ(pack_requests(), 1u);
  std::vector<Value> replies = fake.events("reply");
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0]["line"], "{\"directory\":" + Value(sources[0].folder.string()).dump() +
                                    ",\"offline\":" + Value((offline / (packs[0].sha256 + ".zip")).string()).dump() + "}");
  const Part* asked = nullptr;
  for (const Part& part : packs[2].ranges)
    if (part.hash == packs[2].files[1].blocks[0]) asked = &part;
  ASSERT_TRUE(asked);
  EXPECT_TRUE(fs::exists(sources[2].block_path(*asked)));
  EXPECT_TRUE(fs::is_empty(sources[1].folder));
}

TEST_F(WorkerRun, PrepareRunEndsWithCompleteZeroAndNoOutputs) {
  build(default_spec(), {"host", "mcp", "client"});
  open_sources(false);
  fake.scenario(Value::object());
  ASSERT_EQ(run(true), "");
  EXPECT_EQ(json::parse_strict(fake.events("request").at(0)["line"].get<std::string>())["mode"], "prepare");
  EXPECT_TRUE(bin_files(engine).empty());
  EXPECT_EQ(pack_requests(), 0u);
  EXPECT_EQ(fake.events("exit").at(0)["code"], 0);
}

TEST_F(WorkerRun, HandshakeMustBeExact) {
  build(default_spec(), {"host"});
  struct Case {
    Value installer;
    const char* expected;
  } cases[] = {
      {{{"handshake", "TORVEL_INSTALLER_V1\r"}, {"requests", Value::array({"none", "none", "none"})}}, ""},
      {{{"handshake", "TORVEL_INSTALLER_V2"}}, "incompatible worker"},
      {{{"handshake", " TORVEL_INSTALLER_V1"}}, "incompatible worker"},
      {{{"handshake", "TORVEL_INSTALLER_V1 "}}, "incompatible worker"},
      {{{"handshake", "TORVEL_INSTALLER_V1\r\r"}}, "incompatible worker"},
      {{{"handshake", "torvel_installer_v1"}}, "incompatible worker"},
      {{{"non_utf8", true}}, "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.installer.dump());
    fresh_run(c.installer);
    EXPECT_EQ(run(true), c.expected);
  }
}

TEST_F(WorkerRun, EmptyRequestNeedsNoDownloadTooManyHashesAreRefused) {
  testkit::ReleaseSpec spec = default_spec();
  // Four blocks in the client pack.
  spec.runtimes[2].files.push_back(testkit::ReleaseFile::generated("desktop/client/more.bin", 1000, 4));
  build(spec, {"host"});
  ASSERT_EQ(packs[2].ranges.size(), 4u);

  // The network is off: any download would fail the run.
  open_sources(false);
  fake.scenario({{"requests", Value::array({"none", Value::array(), Value::array()})}});
  EXPECT_EQ(run(true), "");
  EXPECT_EQ(pack_requests(), 0u);

  fresh_run(/*network=*/true, {{"requests", Value::array({"none", "none"})}, {"too_many_hashes", 2}});
  EXPECT_EQ(run(true), "invalid request");
  EXPECT_EQ(pack_requests(), 0u);
}

TEST_F(WorkerRun, BadBlockRequestsAndAnswers) {
  build(default_spec(), {"host"});
  auto raw = [](std::size_t pack, std::string line) {
    return Value{{"requests", Value::array({"none", "none", "none"})}, {"raw_request", {{"pack", pack}, {"line", line}}}};
  };
  struct Case {
    Value installer;
    const char* expected;  // the start of the error text
  } cases[] = {
      // White space around the array is fine.
      {raw(1, " [ ] "), ""},
      {raw(1, "[] x"), "syntax error"},
      {raw(1, "{\"a\":1}"), "invalid type"},
      {raw(1, "[1]"), "invalid type"},
      // Read as texts first: more items than the pack's one block, one of them no text.
      {raw(1, "[\"a\",1]"), "invalid type"},
      {raw(1, "[\"a\",\"a\"]"), "invalid request"},
      {raw(2, Value::array({std::string(64, 'a')}).dump()), "unknown blocks"},
      {{{"requests", Value::array({"none", "none", "none"})}, {"ready", "ready "}}, "worker failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.installer.dump());
    fresh_run(c.installer);
    std::string error = run(true);
    if (std::string_view(c.expected).empty())
      EXPECT_EQ(error, "");
    else
      EXPECT_TRUE(error.starts_with(c.expected)) << error;
  }
  EXPECT_EQ(pack_requests(), 0u);
}

TEST_F(WorkerRun, FailuresOfTheChildEndIt) {
  build(default_spec(), {"host"});
  Value none = Value::array({"none", "none", "none"});
  struct Case {
    const char* name;
    Value installer;
    WorkerTimings timings;
    const char* expected;
    std::chrono::milliseconds at_most;
  } cases[] = {
      {"silent past the line limit", {{"silent", true}}, {.line_timeout = 300ms}, "timed out waiting on channel", 5s},
      {"lingering after its input closed",
       {{"requests", none}, {"linger_ms", 20000}},
       {.line_timeout = 5s, .exit_polls = 5, .exit_poll_interval = 20ms},
       "worker timeout",
       5s},
      {"exit code 3", {{"requests", none}, {"exit_code", 3}}, {.line_timeout = 5s}, "installer failed", 5s},
      // Seen at once as disconnection, long before the line limit.
      {"early exit", {{"exit_after_request", 0}}, {.line_timeout = 60s}, "channel is empty and sending half is closed", 10s},
      {"wrong final line", {{"requests", none}, {"final", "complete:1"}}, {.line_timeout = 5s}, "incomplete output", 5s},
      // 64 MiB without a line end: cut off at the longest valid line, long before the line limit.
      {"a line past the longest valid one", {{"flood", 64 << 20}}, {.line_timeout = 60s}, "timed out waiting on channel", 20s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_run(c.installer);
    ScopedWorkerTimings scoped(c.timings);
    auto start = Clock::now();
    EXPECT_EQ(run(true), c.expected);
    EXPECT_LT(Clock::now() - start, c.at_most);
    for (const platform::ProcessEntry& p : platform::process_snapshot()) EXPECT_NE(p.image, host_file());
  }
}

// 741 files over three packs (1, 738 and 2): a request line far beyond any pipe buffer.
testkit::ReleaseSpec large_spec() {
  testkit::ReleaseSpec spec = default_spec();
  spec.runtimes[1].files.clear();
  for (int i = 0; i < 738; ++i)
    spec.runtimes[1].files.push_back(testkit::ReleaseFile::text("desktop/resources/mcp/f" + std::to_string(i), "x" + std::to_string(i)));
  return spec;
}

TEST_F(WorkerRunLarge, ChildThatStopsReadingCannotHangTheSend) {
  build(large_spec(), {"host", "mcp", "client"});
  ASSERT_GT(build_installer_request(packs, host_file(), false).size(), 256u * 1024);
  open_sources(false);
  fake.scenario({{"no_read", true}});
  ScopedWorkerTimings scoped({.line_timeout = 500ms});
  auto start = Clock::now();
  EXPECT_EQ(run(false), "timed out waiting on channel");
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST_F(WorkerRunLarge, FinalCountMustBeExact) {
  build(large_spec(), {"host", "mcp", "client"});
  open_sources(false);
  fake.scenario({{"final", "complete:0741"}});
  EXPECT_EQ(run(false), "incomplete output");
  // The child wrote all 741 outputs and said so with a leading zero.
  EXPECT_EQ(bin_files(engine).size(), 741u);
}

TEST_F(WorkerRun, HostFromAnInstalledCopyWithoutNetwork) {
  // The installed host engine holds every block, one of them twice in the plan.
  fs::path installation = platform.folder("installed");
  std::string bytes = host_engine_bytes(true);
  write_all(installation / "resources/QEL.Torvel.Host/QEL.Torvel.Host.exe", bytes);
  testkit::ReleaseSpec spec = default_spec(true);
  build(spec, {}, installation);
  ASSERT_TRUE(packs[0].files[0].installed);
  const std::vector<std::string>& blocks = packs[0].files[0].blocks;
  ASSERT_EQ(blocks[blocks.size() - 1], blocks[blocks.size() - 2]);

  open_sources(false);
  fake.scenario({{"requests", Value::array({"none", "none", "none"})}});
  ASSERT_EQ(run(true), "");
  EXPECT_EQ(read_all(host_file()), bytes);
  EXPECT_EQ(pack_requests(), 0u);
  EXPECT_TRUE(fs::is_empty(sources[0].folder));
}

TEST_F(WorkerRun, HostBlockStreamThatEndsEarlyIsDamaged) {
  build(testkit::with_cut_first_block(default_spec(), "host", std::string(HOST_ENGINE_PATH)));
  open_sources();
  fake.scenario(Value::object());
  EXPECT_EQ(run(true), "damaged host block");
  EXPECT_TRUE(fake.events("start").empty());
}

}  // namespace
}  // namespace torvel::bootstrap
