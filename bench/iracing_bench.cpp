// The iRacing settings edit on files far larger than iRacing writes: a 4 MiB display file whose
// Display section holds 32,000 fullScreen lines (every one a match to change), and a telemetry
// file whose key line runs on in a megabyte of blanks. Both must cost in proportion to the text.
#include <benchmark/benchmark.h>

#include <string>

#include "engine/iracing.h"

namespace {

using torvel::engine::IracingGroup;

constexpr std::size_t MATCHES = 32000;

// "[Display]", then 32,000 times a fullScreen line and a comment line, 131 bytes a pair: 4 MiB.
const std::string& display_file() {
  static const std::string text = [] {
    std::string t = "[Display]\n";
    const std::string pair = "fullScreen=1\n; " + std::string(115, 'w') + "\n";
    for (std::size_t i = 0; i < MATCHES; ++i) t += pair;
    return t;
  }();
  return text;
}

const std::string& blank_run_file() {
  static const std::string text = "[Misc]\nirsdkEnableMem=0" + std::string(1 << 20, ' ') + "x\n";
  return text;
}

void BM_DisplayEdit32000Matches(benchmark::State& state) {
  const std::string& text = display_file();
  for (auto _ : state) {
    std::string edited = torvel::engine::apply_iracing_group(text, IracingGroup::Display);
    if (edited.size() != text.size() + std::string("border=0\n").size()) state.SkipWithError("unexpected edit");
    benchmark::DoNotOptimize(edited);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_TelemetryEditAfterAMegabyteOfBlanks(benchmark::State& state) {
  const std::string& text = blank_run_file();
  for (auto _ : state) {
    std::string edited = torvel::engine::apply_iracing_group(text, IracingGroup::Telemetry);
    benchmark::DoNotOptimize(edited);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(BM_DisplayEdit32000Matches)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TelemetryEditAfterAMegabyteOfBlanks)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
