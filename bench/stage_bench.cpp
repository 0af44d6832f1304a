// Staging benchmark: prepare_payload in stage mode on a synthetic release of mixed content (random,
// text-like and zero files, a few of them many blocks long) served by the loopback release server,
// each figure printed beside a baseline measured in the same run:
//   cold stage (empty cache)            vs curl fetching the pack archives whole, then unzip
//   warm stage (every block cached)     vs reading, inflating and hashing every block once, one core
//   update (10% of the files changed,   bytes downloaded vs the compressed size of the changed
//     the older version installed)      blocks; time vs the cold stage
//   activation (the warm stage, then    vs the warm stage itself; bytes the activation wrote and
//     committed on the same drive)        files it copied (both must stay near zero: renames only)
// Every stage runs in a child process (this program with --child) that reports its own peak
// resident memory, at two release sizes, so memory that grows with the release shows.
// Runs with local assembly (no engine in the first pack) and, when the fake product is built,
// through the host engine's installer mode.
//
// Settings (environment): TORVEL_BENCH_STAGE_SIZES  release sizes in MiB (default "256,1024")
//                         TORVEL_BENCH_STAGE_MODES  "local", "worker" or both (default both)
//                         TORVEL_BENCH_STAGE_REPEAT runs per figure, the median is shown (3)
//                         TORVEL_BENCH_STAGE_DATA   where releases are kept (<build>/bench/stage-data)
//                         TORVEL_BENCH_STAGE_WRAP   a command put in front of every stage child,
//                                                   "{name}" replaced by the stage's name, e.g.
//                                                   "perf record -g -o /tmp/{name}.data --"
// Generated releases are reused across runs, keyed by their parameters.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bench/bench_support.h"
#include "bootstrap/http_agent.h"
#include "bootstrap/inflate.h"
#include "bootstrap/payload.h"
#include "bootstrap/preparation.h"
#include "bootstrap/transport.h"
#include "common/error.h"
#include "common/hash.h"
#include "common/json.h"
#include "engine/commit.h"
#include "installation/context.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "tests/support/loopback_server.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/release_builder.h"
#include "tests/support/release_server.h"
#include "tests/support/test_ca.h"

