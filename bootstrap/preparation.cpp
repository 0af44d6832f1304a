#include "bootstrap/preparation.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bootstrap/block_cache.h"
#include "bootstrap/inflate.h"
#include "bootstrap/payload.h"
#include "bootstrap/transport.h"
#include "bootstrap/worker.h"
#include "common/error.h"
#include "common/hash.h"

namespace torvel::bootstrap {

namespace {

std::atomic<bool> g_refuse_hard_links{false};
std::atomic<std::size_t> g_refused_hard_links{0};
std::function<void(const fs::path&)> g_before_staged_copies;

// A new folder with exactly this name; an existing one is the file system's error.
void create_new_folder(const fs::path& path) {
  std::error_code ec;
  if (!fs::create_directory(path, ec) && !ec) ec = std::make_error_code(std::errc::file_exists);
  if (ec) fail_os(ec.value());
}

void create_parents(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) fail_os(ec.value());
}

constexpr std::size_t kCopyPiece = 1 << 20;

struct LocalSource {
  fs::path file;
  std::uint64_t offset = 0;
};
using LocalSources = std::unordered_map<std::string, LocalSource>;

std::uint64_t expected_block_length(const FilePlan& plan, std::size_t index) {
  return std::min<std::uint64_t>(plan.size - index * BLOCK_SIZE, BLOCK_SIZE);
}

// Blocks found in installed copies: each chunk of the first 1.5 GiB of every bound file that hashes
// to a needed block becomes that block's source. Unreadable files are passed over.
void scan_installed_copies(const std::vector<Pack>& packs, std::unordered_set<std::string>& needed,
                           LocalSources& sources, std::string& buffer) {
  for (const Pack& pack : packs) {
    for (const FilePlan& plan : pack.files) {
      if (needed.empty()) return;
      if (!plan.installed) continue;
      try {
        platform::File in = platform::File::open(*plan.installed, platform::OpenMode::Read);
        scan_installed_copy(in, needed, buffer.data(), [&](std::string hash, std::uint64_t offset) {
          sources.emplace(std::move(hash), LocalSource{*plan.installed, offset});
        });
      } catch (const Error&) {
        // an installed copy that cannot be read is simply no source
      }
    }
  }
}

void copy_file_contents(platform::File& from, platform::File& to) {
  std::vector<unsigned char> piece(kCopyPiece);
  std::uint64_t offset = 0;
  for (;;) {
    std::size_t n = from.read_at(offset, piece.data(), piece.size());
    if (n == 0) break;
    to.write_all(piece.data(), n);
    offset += n;
  }
}

const Part& part_by_hash(const Pack& pack, const std::string& hash) {
  for (const Part& part : pack.ranges)
    if (part.hash == hash) return part;
  fail("block mismatch");  // parse_payload guarantees every block names a Part
}

// One block of a pack's outputs in plan order, and where its bytes come from.
struct Step {
  std::size_t file = 0;   // index into pack.files
  std::size_t block = 0;  // index into that file's blocks
  std::size_t length = 0;
  const LocalSource* local = nullptr;  // an installed copy or an earlier pack's output
  const Part* part = nullptr;          // inflated from the cache (first occurrence in this pack)
  // Otherwise: an earlier block of this pack, read back from the output once it is written.
};

// Loads, inflates and checks one block into `out` (at least BLOCK_SIZE + 1 bytes): the checks and
// texts of the one-thread order. Runs on the pool's threads; touches nothing shared.
void produce_block(const Pack& pack, const PackSource& source, const Step& step, char* out, std::string& compressed) {
  const std::string& hash = pack.files[step.file].blocks[step.block];
  if (step.local) {
    platform::File in = platform::File::open(step.local->file, platform::OpenMode::Read);
    read_exact_at(in, step.local->offset, out, step.length);
  } else {
    load_block_into(source, *step.part, compressed);
    std::size_t produced = inflate_block_into(compressed, out, step.length + 1);
    if (produced < step.length) fail("failed to fill whole buffer");
    if (produced > step.length) fail("oversized block");
  }
  if (sha256_hex(std::string_view(out, step.length)) != hash) fail("block mismatch");
}

// The pool of one pack: workers produce the blocks ahead, at most `window` in flight; the calling
// thread takes them in plan order. Stopping (an error, a cancel) ends the workers within one
// block's work; the destructor joins them.
class BlockPool {
 public:
  BlockPool(const Pack& pack, const PackSource& source, const std::vector<Step>& steps, unsigned threads)
      : pack_(pack), source_(source), steps_(steps), window_(threads + 2), slots_(window_) {
    for (Slot& slot : slots_) slot.bytes.assign(BLOCK_SIZE + 1, '\0');
    try {
      for (unsigned t = 0; t < threads; ++t) workers_.emplace_back([this] { run(); });
    } catch (...) {
      stop_and_join();
      throw;
    }
  }
  BlockPool(const BlockPool&) = delete;
  ~BlockPool() { stop_and_join(); }

