// Automatic update benchmark: the setup program (update_bench_setup, the program built with a
// 1 GiB release as its seed payload) updates an installed older version in which 10% of the
// files differ, started as the running product starts it (a parent that has ended, the size and
// SHA-256 of the program) in a test profile whose offline payload folder holds the packs. The fake
// product plays every program of both versions. Printed beside it, from the same run on the same
// files: staging alone (prepare_payload in this process, same installed version, same packs) and
// a plain copy of the staged release folder with `cp -r`.
//
// The steps are timed from outside: every event of the fake product's log carries the machine's
// monotonic clock, so the time between the setup program's start, the host engine's start
// (staging begins), the preflight, the startup health check, the integration update, the
// product's start and the setup program's end splits the run. Peak memory: the setup program's
// own maximum resident set (wait4), its children not counted.
//
//   update_bench --make-release DIR FAKE_PRODUCT   the build's step: DIR/payload.zip, the seed
//                                                  source DIR/seed_payload.cpp and the packs in
//                                                  DIR/QEL-Torvel-0.7.4-Payload (kept while the
//                                                  release is unchanged)
//   update_bench                                   the benchmark
//
// Settings (environment): TORVEL_BENCH_UPDATE_REPEAT runs per figure, the median is shown (3).
#include <sys/resource.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bootstrap/payload.h"
#include "bootstrap/preparation.h"
#include "common/encoding.h"
#include "common/error.h"
#include "common/hash.h"
#include "common/json.h"
#include "engine/versions.h"
#include "platform/process.h"
#include "tests/support/fake_product_files.h"
#include "tests/support/file_bytes.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/release_builder.h"

extern char** environ;