namespace {

using namespace torvel;
using namespace torvel::bootstrap;
namespace tk = torvel::testkit;
using Clock = std::chrono::steady_clock;
using benchkit::median;

// The 64-bit type makes products such as size_mib * MiB run in 64 bits, whatever the other
// operand.
constexpr std::uint64_t MiB = 1 << 20;
// The number is part of the release folder's name ("release-256mib-g2"), so after a bump a new
// folder is generated and the old one is no longer read.
constexpr int kGeneratorVersion = 2;  // bump when the generated content changes
// File i of the plan goes to runtime i % 8, and spec_for turns each name that got files into one
// runtime of the release, in this order.
const std::vector<std::string> kRuntimes = {"desktop", "client", "content", "tracks",
                                            "cef",     "electron", "fonts", "screen"};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A variable that is set but empty counts as unset, so the callers' value_or defaults apply to it
// too.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// Peak resident set of this process in KiB.
std::uint64_t peak_rss_kib() {
  // The line reads like "VmHWM:    12345 kB": substr(6) drops the label, and stoull skips the
  // blanks and stops before the unit. The result is 0 if there is no such line.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

// --- the synthetic release ----------------------------------------------------------------

struct Rng {
  // The state must not be zero: shifts and xors of zero stay zero, so every number drawn would be
  // 0. write_synth sets the lowest bit of its seed for this reason.
  std::uint64_t s;
  std::uint64_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 2685821657736338717ull;
  }
  // Both ends are included: between(1024, 262144) picks among 261,121 values. hi must not be below
  // lo.
  std::uint64_t between(std::uint64_t lo, std::uint64_t hi) { return lo + next() % (hi - lo + 1); }
};

// The order counts: plan_release casts an index into share, by_kind and names to this type, so a
// new or moved kind must change in all of them.
enum class Content { Random, Text, Zeros };

// One planned file. Its bytes follow from size, content and seed alone, so write_synth produces
// the same file from the same plan each time.
struct SynthFile {
  std::string runtime;
  std::string path;  // payload path
  std::uint64_t size = 0;
  Content content = Content::Random;
  std::uint64_t seed = 0;
  bool changed = false;  // differs in the newer version
};

// A few hundred files per GiB: many small ones, some of a few blocks, a few long ones.
std::vector<SynthFile> plan_release(std::uint64_t total) {
  // Seeded from the size alone, so the same size gives the same plan in every run. make_release
  // depends on it: the plan is not stored, only the files made from it.
  Rng rng{total * 0x9E3779B97F4A7C15ull + 7};
  std::vector<SynthFile> files;
  std::uint64_t sum = 0, by_kind[3] = {0, 0, 0};
  for (std::size_t i = 0; sum < total; ++i) {
    std::uint64_t r = rng.next() % 100, size;
    // By count, 60% of the files have 1 KiB to 256 KiB, 30% up to 6 MiB and 10% up to 48 MiB, so
    // the few long ones hold most of the bytes.
    if (r < 60)
      size = rng.between(1024, 256 * 1024);
    else if (r < 90)
      size = rng.between(256 * 1024, 6 * MiB);
    else
      size = rng.between(6 * MiB, 48 * MiB);
    // Cuts the last file to what is left, so the sizes add up to exactly total. That file may be
    // shorter than 1 KiB, but never empty, since sum is below total here.
    size = std::min(size, total - sum);
    // The kind furthest below its share of the bytes so far (40% random, 45% text, 15% zeros),
    // so every release size has the same mix.
    static constexpr double share[] = {0.40, 0.45, 0.15};
    int kind = 0;
    double deficit = -1e30;
    for (int k = 0; k < 3; ++k) {
      // How far the kind would lag behind its share once this file is in. With three files of
      // equal size s: first 0.40s, 0.45s and 0.15s, so text; then 0.80s, -0.10s and 0.30s, so
      // random; then 0.20s, 0.35s and 0.45s, so zeros.
      double d = share[k] * static_cast<double>(sum + size) - static_cast<double>(by_kind[k]);
      if (d > deficit) deficit = d, kind = k;
    }
    by_kind[kind] += size;
    Content content = static_cast<Content>(kind);
    static const char* names[] = {"random", "text", "zeros"};
    SynthFile f;
    f.runtime = kRuntimes[i % kRuntimes.size()];
    // The index i in the name keeps paths unique, which the parallel writers in make_release need,
    // as each file is written without a lock.
    f.path = "desktop/resources/" + f.runtime + "/" + names[static_cast<int>(content)] + "-" + std::to_string(i) + ".bin";
    f.size = size;
    f.content = content;
    // Drawn from the same generator as the sizes, so an added, dropped or moved draw changes every
    // later file of the plan.
    f.seed = rng.next();
    // Files 3, 13, 23 and so on: one in ten by count, not by bytes. These indexes are all odd, so
    // the changed files fall into client, tracks, electron and screen, and the other four runtimes
    // keep their files as they were.
    f.changed = i % 10 == 3;
    files.push_back(std::move(f));
    sum += size;
  }
  return files;
}

// Overwrites the piece in place at the size the caller gave it. The generator's state carries over
// from call to call, so the successive pieces of a random or text file differ.
void fill(std::string& piece, Content content, Rng& rng) {
  static const char* words[] = {"the",  "setup", "block", "cache", "release", "update", "track", "lap",
                                "car",  "telemetry", "overlay", "config", "value", "return", "function", "const",
                                "{",    "}",     "(",     ")",     ";",       "=",      "if",    "for",
                                "0",    "1",     "true",  "false", "string",  "int",    "name",  "path"};
  switch (content) {
    case Content::Zeros:
      std::fill(piece.begin(), piece.end(), '\0');
      break;
    case Content::Random:
      for (std::size_t i = 0; i + 8 <= piece.size(); i += 8) {
        std::uint64_t x = rng.next();
        std::memcpy(piece.data() + i, &x, 8);
      }
      // The last size % 8 bytes, one draw each: for 13 bytes the loop above fills 0 to 7 and this
      // one 8 to 12. A piece of a whole MiB has no such rest.
      for (std::size_t i = piece.size() & ~std::size_t{7}; i < piece.size(); ++i) piece[i] = static_cast<char>(rng.next());
      break;
    case Content::Text: {
      std::size_t i = 0;
      while (i < piece.size()) {
        // One draw serves twice: its low five bits pick one of the 32 words, and the bits from the
        // eighth up make the separator a line break about one time in nine. The size checks cut
        // the last word off where the piece ends.
        std::uint64_t x = rng.next();
        std::string_view w = words[x % 32];
        for (char ch : w)
          if (i < piece.size()) piece[i++] = ch;
        if (i < piece.size()) piece[i++] = (x >> 8) % 9 == 0 ? '\n' : ' ';
      }
      break;
    }
  }
}

void write_synth(const fs::path& path, const SynthFile& f) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  Rng rng{f.seed | 1};
  std::string piece;
  for (std::uint64_t done = 0; done < f.size;) {
    // At most 1 MiB is held in memory however long the file is, and the last piece is shorter. A
    // file of 2.5 MiB is written as 1, 1 and 0.5 MiB.
    piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(MiB, f.size - done)));
    fill(piece, f.content, rng);
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    done += piece.size();
  }
  if (!out) fail("cannot write " + path.string());
}

// The newer version of a changed file: 4 KiB of new random bytes in the middle, so one block
// changes in a long file and the only block in a short one.
void write_changed(const fs::path& old_path, const fs::path& path, const SynthFile& f) {
  fs::create_directories(path.parent_path());
  // The copy has to be a file of its own: patching a hard link, which make_release uses for
  // unchanged files, would change the older version as well.
  fs::copy_file(old_path, path, fs::copy_options::overwrite_existing);
  std::uint64_t length = std::min<std::uint64_t>(4096, f.size);
  // Centres the patch: a file of 10,000 bytes gets 4,096 new bytes from offset 2,952, while one of
  // 1,024 bytes is replaced whole from offset 0.
  std::uint64_t at = (f.size - length) / 2;
  std::string patch(static_cast<std::size_t>(length), '\0');
  // A seed other than the one write_synth used, so that a random file does not get a stretch of
  // its own sequence again.
  Rng rng{f.seed ^ 0xC0FFEE};
  fill(patch, Content::Random, rng);
  // Opening for both reading and writing keeps the existing content. With out alone the file would
  // be cut to nothing before the patch is written.
  std::fstream io(path, std::ios::binary | std::ios::in | std::ios::out);
  io.seekp(static_cast<std::streamoff>(at));
  io.write(patch.data(), static_cast<std::streamsize>(patch.size()));
  if (!io) fail("cannot patch " + path.string());
}