  // The bytes of step `s` (pooled steps only), or its error; steps are taken in order.
  std::string_view take(std::size_t s) {
    Slot& slot = slots_[s % window_];
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return slot.step == s && slot.done; });
    if (slot.error) std::rethrow_exception(slot.error);
    return std::string_view(slot.bytes.data(), steps_[s].length);
  }
  // Step `s` is consumed: its slot may take the step `window` places ahead.
  void release(std::size_t s) {
    {
      std::lock_guard lock(mutex_);
      consumed_ = s + 1;
    }
    changed_.notify_all();
  }

 private:
  struct Slot {
    std::string bytes;
    std::size_t step = SIZE_MAX;
    bool done = false;
    std::exception_ptr error;
  };

  bool pooled(std::size_t s) const { return steps_[s].local || steps_[s].part; }

  void stop_and_join() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
  }

  void run() {
    std::string compressed;
    for (;;) {
      std::size_t s;
      {
        std::unique_lock lock(mutex_);
        for (;;) {
          while (next_ < steps_.size() && !pooled(next_)) ++next_;
          if (stop_ || next_ >= steps_.size()) return;
          if (next_ < consumed_ + window_) break;
          changed_.wait(lock);
        }
        s = next_++;
        Slot& slot = slots_[s % window_];
        slot.step = s;
        slot.done = false;
        slot.error = nullptr;
      }
      Slot& slot = slots_[s % window_];
      std::exception_ptr error;
      try {
        produce_block(pack_, source_, steps_[s], slot.bytes.data(), compressed);
      } catch (...) {
        error = std::current_exception();
      }
      {
        std::lock_guard lock(mutex_);
        slot.error = error;
        slot.done = true;
      }
      changed_.notify_all();
    }
  }

  const Pack& pack_;
  const PackSource& source_;
  const std::vector<Step>& steps_;
  const std::size_t window_;
  std::vector<Slot> slots_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t next_ = 0;      // the next step a worker takes
  std::size_t consumed_ = 0;  // steps the calling thread is done with
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

void assemble_pack(const Pack& pack, const PackSource& source, const fs::path& work, std::size_t& output_number,
                   LocalSources& sources, std::string& buffer) {
  // Where every block comes from, decided in plan order before any work: a block first met in
  // this pack is inflated once, and read back from its output wherever it recurs.
  std::vector<Step> steps;
  std::unordered_map<std::string_view, std::size_t> first_in_pack;  // hash -> step
  for (std::size_t f = 0; f < pack.files.size(); ++f) {
    const FilePlan& plan = pack.files[f];
    for (std::size_t i = 0; i < plan.blocks.size(); ++i) {
      Step step{f, i, static_cast<std::size_t>(expected_block_length(plan, i))};
      const std::string& hash = plan.blocks[i];
      if (auto local = sources.find(hash); local != sources.end()) {
        step.local = &local->second;
      } else if (!first_in_pack.contains(hash)) {
        step.part = &part_by_hash(pack, hash);
        first_in_pack.emplace(hash, steps.size());
      }
      steps.push_back(step);
    }
  }

  std::vector<fs::path> outputs;
  for (std::size_t f = 0; f < pack.files.size(); ++f) outputs.push_back(work / (std::to_string(output_number + f) + ".bin"));
  output_number += pack.files.size();
  // Read-back sources of this pack, kept apart so the pooled steps' pointers into `sources` stay valid.
  std::unordered_map<std::string_view, LocalSource> written;

  BlockPool pool(pack, source, steps, staging_thread_count());
  std::size_t s = 0;
  for (std::size_t f = 0; f < pack.files.size(); ++f) {
    platform::File out = platform::File::open(outputs[f], platform::OpenMode::CreateNew);
    for (std::size_t i = 0; i < pack.files[f].blocks.size(); ++i, ++s) {
      throw_if_cancelled(source.cancel);
      const Step& step = steps[s];
      const std::string& hash = pack.files[f].blocks[i];
      std::string_view bytes;
      if (step.local || step.part) {
        bytes = pool.take(s);
      } else {
        const LocalSource& from = written.at(hash);
        platform::File in = platform::File::open(from.file, platform::OpenMode::Read);
        read_exact_at(in, from.offset, buffer.data(), step.length);
        bytes = std::string_view(buffer.data(), step.length);
        if (sha256_hex(bytes) != hash) fail("block mismatch");
      }
      out.write_all(bytes.data(), bytes.size());
      if (step.part) written.emplace(hash, LocalSource{outputs[f], i * BLOCK_SIZE});
      pool.release(s);
    }
    out.close();
  }
  for (auto& [hash, from] : written) sources.emplace(std::string(hash), std::move(from));
}