namespace {

using namespace torvel;
namespace tk = torvel::testkit;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using benchkit::median;

constexpr std::uint64_t MiB = 1 << 20;
constexpr std::uint64_t kContentFiles = 128;  // of 8 MiB: 1 GiB with the product's programs
constexpr std::uint64_t kContentSize = 8 * MiB;
constexpr int kGeneratorVersion = 1;  // bump when the release changes

// The newer release: the demo layout (the fake product as every program) and 1 GiB of content.
tk::ReleaseSpec release_spec(const fs::path& fake_product) {
  tk::ReleaseSpec spec = tk::demo_release_spec("0.7.4", fake_product);
  tk::ReleaseRuntime content{"content", std::nullopt, {}};
  for (std::uint64_t i = 0; i < kContentFiles; ++i)
    content.files.push_back(tk::ReleaseFile::generated("desktop/resources/content/part-" + std::to_string(i) + ".bin",
                                                       kContentSize, 1000 + i));
  spec.runtimes.insert(spec.runtimes.begin() + 1, content);
  return spec;
}

// Every tenth content file differs in the installed older version.
bool changed_in_older(std::uint64_t index) { return index % 10 == 0; }

int make_release(const fs::path& dir, const fs::path& fake_product) {
  const std::string key = "update-bench " + std::to_string(kGeneratorVersion) + " " +
                          sha256_hex(tk::read_all(fake_product)) + "\n";
  const fs::path packs = dir / "QEL-Torvel-0.7.4-Payload";
  if (tk::read_all(dir / "key") == key && fs::exists(dir / "seed_payload.cpp") && fs::exists(dir / "payload.zip")) return 0;
  fs::remove_all(packs);
  fs::create_directories(packs);
  tk::BuildOptions options;
  options.pack_folder = packs;
  options.keep_archives = false;
  tk::BuiltRelease release = tk::build_release(release_spec(fake_product), options);
  tk::write_if_changed(dir / "payload.zip", release.payload);
  tk::write_if_changed(dir / "seed_payload.cpp", tk::embedded_payload_source(release.payload));
  tk::write_all(dir / "key", key);
  return 0;
}

// The older version's folder: the release's desktop tree, a tenth of the content different.
void install_older(const fs::path& root, const fs::path& fake_product) {
  const fs::path folder = root / "0.7.3";
  for (const tk::ReleaseRuntime& runtime : release_spec(fake_product).runtimes) {
    for (tk::ReleaseFile file : runtime.files) {
      if (!file.path.starts_with("desktop/")) continue;
      if (runtime.name == "content") {
        std::uint64_t index = file.seed - 1000;
        if (changed_in_older(index)) file.seed += 100000;
      }
      tk::write_all(folder / file.path.substr(8), tk::release_file_bytes(file));
    }
  }
  engine::set_active_version(root, "0.7.3");
}

struct Run {
  double seconds = 0;
  long peak_kib = 0;
  int status = 0;
};

// Starts a program and waits for it, with its own peak resident set.
Run spawn_and_wait(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    if (!env.contains(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
  }
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> argv, envp;
  for (auto& a : const_cast<std::vector<std::string>&>(args)) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) fail("cannot start " + args[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  return Run{std::chrono::duration<double>(Clock::now() - start).count(), usage.ru_maxrss, status};
}

std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// The step boundaries in the fake product's log (monotonic microseconds).
struct Marks {
  std::int64_t engine = 0, preflight = 0, preflight_end = 0, integrations = 0, integrations_end = 0, started = 0;
};

Marks read_marks(const tk::FakeProductFiles& product) {
  Marks m;
  std::map<std::int64_t, std::string> role_of;  // pid -> role of its start
  for (const json::Value& e : product.events()) {
    const std::int64_t at = e.value("at_us", std::int64_t{0});
    const std::int64_t pid = e.value("pid", std::int64_t{0});
    const std::string event = e.value("event", "");
    if (event == "start") {
      const json::Value& args = e["args"];
      std::string first = args.empty() ? "" : args[0].get<std::string>();
      std::string program = fs::path(e.value("program", "")).filename().string();
      std::string role = first == "--torvel-installer-v1" ? "engine"
                         : first == "--qel-update-preflight" ? "preflight"
                         : first == "--qel-install-health"   ? "health"
                         : first == "--qel-update-integrations" ? "integrations"
                         : (first.empty() && program == "QEL Torvel.exe") ? "desktop"
                                                                          : "";
      role_of[pid] = role;
      if (role == "engine" && !m.engine) m.engine = at;
      if (role == "preflight") m.preflight = at;
      if (role == "integrations") m.integrations = at;
      if (role == "desktop") m.started = at;
    } else if (event == "exit") {
      if (role_of[pid] == "preflight") m.preflight_end = at;
      if (role_of[pid] == "integrations") m.integrations_end = at;
    }
  }
  return m;
}

int bench(const fs::path& setup, const fs::path& release_dir, const fs::path& fake_product) {
  const int repeat = std::getenv("TORVEL_BENCH_UPDATE_REPEAT") ? std::atoi(std::getenv("TORVEL_BENCH_UPDATE_REPEAT")) : 3;
  const std::string setup_bytes = tk::read_all(setup);
  const std::string payload = tk::read_all(release_dir / "payload.zip");
  const fs::path packs = release_dir / "QEL-Torvel-0.7.4-Payload";
  std::map<std::string, std::vector<double>> times;
  long peak = 0;
  std::uint64_t release_bytes = 0;

  for (int r = 0; r < repeat; ++r) {
    tk::PlatformRoot machine;
    const fs::path base = machine.folder("profile");
    const fs::path local = base / "QEL Torvel";
    const fs::path root = base / "Programs" / "QEL Torvel";
    fs::create_directories(local / "Updates");
    install_older(root, fake_product);

    // Staging alone, then a plain copy of what it staged.
    {
      const fs::path cache = machine.folder("cache");
      const fs::path out = machine.folder("staged");
      bootstrap::PreparationRequest request;
      request.installation = root / "0.7.3";
      request.payload_bytes = std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
      request.cache_root = cache;
      request.offline_root = packs;
      request.network = false;
      auto start = Clock::now();
      std::optional<TempDir> staged = bootstrap::prepare_payload(request, out, [] { return false; });
      times["staging alone"].push_back(std::chrono::duration<double>(Clock::now() - start).count());
      release_bytes = tk::tree_size(staged->path()).bytes;
      Run copy = spawn_and_wait({"/bin/cp", "-r", staged->path().string(), (machine.base() / "copy").string()}, {});
      times["cp -r of the staged release"].push_back(copy.seconds);
      fs::remove_all(machine.base() / "copy");
    }

    // The automatic update through the program.
    const tk::FakeProductFiles product(machine.folder("fake") / "fake.log", machine.folder("fake") / "scenario.json");
    product.roles({{"desktop", {{"exit_after_ms", 100}}}});
    // A parent that has ended, as the product has once it handed over.
    pid_t gone = 0;
    {
      std::vector<char*> argv{const_cast<char*>("/bin/true"), nullptr};
      ::posix_spawn(&gone, argv[0], nullptr, nullptr, argv.data(), environ);
      int status = 0;
      ::waitpid(gone, &status, 0);
    }
    const std::int64_t t0 = now_us();
    Run run = spawn_and_wait({setup.string(), "--automatic", "--parent-pid", std::to_string(gone), "--expected-size",
                              std::to_string(setup_bytes.size()), "--expected-sha256", sha256_hex(setup_bytes),
                              "--local-data", base64_encode(base.string())},
                             {{"LOCALAPPDATA", base.string()},
                              {"QEL_DESKTOP_TEST_ROOT", base.string()},
                              {"QEL_UPDATE_SMOKE", "1"},
                              {"QEL_UPDATE_SMOKE_SETUP_PATH", (release_dir / "Torvel Setup.exe").string()},
                              {"QEL_FAKE_SCENARIO", product.scenario_file.string()}});
    const std::int64_t t_end = now_us();
    if (run.status != 0) {
      std::cerr << "the automatic update failed (status " << run.status << "); see above\n";
      return 1;
    }
    if (tk::read_all(root / "active-version.txt") != "0.7.4\r\n") fail("the update did not activate 0.7.4");
    Marks m = read_marks(product);
    auto span = [](std::int64_t from, std::int64_t to) { return static_cast<double>(to - from) / 1e6; };
    times["1 lock, root check, handoff, recovery"].push_back(span(t0, m.engine));
    times["2 staging (and the uninstaller)"].push_back(span(m.engine, m.preflight));
    times["3 preflight"].push_back(span(m.preflight, m.preflight_end));
    times["4 commit and activation with the health check"].push_back(span(m.preflight_end, m.integrations));
    times["5 integration update"].push_back(span(m.integrations, m.integrations_end));
    times["6 start"].push_back(span(m.integrations_end, m.started));
    times["7 cache pruning and exit"].push_back(span(m.started, t_end));
    times["automatic update, whole"].push_back(run.seconds);
    peak = std::max(peak, run.peak_kib);
  }

  std::printf("automatic update of a %.0f MiB release over the older version (10%% of the files changed), "
              "median of %d\n", static_cast<double>(release_bytes) / MiB, repeat);
  for (const auto& [name, values] : times) std::printf("  %-52s %8.3f s\n", name.c_str(), median(values));
  std::printf("  %-52s %8.1f MiB\n", "peak resident set of the setup program", static_cast<double>(peak) / 1024);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "--make-release") return make_release(args[1], args[2]);
#if defined(TORVEL_UPDATE_BENCH_SETUP) && defined(TORVEL_UPDATE_BENCH_RELEASE) && defined(TORVEL_FAKE_PRODUCT)
    if (args.empty()) return bench(TORVEL_UPDATE_BENCH_SETUP, TORVEL_UPDATE_BENCH_RELEASE, TORVEL_FAKE_PRODUCT);
#endif
    std::cerr << "usage: update_bench [--make-release DIR FAKE_PRODUCT]\n";
    return 64;
  } catch (const std::exception& e) {
    std::cerr << "update_bench: " << e.what() << "\n";
    return 1;
  }
}