// One built payload on disk with its pack archives. The summary holds the totals to print and the
// hash and length of every block, so a later run needs neither to rebuild nor to parse the payload
// for them.
struct Variant {
  fs::path folder;   // payload.zip, packs/, summary.json
  json::Value summary;
  std::string payload() const { return tk::read_file_bytes(folder / "payload.zip"); }
  fs::path packs() const { return folder / "packs"; }
};

// Describes a release whose files lie below tree, grouped by runtime. The same plan with the
// files-v1 or the files-v2 tree gives the two versions, which differ only in the content of the
// changed files.
tk::ReleaseSpec spec_for(const std::vector<SynthFile>& files, const fs::path& tree,
                         const std::optional<fs::path>& host_engine) {
  tk::ReleaseSpec spec;
  // The engine goes in as a runtime of its own ahead of all others. Without a host engine this
  // step is left out, which is what makes the local assembly variant.
  if (host_engine) {
    tk::ReleaseRuntime host{"host", std::string("bun-v1"), {}};
    host.files.push_back(tk::ReleaseFile::from_file(std::string(HOST_ENGINE_PATH), *host_engine));
    spec.runtimes.push_back(std::move(host));
  }
  for (const std::string& name : kRuntimes) {
    tk::ReleaseRuntime runtime{name, std::nullopt, {}};
    for (const SynthFile& f : files)
      if (f.runtime == name) runtime.files.push_back(tk::ReleaseFile::from_file(f.path, tree / f.path));
    // A small release may have fewer files than there are runtime names, and a name without files
    // is left out of the release.
    if (!runtime.files.empty()) spec.runtimes.push_back(std::move(runtime));
  }
  // The first file also appears under a second path, so staging has a copy within the release to
  // make. front() needs a plan with at least one file.
  spec.copies.push_back({files.front().path, "desktop/copies/first.bin"});
  return spec;
}

// Builds one payload with its packs unless a finished build is there already.
Variant build_variant(const fs::path& folder, const tk::ReleaseSpec& spec) {
  Variant v{folder, {}};
  fs::path summary = folder / "summary.json";
  // summary.json is written last, so its presence means that the build ran to its end. A folder
  // left by an interrupted build has none, and is deleted and built again below.
  if (fs::exists(summary)) {
    v.summary = json::Value::parse(tk::read_file_bytes(summary));
    return v;
  }
  fs::remove_all(folder);
  fs::create_directories(v.packs());
  tk::BuiltRelease built = tk::build_release(spec, tk::BuildOptions{v.packs(), false});
  std::uint64_t packed = 0, blocks = 0, plain = 0, files = 0;
  json::Value hashes = json::Value::array();
  for (const tk::BuiltPack& p : built.packs) {
    packed += p.size;
    blocks += p.manifest.ranges.size();
    for (const FilePlan& f : p.manifest.files) {
      plain += f.size;
      ++files;
    }
    // Stored as pairs of hash and compressed length; changed_block_bytes reads them back by
    // position, p[0] and p[1].
    for (const Part& part : p.manifest.ranges) hashes.push_back(json::Value::array({part.hash, part.length}));
  }
  v.summary = json::Value{{"packs", built.packs.size()}, {"packed", packed}, {"blocks", blocks},
                          {"plain", plain},             {"files", files},   {"parts", hashes}};
  tk::write_if_changed(folder / "payload.zip", built.payload);
  // Must stay the last write: a summary in place before the payload would make a half-finished
  // build look complete to the next run.
  tk::write_if_changed(summary, v.summary.dump());
  return v;
}

// Everything one release size needs: the plan, both versions built for local assembly and, if a
// host engine was given, both versions with the engine. The two worker variants are set together
// or not at all.
struct ReleaseSet {
  std::uint64_t size = 0;
  fs::path root;
  std::vector<SynthFile> files;
  Variant local_v1, local_v2;
  std::optional<Variant> worker_v1, worker_v2;
  // The plain files of the older version stand in for an installed copy. The payload paths all
  // begin with "desktop/", so this folder plays the installation's part in the update runs.
  fs::path installed_v1() const { return root / "files-v1" / "desktop"; }
};

