// The demo's staging run: the release built into the program is staged in a simulated user session
// the way the setup program does it, from the pack archives shipped beside the program, then again
// from the installed files alone. Prints what happened and checks the staged files.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "bootstrap/payload.h"
#include "bootstrap/preparation.h"
#include "bootstrap/seed.h"
#include "common/error.h"
#include "common/hash.h"
#include "common/json.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using namespace torvel;
using namespace torvel::bootstrap;

namespace {

std::size_t count_files(const fs::path& root) {
  std::size_t n = 0;
  if (fs::exists(root))
    for (const auto& e : fs::recursive_directory_iterator(root)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

// Host engine runs that got their request, and those that completed (exit code 0).
struct EngineRuns {
  std::size_t started = 0;
  std::size_t completed = 0;
};

EngineRuns host_engine_runs(const fs::path& log) {
  std::ifstream in(log);
  EngineRuns runs;
  for (std::string line; std::getline(in, line);) {
    json::Value event = json::Value::parse(line, nullptr, false);
    if (!event.is_object()) continue;
    if (event.value("event", "") == "request") ++runs.started;
    if (event.value("event", "") == "exit" && event.value("code", -1) == 0) ++runs.completed;
  }
  return runs;
}

// Every product file of the payload staged with its size and hash, the literal files byte for byte.
void check_stage(const Payload& payload, const fs::path& stage) {
  for (const Pack& pack : payload.packs)
    for (const FilePlan& plan : pack.files) {
      fs::path file = stage / plan.path;
      if (!fs::is_regular_file(file) || fs::file_size(file) != plan.size || sha256_file_hex_plain(file) != plan.hash)
        fail("staged file differs: " + plan.path);
    }
  for (const CopyEntry& copy : payload.copies)
    if (sha256_file_hex_plain(stage / copy.path) != copy.sha256) fail("staged copy differs: " + copy.path);
  for (const auto& [path, bytes] : payload.files)
    if (sha256_file_hex_plain(stage / path) != sha256_hex(bytes)) fail("staged literal differs: " + path);
}

TempDir run(const char* title, const PreparationRequest& request, const fs::path& updates, const Payload& payload,
            const fs::path& log) {
  EngineRuns before = host_engine_runs(log);
  std::optional<TempDir> stage = prepare_payload(request, updates, never_cancel());
  check_stage(payload, stage->path());
  EngineRuns after = host_engine_runs(log);
  const char* by = after.completed > before.completed ? "the host engine"
                   : after.started > before.started   ? "local assembly, after the host engine's run failed"
                                                       : "local assembly";
  std::printf("%s\n  staged %zu files in %s\n  staged by %s; blocks in the cache: %zu\n", title,
              count_files(stage->path()), stage->path().c_str(), by, count_files(request.cache_root));
  return std::move(*stage);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s LOCAL_DATA_FOLDER OFFLINE_PAYLOAD_FOLDER\n", argv[0]);
    return 2;
  }
  try {
    fs::path local = fs::path(argv[1]) / "QEL Torvel";
    fs::path updates = local / "Updates";
    fs::create_directories(updates / "blocks");
    fs::path log = local / "host-engine.log";
    platform::set_env("QEL_FAKE_SCENARIO", (local / "host-engine-scenario.json").string());
    std::ofstream(local / "host-engine-scenario.json") << "{\"log\":" << json::write_compact(log.string()) << "}";

    auto seed = seed_payload();
    Payload payload = parse_payload(seed, std::nullopt);
    std::printf("release %s: %zu packs (", std::string(SETUP_VERSION).c_str(), payload.packs.size());
    for (std::size_t i = 0; i < payload.packs.size(); ++i)
      std::printf("%s%s%s", i ? ", " : "", payload.packs[i].runtime.c_str(), payload.packs[i].engine ? " [engine]" : "");
    std::printf("), %zu copies, %zu literal files\n", payload.copies.size(), payload.files.size());

    PreparationRequest request;
    request.payload_bytes = seed;
    request.cache_root = updates / "blocks";
    request.offline_root = argv[2];
    request.network = false;  // the demo has no release server: everything comes from beside the program
    TempDir first = run("1. staged from the pack archives beside the program", request, updates, payload, log);

    // A repair: the first staged release stands for the installed version; without the archives
    // and without a network every block must come from the installed files. The fake host engine
    // asks for every block of every pack, which it cannot get here, so local assembly takes over.
    request.installation = first.path() / "desktop";
    request.offline_root = local / "no-offline-folder";
    run("2. staged again from the installed files alone (no archives, no network)", request, updates, payload, log);
    std::printf("both staged releases verified; staged folders removed again\n");
    return 0;
  } catch (const Error& e) {
    std::fprintf(stderr, "%s\n", e.render().c_str());
    return 1;
  }
}