void local_assembly(const std::vector<Pack>& packs, std::vector<PackSource>& pack_sources, DownloadAgentCell& agent,
                    const fs::path& work, bool stage) {
  std::unordered_set<std::string> needed;
  for (const Pack& pack : packs)
    for (const FilePlan& plan : pack.files) needed.insert(plan.blocks.begin(), plan.blocks.end());

  // One buffer for every block read and inflate; one byte more than a block so a long stream shows.
  std::string buffer(BLOCK_SIZE + 1, '\0');
  LocalSources sources;
  scan_installed_copies(packs, needed, sources, buffer);

  std::size_t output_number = 0;
  std::size_t count = std::min(packs.size(), pack_sources.size());
  for (std::size_t j = 0; j < count; ++j) {
    std::unordered_set<std::string> fetch;
    for (const FilePlan& plan : packs[j].files)
      for (const std::string& hash : plan.blocks) queue_missing_block(needed, fetch, hash);
    fetch_blocks(pack_sources[j], packs[j], fetch, agent);
    if (stage) assemble_pack(packs[j], pack_sources[j], work, output_number, sources, buffer);
  }
}

void link_or_copy(const fs::path& output, platform::File& opened, const fs::path& stage, const std::string& relative) {
  fs::path target = stage / fs::path(relative);
  if (!target.has_parent_path()) fail("missing destination");
  create_parents(target.parent_path());
  bool linked = false;
  if (g_refuse_hard_links.load()) {
    ++g_refused_hard_links;
  } else {
    try {
      platform::create_hard_link(output, target);
      linked = true;
    } catch (const Error&) {
      // another volume or no link support: copy instead
    }
  }
  if (!linked) {
    platform::File copy = create_file_with_parents(stage, relative);
    copy_file_contents(opened, copy);
    copy.close();
  }
}

// Runs f(0) ... f(n - 1) on up to `threads` threads; each call's exception, in index order.
std::vector<std::exception_ptr> run_each(std::size_t n, unsigned threads, const std::function<void(std::size_t)>& f) {
  std::vector<std::exception_ptr> errors(n);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next++) < n;) {
      try {
        f(i);
      } catch (...) {
        errors[i] = std::current_exception();
      }
    }
  };
  std::vector<std::thread> pool;
  try {
    for (unsigned t = 1; t < std::min<std::size_t>(threads, n); ++t) pool.emplace_back(work);
  } catch (...) {
    // Fewer threads than asked: the calling thread does the rest.
  }
  work();
  for (std::thread& t : pool) t.join();
  return errors;
}

TempDir stage_release(const Payload& payload, const fs::path& outputs, const fs::path& destination,
                      const std::string& run_id) {
  fs::path stage_path = destination / ("stage-" + run_id);
  create_new_folder(stage_path);
  TempDir stage = TempDir::adopt(stage_path);

  // The outputs go in groups: each group is checked and verified on the pool (the first failure in
  // plan order is the one reported), then linked or copied in order through the handles that
  // verified them. Groups keep the open handles few.
  struct Output {
    const FilePlan* plan;
    fs::path path;
    platform::File opened;
  };
  std::vector<Output> all;
  for (const Pack& pack : payload.packs)
    for (const FilePlan& plan : pack.files) all.push_back({&plan, outputs / (std::to_string(all.size()) + ".bin"), {}});
  constexpr std::size_t kGroup = 64;
  for (std::size_t first = 0; first < all.size(); first += kGroup) {
    std::size_t count = std::min(kGroup, all.size() - first);
    std::vector<std::exception_ptr> errors = run_each(count, staging_thread_count(), [&](std::size_t i) {
      Output& output = all[first + i];
      if (!check_not_redirected(output.path)) fail("missing output");
      output.opened = platform::File::open(output.path, platform::OpenMode::Read);
      verify_file(output.opened, output.plan->size, output.plan->hash);
    });
    for (std::size_t i = 0; i < count; ++i) {
      if (errors[i]) std::rethrow_exception(errors[i]);
      Output& output = all[first + i];
      link_or_copy(output.path, output.opened, stage.path(), output.plan->path);
      output.opened.close();
    }
  }
  for (const auto& [path, bytes] : payload.files) {
    platform::File out = create_file_with_parents(stage.path(), path);
    out.write_all(bytes.data(), bytes.size());
    out.close();
  }
  if (g_before_staged_copies) g_before_staged_copies(stage.path());
  for (const CopyEntry& copy : payload.copies) {
    platform::File source = platform::File::open(stage.path() / fs::path(copy.source), platform::OpenMode::Read);
    verify_file(source, copy.size, copy.sha256);
    platform::File out = create_file_with_parents(stage.path(), copy.path);
    copy_file_contents(source, out);
    out.close();
  }
  return stage;
}

}  // namespace