ReleaseSet make_release(const fs::path& data, std::uint64_t size_mib, const std::optional<fs::path>& host_engine) {
  ReleaseSet set;
  set.size = size_mib * MiB;
  set.root = data / ("release-" + std::to_string(size_mib) + "mib-g" + std::to_string(kGeneratorVersion));
  // Planned anew even when the files are already on disk, since spec_for needs the list. It
  // matches the files because the plan depends on the size alone.
  set.files = plan_release(set.size);
  fs::path v1 = set.root / "files-v1", v2 = set.root / "files-v2";
  // The marker is written only after all writers have been joined. Without it the whole release
  // folder goes, built payloads included, because they were made from files that may be
  // incomplete.
  if (!fs::exists(set.root / "files.done")) {
    auto start = Clock::now();
    fs::remove_all(set.root);
    std::vector<std::thread> writers;
    std::atomic<std::size_t> next{0};
    // hardware_concurrency may return 0 when the count is unknown; without the max no writer would
    // start and no file would be written.
    for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t)
      writers.emplace_back([&] {
        // The atomic counter hands each index to exactly one thread, so no two threads write the
        // same file, and a thread that drew short files just takes more of them.
        for (std::size_t i; (i = next++) < set.files.size();) {
          const SynthFile& f = set.files[i];
          write_synth(v1 / f.path, f);
          if (f.changed) {
            write_changed(v1 / f.path, v2 / f.path, f);
          } else {
            fs::create_directories((v2 / f.path).parent_path());
            // An unchanged file is the same file in both trees, so the newer version costs disk
            // space only for its changed files. Nothing may write to either tree in place
            // afterwards.
            fs::create_hard_link(v1 / f.path, v2 / f.path);
          }
        }
      });
    for (auto& w : writers) w.join();
    tk::write_if_changed(set.root / "files.done", "");
    std::printf("  generated %zu files of %llu MiB in %.1f s\n", set.files.size(),
                static_cast<unsigned long long>(size_mib), seconds_since(start));
  }
  auto start = Clock::now();
  std::string engine_key;
  // A piece of the engine's hash goes into the worker folder names, so a rebuilt fake product gets
  // newly built payloads instead of those holding the older engine.
  if (host_engine) engine_key = sha256_file_hex_plain(*host_engine).substr(0, 16);
  // The builder is single-threaded: the variants are built side by side.
  std::vector<std::thread> builders;
  // The builders share the set without a lock: each assigns a different member and only reads the
  // plan, and all are joined before the set is returned.
  builders.emplace_back([&] { set.local_v1 = build_variant(set.root / "local-v1", spec_for(set.files, v1, std::nullopt)); });
  builders.emplace_back([&] { set.local_v2 = build_variant(set.root / "local-v2", spec_for(set.files, v2, std::nullopt)); });
  if (host_engine) {
    builders.emplace_back([&] {
      set.worker_v1 = build_variant(set.root / ("worker-" + engine_key + "-v1"), spec_for(set.files, v1, host_engine));
    });
    builders.emplace_back([&] {
      set.worker_v2 = build_variant(set.root / ("worker-" + engine_key + "-v2"), spec_for(set.files, v2, host_engine));
    });
  }
  for (auto& b : builders) b.join();
  // Reading finished summaries takes far less than a second, so as a rule the line shows only when
  // something was really built.
  if (seconds_since(start) > 1) std::printf("  built the payloads in %.1f s\n", seconds_since(start));
  return set;
}

// Compressed bytes of the blocks of `newer` that `older` lacks, each counted once.
std::uint64_t changed_block_bytes(const Variant& older, const Variant& newer) {
  std::unordered_set<std::string> old_hashes, seen;
  for (const auto& p : older.summary["parts"]) old_hashes.insert(p[0].get<std::string>());
  std::uint64_t bytes = 0;
  for (const auto& p : newer.summary["parts"]) {
    std::string hash = p[0].get<std::string>();
    // insert reports true only for a hash not met before. If the older version has A, and the
    // newer one lists A (100 bytes), B (50) and B again, the result is 50.
    if (!old_hashes.contains(hash) && seen.insert(hash).second) bytes += p[1].get<std::uint64_t>();
  }
  return bytes;
}

// --- child side ---------------------------------------------------------------------------

