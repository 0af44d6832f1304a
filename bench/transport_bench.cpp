// Block download from the loopback release server: fetch_blocks on a 256 MiB pack of which four
// blocks in five are missing (so the ranges are broken up as after a partial update), against
// `curl` downloading the same archive whole from the same server in the same run. One kept-alive
// connection must serve every range of a run; the counter "connections" shows it.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>

#include "bootstrap/transport.h"
#include "common/hash.h"
#include "platform/process.h"
#include "tests/support/loopback_server.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/release_server.h"
#include "tests/support/test_ca.h"

namespace {

using namespace torvel;
using namespace torvel::bootstrap;

// Builds one synthetic pack in memory, serves it from a loopback server and times two ways of
// downloading it. Both benchmarks share the Bench object, created on first use and before the
// timed loops, so filling and hashing the archive is not measured. The fetch benchmark writes some
// blocks into a new cache for every iteration and downloads the rest, while the curl one takes the
// archive whole. Each reports its rate over the bytes it has to transfer, so the two rates can be
// compared although the amounts differ.
constexpr std::uint64_t BLOCK = 2'100'000;  // about a deflated 2 MiB block
constexpr std::uint64_t HEADER = 94;        // the zip entry header before each block
constexpr std::size_t BLOCKS = 128;         // 128 * ~2 MB = ~256 MiB

struct Bench {
  testkit::PlatformRoot platform;
  testkit::NoProxyEnvironment no_proxy;
  testkit::TestCa ca{platform.folder("tls"), {std::string(RELEASE_HOST)}};
  testkit::LoopbackServer server{ca};
  // Declared after the server because it needs its port. As a member it stays in force for both
  // benchmarks.
  ScopedConnectTo route{std::string(RELEASE_HOST), 443, server.port()};
  std::shared_ptr<std::string> archive = std::make_shared<std::string>();
  Pack pack;

  Bench() {
    ca.trust_in_this_process();
    std::uint64_t size = BLOCKS * (HEADER + BLOCK) + 22;
    archive->resize(size);
    std::uint64_t x = 88172645463325252ull;
    auto* words = reinterpret_cast<std::uint64_t*>(archive->data());
    // Fills whole words only. The size is 128 * 2100094 + 22 = 268812054 bytes, so the last 6 keep
    // the zeros from resize. The archive must be complete before the digests below are taken.
    for (std::size_t i = 0; i < size / 8; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      words[i] = x;
    }
    pack.format = 1;
    pack.runtime = "cef";
    pack.size = size;
    pack.sha256 = sha256_hex(*archive);
    for (std::size_t i = 0; i < BLOCKS; ++i) {
      // Skips the header in front of each block: block 0 starts at 94 and block 1 at 2100188.
      std::uint64_t offset = i * (HEADER + BLOCK) + HEADER;
      pack.ranges.push_back(Part{sha256_hex("block " + std::to_string(i)), offset, BLOCK,
                                 sha256_hex(std::string_view(*archive).substr(offset, BLOCK))});
    }
    server.serve(testkit::LoopbackServer::pack_path(pack.sha256), archive);
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

void BM_FetchMissingBlocks(benchmark::State& state) {
  Bench& b = bench();
  std::unordered_set<std::string> wanted;
  std::uint64_t missing_bytes = 0;
  std::vector<const Part*> cached;
  for (std::size_t i = 0; i < b.pack.ranges.size(); ++i) {
    wanted.insert(b.pack.ranges[i].hash);
    // Blocks 2, 7, 12 up to 127 are cached, 26 of the 128. The other 102 form runs of at most four
    // neighbours. All 128 hashes are wanted, but only the missing ones count towards the rate.
    if (i % 5 == 2)
      cached.push_back(&b.pack.ranges[i]);
    else
      missing_bytes += b.pack.ranges[i].length;
  }
  std::uint64_t connections = 0;
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::path cache = b.platform.folder("cache-" + std::to_string(run++));
    PackSource source = open_pack_source(b.pack, cache, b.platform.folder("offline"), true, never_cancel());
    for (const Part* p : cached) {
      platform::File f = platform::File::open(source.block_path(*p), platform::OpenMode::CreateOrTruncate);
      f.write_all(b.archive->data() + p->offset, p->length);
    }
    // Read after the source is opened and the cache filled, so only connections made by the fetch
    // are counted.
    std::uint64_t before = b.server.connections();
    state.ResumeTiming();

    // A new cell for each iteration, inside the timed part, so the cost of connecting is measured
    // every time.
    DownloadAgentCell cell;
    fetch_blocks(source, b.pack, wanted, cell);

    state.PauseTiming();
    connections += b.server.connections() - before;
    fs::remove_all(cache);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * missing_bytes));
  state.counters["connections"] = benchmark::Counter(static_cast<double>(connections), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FetchMissingBlocks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CurlWholeArchive(benchmark::State& state) {
  Bench& b = bench();
  fs::path out = b.platform.folder("curl") / "archive.zip";
  platform::SpawnOptions curl;
  curl.program = "/usr/bin/curl";
  curl.args = {"-sS", "--fail", "--http1.1", "-o", out.string(), "--cacert", b.ca.ca_file().string(),
               "--connect-to", std::string(RELEASE_HOST) + ":443:127.0.0.1:" + std::to_string(b.server.port()),
               pack_url(b.pack)};
  for (auto _ : state) {
    auto done = platform::run_captured(curl);
    if (!done.status.success()) state.SkipWithError(("curl failed: " + done.err).c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.pack.size));
}
BENCHMARK(BM_CurlWholeArchive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
