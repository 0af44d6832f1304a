// Whole-archive verification, the cost every preparation run pays for each pack archive it finds:
// verify_file against the piece size it replaced and against sha256sum on the same file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bootstrap/block_cache.h"
#include "common/hash.h"
#include "common/tempfile.h"
#include "platform/fs.h"

namespace {

namespace fs = std::filesystem;
using namespace torvel;

// About the size of the largest pack archive of a release.
constexpr std::size_t ARCHIVE_SIZE = 200u << 20;

struct Archive {
  TempDir dir{system_temp_dir(), "bench-archive-"};
  fs::path path = dir.path() / "pack.zip";
  std::string sha256;

  Archive() {
    std::mt19937_64 random(7);
    std::vector<std::uint64_t> chunk((1 << 20) / sizeof(std::uint64_t));
    std::ofstream out(path, std::ios::binary);
    Sha256 hash;
    for (std::size_t written = 0; written < ARCHIVE_SIZE; written += 1 << 20) {
      for (auto& word : chunk) word = random();
      out.write(reinterpret_cast<const char*>(chunk.data()), 1 << 20);
      hash.update(chunk.data(), 1 << 20);
    }
    sha256 = hash.finish_hex();
  }
};

Archive& archive() {
  static Archive a;
  return a;
}

void BM_VerifyFile(benchmark::State& state) {
  Archive& a = archive();
  platform::File file = platform::File::open(a.path, platform::OpenMode::Read);
  for (auto _ : state) bootstrap::verify_file(file, ARCHIVE_SIZE, a.sha256);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * ARCHIVE_SIZE));
}

// The same digest through pieces of the given size (8 KiB is the small-piece reading it replaced).
void BM_HashInPieces(benchmark::State& state) {
  Archive& a = archive();
  platform::File file = platform::File::open(a.path, platform::OpenMode::Read);
  std::vector<unsigned char> buffer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    Sha256 hash;
    std::uint64_t offset = 0;
    while (std::size_t n = file.read_at(offset, buffer.data(), buffer.size())) {
      hash.update(buffer.data(), n);
      offset += n;
    }
    if (hash.finish_hex() != a.sha256) state.SkipWithError("digest differs");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * ARCHIVE_SIZE));
}

void BM_Sha256sumTool(benchmark::State& state) {
  Archive& a = archive();
  std::string command = "sha256sum '" + a.path.string() + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * ARCHIVE_SIZE));
}

BENCHMARK(BM_VerifyFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HashInPieces)->Arg(8192)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256sumTool)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