std::map<std::string, std::string> parse_options(int argc, char** argv, int from) {
  std::map<std::string, std::string> options;
  // Options come as pairs of name and value. A last name without a value is dropped, and of a
  // repeated name the last value counts.
  for (int i = from; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
  return options;
}

// Bytes this process has handed to write calls so far (/proc/self/io "wchar").
std::uint64_t written_bytes() {
  std::ifstream io("/proc/self/io");
  // The file holds lines such as "wchar: 5120", so it reads as alternating words and numbers.
  for (std::string key; io >> key;) {
    std::uint64_t value = 0;
    io >> value;
    if (key == "wchar:") return value;
  }
  return 0;
}

// The file identities of a tree, by path below it.
std::map<std::string, std::uint64_t> inodes(const fs::path& tree) {
  std::map<std::string, std::uint64_t> out;
  for (const auto& e : fs::recursive_directory_iterator(tree))
    if (struct stat st {}; e.is_regular_file() && ::stat(e.path().c_str(), &st) == 0)
      out[e.path().lexically_relative(tree).generic_string()] = st.st_ino;
  return out;
}

// Commits the staged release as a first installation into a root on the same drive (the fake
// product as its QEL Torvel.exe, for the health check) and measures what that costs.
json::Value activate(const fs::path& staged, const fs::path& dest, const fs::path& product) {
  installation::InstallContext context;
  context.base = dest / "user";
  context.local = context.base / "QEL Torvel";
  context.updates = context.local / "Updates";
  context.default_root = context.base / "Programs" / "QEL Torvel";
  context.root = context.default_root;
  fs::create_directories(context.updates);
  // Done before the inodes, the byte counter and the clock are read, so that putting the product
  // in place does not count as a cost of the activation.
  fs::copy_file(product, staged / "desktop" / "QEL Torvel.exe", fs::copy_options::overwrite_existing);
  const auto before = inodes(staged / "desktop");
  const std::uint64_t written = written_bytes();
  auto start = Clock::now();
  engine::commit_staged_payload(context, staged, std::nullopt, std::nullopt, std::nullopt);
  double seconds = seconds_since(start);
  const std::uint64_t activation_written = written_bytes() - written;
  // The release's files are looked for in a folder named after its version, so this name must
  // agree with the version the release builder writes. If the folder is missing, the directory
  // iterator throws.
  const auto after = inodes(context.root / "0.7.4");
  std::uint64_t copied = 0;
  for (const auto& [path, inode] : before)
    if (!after.contains(path) || after.at(path) != inode) ++copied;
  // One copied file fails the child, and with it the whole benchmark, rather than showing up as a
  // slower figure.
  if (copied != 0) fail("the activation copied " + std::to_string(copied) + " files on one drive");
  return json::Value{{"seconds", seconds}, {"written", activation_written}, {"copied", copied}, {"files", before.size()}};
}

// --child stage --payload P --cache C --dest D --port N [--installation I] [--activate PRODUCT]
int child_stage(std::map<std::string, std::string> o) {
  // The request below gets a view of these bytes, so the string must outlive prepare_payload.
  // Loading it is not part of the time, as the clock starts later.
  std::string payload = tk::read_file_bytes(o.at("--payload"));
  // Leads connections meant for the release host to the parent's loopback server while this object
  // lives, so it has to stay in scope until staging is done.
  ScopedConnectTo route(std::string(RELEASE_HOST), 443, static_cast<std::uint16_t>(std::stoi(o.at("--port"))));
  PreparationRequest request;
  if (o.contains("--installation")) request.installation = fs::path(o.at("--installation"));
  request.payload_bytes = std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
  request.cache_root = o.at("--cache");
  // Nothing in this program creates this folder, so no offline pack is found, and blocks come from
  // the cache, the installation or the server.
  request.offline_root = fs::path(o.at("--cache")) / "no-offline-packs";
  request.network = true;
  request.worker_errors_final = false;
  auto start = Clock::now();
  std::optional<TempDir> staged = prepare_payload(request, fs::path(o.at("--dest")), never_cancel());
  double seconds = seconds_since(start);
  if (!staged) fail("no stage folder");
  // The peak is read before the activation starts, so it covers the staging alone.
  json::Value out{{"seconds", seconds}, {"peak_rss_kib", peak_rss_kib()}};
  if (o.contains("--activate")) out["activation"] = activate(staged->path(), o.at("--dest"), o.at("--activate"));
  std::cout << out.dump() << std::endl;
  return 0;
}

// --child floor --payload P --packs F: every block of every pack read from its archive, inflated
// (by the stage's own inflater) and hashed once, through one buffer each, on this thread.
int child_floor(std::map<std::string, std::string> o) {
  std::string bytes = tk::read_file_bytes(o.at("--payload"));
  Payload payload = parse_payload(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), std::nullopt);
  std::vector<char> compressed, plain(BLOCK_SIZE + 1);
  std::uint64_t total = 0;
  auto start = Clock::now();
  for (const Pack& pack : payload.packs) {
    // Pack archives are named by their own hash, which is also how Bench::serve can take equal
    // names for equal content.
    platform::File archive = platform::File::open(fs::path(o.at("--packs")) / (pack.sha256 + ".zip"), platform::OpenMode::Read);
    for (const Part& part : pack.ranges) {
      compressed.resize(part.length);
      // A read may return fewer bytes than asked for, so it is repeated until the block is
      // complete. Zero bytes mean that the archive ends too early.
      for (std::size_t got = 0; got < part.length;) {
        std::size_t n = archive.read_at(part.offset + got, compressed.data() + got, part.length - got);
        if (n == 0) fail("short archive");
        got += n;
      }
      std::size_t n = inflate_block_into(std::string_view(compressed.data(), compressed.size()), plain.data(), plain.size());
      // The block hashes are taken over the inflated bytes. The comparison also shows that the
      // baseline really did the full work it is timed for.
      if (sha256_hex(std::string_view(plain.data(), n)) != part.hash) fail("block mismatch");
      total += n;
    }
  }
  json::Value out{{"seconds", seconds_since(start)}, {"peak_rss_kib", peak_rss_kib()}, {"bytes", total}};
  std::cout << out.dump() << std::endl;
  return 0;
}

// --- parent side --------------------------------------------------------------------------

struct Measured {
  double seconds = 0;
  std::uint64_t peak_rss_kib = 0;
  // Filled in by the parent from the server's request log, not by the child. It stays 0 for the
  // floor run, which reads the archives from disk.
  std::uint64_t downloaded = 0;
  json::Value figures;  // everything the child reported
};

// Runs the children and the external tools one after another against a loopback server in this
// process, and prints the figures. new_server must come before serve, and serve before any stage
// or curl run.
class Bench {
 public:
  Bench(fs::path data, int repeat) : data_(std::move(data)), repeat_(repeat) {
    ca_.trust_in_this_process();
    // Points temporary files at the fixture's own folder.
    platform::set_env("TMPDIR", platform_.folder("tmp").string());
  }