platform::File create_file_with_parents(const fs::path& root, std::string_view relative) {
  fs::path joined = root / fs::path(std::string(relative));
  if (!joined.has_parent_path() || joined.parent_path().empty()) fail("missing parent");
  create_parents(joined.parent_path());
  return platform::File::open(joined, platform::OpenMode::CreateNew);
}

void queue_missing_block(std::unordered_set<std::string>& needed, std::unordered_set<std::string>& fetch,
                         const std::string& hash) {
  if (needed.erase(hash)) fetch.insert(hash);
}

unsigned staging_thread_count() {
  if (unsigned set = staging_threads_seam.get().threads) return set;
  unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores > 1 ? cores - 1 : 1u, 1u, 8u);
}

ScopedRefuseHardLinks::ScopedRefuseHardLinks() {
  g_refused_hard_links = 0;
  g_refuse_hard_links = true;
}
ScopedRefuseHardLinks::~ScopedRefuseHardLinks() { g_refuse_hard_links = false; }
std::size_t ScopedRefuseHardLinks::refused() const { return g_refused_hard_links.load(); }

ScopedBeforeStagedCopies::ScopedBeforeStagedCopies(std::function<void(const fs::path& stage)> hook)
    : previous_(std::exchange(g_before_staged_copies, std::move(hook))) {}
ScopedBeforeStagedCopies::~ScopedBeforeStagedCopies() { g_before_staged_copies = std::move(previous_); }

std::optional<TempDir> prepare_payload(const PreparationRequest& request, const std::optional<fs::path>& destination,
                                       const CancelTest& cancel) {
  throw_if_cancelled(cancel);
  Payload payload = parse_payload(request.payload_bytes, request.installation);
  if (!check_not_redirected(request.cache_root)) fail("cache missing");

  TempDir run(system_temp_dir(), ".tmp");
  std::string run_id = sha256_hex(run.path().string()).substr(0, 32);
  fs::path engine_path = run.path() / ("torvel-engine-" + run_id);
  create_new_folder(engine_path);
  std::optional<TempDir> engine(TempDir::adopt(engine_path));

  std::vector<PackSource> sources;
  sources.reserve(payload.packs.size());
  for (const Pack& pack : payload.packs)
    sources.push_back(open_pack_source(pack, request.cache_root, request.offline_root, request.network, cancel));

  DownloadAgentCell agent;
  const bool stage = destination.has_value();
  std::optional<Error> worker_error;
  try {
    if (payload.packs.empty() || !payload.packs.front().engine) fail("no installer role");
    run_installer_worker(payload.packs, sources, agent, engine->path(), !stage);
  } catch (Error& e) {
    worker_error = std::move(e);
  }
  throw_if_cancelled(cancel);

  std::optional<TempDir> work;
  fs::path outputs;
  if (!worker_error) {
    outputs = engine->path();
  } else {
    if (request.worker_errors_final || worker_error->has(ErrorKind::RuntimeDownloadFailed)) throw std::move(*worker_error);
    worker_error.reset();
    engine.reset();
    work.emplace(run.path(), ".tmp");
    outputs = work->path();
    local_assembly(payload.packs, sources, agent, outputs, stage);
  }

  if (!stage) return std::nullopt;
  return stage_release(payload, outputs, *destination, run_id);
}

}  // namespace torvel::bootstrap