  void serve(const Variant& v) {
    for (const auto& entry : fs::directory_iterator(v.packs())) {
      std::string name = entry.path().filename().string();
      // Versions share the packs that did not change. A name already served is skipped, so each
      // archive is loaded once and then sent from memory, without disk reads during a run.
      if (served_.insert(name).second)
        server_->serve("/torvel/packages/" + name, std::make_shared<const std::string>(tk::read_file_bytes(entry.path())));
    }
  }
  void new_server() {
    // The set describes what the current server offers, so both are replaced together; otherwise
    // serve would skip archives the new server does not have.
    served_.clear();
    server_ = std::make_unique<tk::LoopbackServer>(ca_);
  }

  // One child run; the bytes the server sent for ranges are counted.
  Measured run_child(std::vector<std::string> args, const std::string& wrap_name = {}) {
    // Requests logged from this index on belong to this child, which holds only as long as
    // children run one at a time.
    std::size_t before = server_->requests().size();
    platform::SpawnOptions spawn;
    spawn.program = platform::current_executable();
    spawn.args = std::move(args);
    spawn.args.insert(spawn.args.end(), {"--port", std::to_string(server_->port())});
    // The floor run passes no name and so is never wrapped. With "perf record -o /tmp/{name}.data
    // --" the program becomes perf, followed by its own words, this executable and then the
    // child's arguments.
    if (auto wrap = env("TORVEL_BENCH_STAGE_WRAP"); wrap && !wrap_name.empty()) {
      std::vector<std::string> words;
      std::stringstream in(*wrap);
      // The command is split at blanks without regard to quotes, and only the first "{name}" of a
      // word is replaced.
      for (std::string w; in >> w;) {
        if (auto at = w.find("{name}"); at != std::string::npos) w.replace(at, 6, wrap_name);
        words.push_back(w);
      }
      words.push_back(spawn.program.string());
      spawn.program = words.front();
      spawn.args.insert(spawn.args.begin(), words.begin() + 1, words.end());
    }
    spawn.stdout_mode = platform::Stdio::Pipe;
    platform::Process child = platform::Process::spawn(spawn);
    std::string out;
    char buf[4096];
    // The pipe is read to its end before the wait: a child with more output than the pipe holds
    // would block on writing and never exit.
    for (std::size_t n; (n = child.stdout_pipe().read(buf, sizeof buf)) > 0;) out.append(buf, n);
    platform::ExitStatus status = child.wait();
    if (!status.success()) fail("benchmark child failed (" + status.render() + "): " + out);
    // The figures are the last line the child wrote that is a JSON object; a wrapping tool may
    // print around it.
    std::string line;
    std::stringstream lines(out);
    for (std::string l; std::getline(lines, l);)
      if (l.starts_with("{\"")) line = l;
    if (line.empty()) fail("benchmark child printed no figures: " + out);
    json::Value v = json::Value::parse(line);
    Measured m{v["seconds"].get<double>(), v["peak_rss_kib"].get<std::uint64_t>(), 0, v};
    auto requests = server_->requests();
    for (std::size_t i = before; i < requests.size(); ++i) {
      std::optional<std::string> range = requests[i].header("range");
      std::uint64_t a = 0, b = 0;
      if (range && std::sscanf(range->c_str(), "bytes=%llu-%llu", reinterpret_cast<unsigned long long*>(&a),
                               reinterpret_cast<unsigned long long*>(&b)) == 2)
        m.downloaded += b - a + 1;
    }
    return m;
  }

  // Median time of `repeat_` runs; the highest peak memory and the last download count.
  Measured repeated(const std::function<Measured()>& once) {
    std::vector<double> times;
    Measured worst;
    for (int i = 0; i < repeat_; ++i) {
      Measured m = once();
      times.push_back(m.seconds);
      worst.peak_rss_kib = std::max(worst.peak_rss_kib, m.peak_rss_kib);
      // The child's own figures are not carried over, so a caller that needs them, as the
      // activation does, calls stage directly.
      worst.downloaded = m.downloaded;
    }
    worst.seconds = median(times);
    return worst;
  }

  // Returns an empty folder. A second call with the same name wipes what the first one left, which
  // is how every cold run gets an empty cache.
  fs::path fresh(const std::string& name) {
    fs::path p = platform_.base() / name;
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
  }

  Measured stage(const Variant& v, const fs::path& cache, const std::optional<fs::path>& installation,
                 const std::string& name, const std::optional<fs::path>& activate_with = std::nullopt) {
    // Emptied before and removed after each run, both outside the time the child measures. An
    // activated installation lies below it as well, and so goes with it.
    fs::path dest = fresh("dest");
    std::vector<std::string> args = {"--child", "stage", "--payload", (v.folder / "payload.zip").string(),
                                     "--cache", cache.string(), "--dest", dest.string()};
    if (installation) args.insert(args.end(), {"--installation", installation->string()});
    if (activate_with) args.insert(args.end(), {"--activate", activate_with->string()});
    Measured m = run_child(args, name);
    fs::remove_all(dest);
    return m;
  }

  Measured floor(const Variant& v) {
    return run_child({"--child", "floor", "--payload", (v.folder / "payload.zip").string(), "--packs", v.packs().string()});
  }

  // curl fetching every pack archive whole over one connection, then unzip extracting each.
  std::pair<double, double> curl_unzip(const Variant& v) {
    fs::path out = fresh("curl");
    platform::SpawnOptions curl;
    curl.program = "/usr/bin/curl";
    // The addresses name the release host, and --connect-to sends the connection to the loopback
    // server, so curl checks the same certificate name as a real download would.
    curl.args = {"-sS", "--fail", "--http1.1", "--cacert", ca_.ca_file().string(), "--connect-to",
                 std::string(RELEASE_HOST) + ":443:127.0.0.1:" + std::to_string(server_->port())};
    std::vector<fs::path> archives;
    for (const auto& entry : fs::directory_iterator(v.packs())) {
      std::string name = entry.path().filename().string();
      archives.push_back(out / name);
      // Every archive adds its own -o and address to the one command, so a single curl process
      // fetches them all.
      curl.args.insert(curl.args.end(), {"-o", archives.back().string(), release_origin() + "/torvel/packages/" + name});
    }
    auto start = Clock::now();
    auto done = platform::run_captured(curl);
    double fetch = seconds_since(start);
    if (!done.status.success()) fail("curl failed: " + done.err);
    // The clock starts again, so the time for unzip includes starting one process per archive but
    // nothing of the download.
    start = Clock::now();
    for (const fs::path& a : archives) {
      platform::SpawnOptions unzip;
      unzip.program = "/usr/bin/unzip";
      unzip.args = {"-q", "-o", a.string(), "-d", (out / a.stem()).string()};
      auto r = platform::run_captured(unzip);
      if (!r.status.success()) fail("unzip failed: " + r.err);
    }
    double extract = seconds_since(start);
    fs::remove_all(out);
    return {fetch, extract};
  }

  void run_size(std::uint64_t size_mib, bool local, bool worker, const std::optional<fs::path>& host_engine) {
    std::printf("\n== release of %llu MiB\n", static_cast<unsigned long long>(size_mib));
    // Without worker mode no engine is passed on, the worker variants stay unset and the host
    // engine report at the end is skipped.
    ReleaseSet set = make_release(data_, size_mib, worker ? host_engine : std::nullopt);
    const json::Value& s = set.local_v1.summary;
    // Taken from the local variants and shown for the host engine too. The engine file is the same
    // in both versions, so it adds no changed block.
    std::uint64_t changed = changed_block_bytes(set.local_v1, set.local_v2);
    std::printf("  %llu files in %llu packs, %llu distinct blocks, %.1f MiB plain, %.1f MiB in pack archives\n",
                static_cast<unsigned long long>(s["files"].get<std::uint64_t>()),
                static_cast<unsigned long long>(s["packs"].get<std::uint64_t>()),
                static_cast<unsigned long long>(s["blocks"].get<std::uint64_t>()),
                s["plain"].get<double>() / MiB, s["packed"].get<double>() / MiB);
    // A new server for each size lets go of the previous size's archives, which the old one held
    // in memory.
    new_server();
    serve(set.local_v1);
    serve(set.local_v2);
    if (set.worker_v1) {
      serve(*set.worker_v1);
      serve(*set.worker_v2);
    }

    auto [fetch, extract] = std::pair<double, double>{};
    {
      std::vector<double> f, e;
      for (int i = 0; i < repeat_; ++i) {
        auto [a, b] = curl_unzip(set.local_v1);
        f.push_back(a);
        e.push_back(b);
      }
      // The two medians are taken separately, so their sum need not be the time of any single run.
      fetch = median(f);
      extract = median(e);
    }
    Measured floor_run = repeated([&] { return floor(set.local_v1); });
    double plain_mib = s["plain"].get<double>() / MiB;

    // Measures and prints one mode. The order matters: the last cold run leaves the filled cache
    // that the warm and activation runs start from, and it is removed only after them.
    auto report = [&](const char* mode, const Variant& v1, const Variant& v2) {
      fs::path cache;
      // One side is made a std::string so that the text is compared; two char pointers would be
      // compared by address.
      std::string tag = std::string(mode == std::string("local assembly") ? "local" : "engine") + "-" +
                        std::to_string(size_mib) + "mib-";
      Measured cold = repeated([&] {
        cache = fresh("cache-" + tag);
        return stage(v1, cache, std::nullopt, tag + "cold");
      });
      Measured warm = repeated([&] { return stage(v1, cache, std::nullopt, tag + "warm"); });
      // Activation: the median of its own times over warm stages committed right after.
      std::vector<double> activation_times;
      json::Value activation;
      // The fake product is needed here as the installed program, even though this mode stages
      // without an engine. Activation is measured in this mode only.
      if (host_engine && mode == std::string("local assembly")) {
        for (int i = 0; i < repeat_; ++i) {
          // The time shown is the median of the runs, while the bytes written and the file counts
          // come from the last one.
          activation = stage(v1, cache, std::nullopt, tag + "activate", host_engine).figures["activation"];
          activation_times.push_back(activation["seconds"].get<double>());
        }
      }
      // Starts with an empty cache, so blocks that did not change can come only from the installed
      // older version, and the download should come close to the changed blocks' size.
      Measured update = repeated([&] { return stage(v2, fresh("cache-update-" + tag), set.installed_v1(), tag + "update"); });
      fs::remove_all(cache);
      std::printf("  [%s]\n", mode);
      std::printf("    cold stage   %6.2f s  %6.0f MiB/s  peak RSS %6.1f MiB  downloaded %7.1f MiB"
                  "  | curl whole packs %5.2f s + unzip %5.2f s = %5.2f s\n",
                  cold.seconds, plain_mib / cold.seconds, cold.peak_rss_kib / 1024.0, cold.downloaded / double(MiB),
                  fetch, extract, fetch + extract);
      std::printf("    warm stage   %6.2f s  %6.0f MiB/s  peak RSS %6.1f MiB  downloaded %7.1f MiB"
                  "  | read+inflate+hash once %5.2f s (%.0f MiB/s, peak RSS %.1f MiB)\n",
                  warm.seconds, plain_mib / warm.seconds, warm.peak_rss_kib / 1024.0, warm.downloaded / double(MiB),
                  floor_run.seconds, plain_mib / floor_run.seconds, floor_run.peak_rss_kib / 1024.0);
      if (!activation_times.empty()) {
        const double a = median(activation_times);
        std::printf("    activation   %6.2f s  (%3.0f%% of the warm stage's %.2f s)  wrote %llu bytes, copied %llu of %llu files"
                    "  | renames, junction switch, fake product health check\n",
                    a, 100 * a / warm.seconds, warm.seconds, static_cast<unsigned long long>(activation["written"].get<std::uint64_t>()),
                    static_cast<unsigned long long>(activation["copied"].get<std::uint64_t>()),
                    static_cast<unsigned long long>(activation["files"].get<std::uint64_t>()));
      }
      std::printf("    update       %6.2f s  (%3.0f%% of cold)  peak RSS %6.1f MiB  downloaded %7.2f MiB"
                  "  | changed blocks compressed %7.2f MiB\n",
                  update.seconds, 100 * update.seconds / cold.seconds, update.peak_rss_kib / 1024.0,
                  update.downloaded / double(MiB), changed / double(MiB));
      // For warm, more is better: a floor of 2 s over a warm stage of 1 s gives 2.00, twice as
      // fast as one core doing each block once. For cold and update, less is better.
      std::printf("    ratios       warm: floor/warm %.2f   cold: cold/(curl+unzip) %.2f   update: update/cold %.2f\n",
                  floor_run.seconds / warm.seconds, cold.seconds / (fetch + extract), update.seconds / cold.seconds);
    };
    if (local) report("local assembly", set.local_v1, set.local_v2);
    if (worker && set.worker_v1) report("host engine", *set.worker_v1, *set.worker_v2);
  }

 private:
  fs::path data_;
  int repeat_;
  tk::PlatformRoot platform_;
  tk::NoProxyEnvironment no_proxy_;
  // Its initializer uses platform_, so it must stay declared after it: members are built in the
  // order of their declaration.
  tk::TestCa ca_{platform_.folder("tls"), {std::string(RELEASE_HOST)}};
  std::unique_ptr<tk::LoopbackServer> server_;
  std::set<std::string> served_;
};

std::vector<std::uint64_t> parse_sizes(const std::string& text) {
  std::vector<std::uint64_t> sizes;
  std::stringstream in(text);
  // Empty items are skipped, so "256,,1024" gives two sizes. An item that does not begin with a
  // number makes stoull throw, which ends the program through main's handler.
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) sizes.push_back(std::stoull(item));
  return sizes;
}

int run_parent() {
  // Line buffering shows each figure as soon as it is printed, also when the output goes to a file
  // or a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  fs::path data = env("TORVEL_BENCH_STAGE_DATA").value_or((platform::current_executable().parent_path() / "stage-data").string());
  std::vector<std::uint64_t> sizes = parse_sizes(env("TORVEL_BENCH_STAGE_SIZES").value_or("256,1024"));
  std::string modes = env("TORVEL_BENCH_STAGE_MODES").value_or("local,worker");
  int repeat = std::stoi(env("TORVEL_BENCH_STAGE_REPEAT").value_or("3"));
  // A plain search for the two words, so their order and separator do not matter. With neither of
  // them, only the release's totals are printed, although the baselines still run.
  bool local = modes.find("local") != std::string::npos, worker = modes.find("worker") != std::string::npos;
  std::optional<fs::path> host_engine;
  // The engine is looked up whichever modes are chosen, because the activation in local mode needs
  // it as well.
  if (fs::path fake = tk::test_program("fake_product"); fs::exists(fake)) host_engine = fake;
  if (worker && !host_engine) std::printf("(the fake product is not built: host engine runs skipped)\n");
  std::printf("staging benchmark: %u cores, %u staging threads, median of %d runs, data in %s\n",
              std::thread::hardware_concurrency(), bootstrap::staging_thread_count(), repeat, data.string().c_str());
  Bench bench(data, repeat);
  for (std::uint64_t size : sizes) bench.run_size(size, local, worker, host_engine);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // run_child starts this same executable with "--child" and a role, so this check has to come
    // before anything a parent does.
    if (argc >= 3 && std::string(argv[1]) == "--child") {
      auto options = parse_options(argc, argv, 3);
      if (std::string(argv[2]) == "stage") return child_stage(options);
      if (std::string(argv[2]) == "floor") return child_floor(options);
      fail("unknown child role");
    }
    // Options meant for the Google Benchmark programs beside this one are ignored.
    return run_parent();
  } catch (const Error& e) {
    std::cerr << "stage_bench: " << e.render() << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "stage_bench: " << e.what() << std::endl;
  }
  // Reached only after an exception. In a child the non-zero status makes the parent's run_child
  // fail as well, so a broken run never yields a figure.
  return 1;
}
