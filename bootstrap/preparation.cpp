#include "bootstrap/preparation.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bootstrap/block_cache.h"
#include "bootstrap/inflate.h"
#include "bootstrap/payload.h"
#include "bootstrap/run_folders.h"
#include "bootstrap/transport.h"
#include "bootstrap/worker.h"
#include "common/error.h"
#include "common/hash.h"
#include "platform/process.h"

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

// Per-thread buffers of block work, made once per run and reused by every pack.
struct BlockBuffers {
  // One byte more: a long stream shows. Not filled: each thread's first block touches its pages,
  // side by side, instead of the calling thread clearing them all before any work.
  std::unique_ptr<char[]> plain = std::make_unique_for_overwrite<char[]>(BLOCK_SIZE + 1);
  std::string compressed;                                 // grown once by load_block_into
};

// Blocks found in installed copies: each chunk of the first 1.5 GiB of every bound file that hashes
// to a needed block becomes that block's source. Unreadable files are passed over. The chunks of a
// group of files are hashed side by side, so one long file does not hold up the others; they are
// then taken in plan order, as one thread would, a failed read ending its file there.
void scan_installed_copies(const std::vector<Pack>& packs, std::unordered_set<std::string>& needed,
                           LocalSources& sources, std::vector<BlockBuffers>& buffers) {
  std::vector<const fs::path*> installed;
  for (const Pack& pack : packs)
    for (const FilePlan& plan : pack.files)
      if (plan.installed) installed.push_back(&*plan.installed);
  struct Chunk {
    std::size_t file;
    std::uint64_t offset;
    std::uint64_t length;
    std::string hash;  // empty: the read failed
  };
  const std::size_t group = std::max<std::size_t>(4 * buffers.size(), 16);
  for (std::size_t first = 0; first < installed.size() && !needed.empty(); first += group) {
    const std::size_t count = std::min(group, installed.size() - first);
    std::vector<std::optional<platform::File>> files(count);
    std::vector<Chunk> chunks;
    for (std::size_t i = 0; i < count; ++i) {
      std::uint64_t length = 0;
      try {
        files[i] = platform::File::open(*installed[first + i], platform::OpenMode::Read);
        length = installed_scan_length(*files[i]);
      } catch (const Error&) {
        continue;  // an installed copy that cannot be opened or sized is simply no source
      }
      for (std::uint64_t offset = 0; offset < length; offset += BLOCK_SIZE)
        chunks.push_back({i, offset, std::min<std::uint64_t>(BLOCK_SIZE, length - offset), {}});
    }
    run_each(chunks.size(), static_cast<unsigned>(buffers.size()), [&](unsigned worker, std::size_t c) {
      Chunk& chunk = chunks[c];
      char* buffer = buffers[worker].plain.get();
      read_exact_at(*files[chunk.file], chunk.offset, buffer, chunk.length);
      chunk.hash = sha256_hex(std::string_view(buffer, chunk.length));
    });  // a read that fails leaves its hash empty
    std::size_t ended = count;  // the file a failed read ended
    for (Chunk& chunk : chunks) {
      if (needed.empty()) break;
      if (chunk.file == ended) continue;
      if (chunk.hash.empty()) {
        ended = chunk.file;
        continue;
      }
      if (needed.erase(chunk.hash)) sources.emplace(std::move(chunk.hash), LocalSource{*installed[first + chunk.file], chunk.offset});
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

// Outputs of local assembly verified as each is written, side by side with the assembly of the
// rest, so staging does not wait for the long files' hashes. Only a success is kept, with the
// stamp of the state it verified: staging takes it for an output whose stamp is still that one and
// verifies every other output itself, so what it reports is what it finds. That stamp vouches for
// the bytes only when it is taken before they are read and is the same after, and when the
// output's change time is before that of a file beside it touched just before: a later write may
// keep the times as they were only within the time step of the file system (its clock's tick or
// the coarser times it keeps), so a check waits until the step is over. When staging begins, a
// check still waiting is left to staging; a cancel or the end of the run stops a check between
// pieces.
class EarlyChecks {
 public:
  EarlyChecks(const fs::path& outputs, std::size_t count, unsigned threads, CancelTest cancel)
      : cancel_(std::move(cancel)), verified_(count), workers_(threads) {
    if (workers_.size() == 0) return;
    try {
      clock_ = platform::File::open(outputs / "clock", platform::OpenMode::CreateNew);
    } catch (const Error&) {
      // no checks: staging verifies every output
    }
  }
  ~EarlyChecks() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    woken_.notify_all();
  }  // then workers_ drops the checks not begun and joins the rest
  EarlyChecks(const EarlyChecks&) = delete;

  void verify(std::size_t n, fs::path path, const FilePlan& plan) {
    if (workers_.size() == 0 || !clock_.is_open()) return;  // staging verifies it
    workers_.post([this, n, path = std::move(path), &plan](unsigned) {
      try {
        check(n, path, plan);
      } catch (...) {
        // left to staging
      }
    });
  }
  // Staging begins: the checks that can begin do so, and every one of them ends.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    woken_.notify_all();
    workers_.wait();
  }
  bool verified(std::size_t n, const platform::File& opened) const {
    return n < verified_.size() && verified_[n] && *verified_[n] == opened.stamp();
  }

 private:
  struct Stopped {};

  void check(std::size_t n, const fs::path& path, const FilePlan& plan) {
    platform::File in = platform::File::open(path, platform::OpenMode::Read);
    platform::FileStamp before;
    for (;;) {
      // The file system's clock first: a write after this moment gets times no earlier than it.
      const std::int64_t now = clock_.touch().changed_ns;
      before = in.stamp();
      if (before.changed_ns < now) break;
      std::unique_lock lock(mutex_);
      if (woken_.wait_for(lock, std::chrono::nanoseconds(platform::file_time_step_ns()),
                          [&] { return closing_ || stopping_; }))
        return;
    }
    const StagingHooks hooks = staging_hooks_seam.get();
    verify_file(in, plan.size, plan.hash, [&](std::uint64_t hashed) {
      if (hooks.before_check_piece) hooks.before_check_piece(path, hashed);
      {
        std::lock_guard lock(mutex_);
        if (stopping_) throw Stopped{};
      }
      if (cancel_()) throw Stopped{};
    });
    if (in.stamp() == before) verified_[n] = before;
  }

  const CancelTest cancel_;
  std::mutex mutex_;
  std::condition_variable woken_;
  bool closing_ = false;   // staging began
  bool stopping_ = false;  // the run ends
  std::vector<std::optional<platform::FileStamp>> verified_;  // by output number
  platform::File clock_;  // touched by the checks (concurrent touches only move its times on)
  Workers workers_;  // last: its threads end before the rest goes
};

// One block of a pack's outputs in plan order, and where its bytes come from.
struct Step {
  std::size_t file = 0;   // index into pack.files
  std::size_t block = 0;  // index into that file's blocks
  std::size_t length = 0;
  const LocalSource* local = nullptr;  // an installed copy or an earlier pack's output
  const Part* part = nullptr;          // inflated from the cache (first occurrence in this pack)
  std::size_t first = 0;               // otherwise: read back from the output of this earlier step
};

// The pool of one pack: workers load, inflate and check the blocks and write them into their
// outputs, at most `window` steps ahead of the calling thread, which creates the outputs those
// steps reach, closes them and takes the outcomes in plan order. Writes to one file take turns
// (the file system locks the file for each), so a worker takes the first step whose output has
// fewer than two steps in work: the others go on with later files instead of queueing there.
// Stopping (an error, a cancel) ends the workers within one block's work; the destructor joins
// them.
class BlockPool {
 public:
  BlockPool(const Pack& pack, const PackSource& source, const std::vector<Step>& steps,
            const std::vector<fs::path>& outputs, std::vector<BlockBuffers>& buffers)
      : pack_(pack),
        source_(source),
        steps_(steps),
        outputs_(outputs),
        window_(16 * buffers.size() + 2),
        files_ahead_(4 * buffers.size() + 2),
        first_step_(pack.files.size()),
        done_(steps.size()),
        open_(pack.files.size()),
        open_errors_(pack.files.size()),
        writing_(pack.files.size()),
        claimed_(steps.size()),
        in_work_(pack.files.size()) {
    for (std::size_t f = 1; f < pack.files.size(); ++f) first_step_[f] = first_step_[f - 1] + pack.files[f - 1].blocks.size();
    // Fewer threads when the system refuses more, as every pool; without one nothing moves.
    if (int refused = start_threads(workers_, static_cast<unsigned>(buffers.size()), [this, &buffers](unsigned t) { run(buffers[t]); });
        refused && workers_.empty())
      fail_os("cannot start a staging thread", refused);
  }
  BlockPool(const BlockPool&) = delete;
  ~BlockPool() { stop_and_join(); }

  // Before step `s` of output `f` is taken (or before `f`'s first step): creates, in plan order,
  // every output up to `f` and those the workers' window reaches from `s`, at most `files_ahead`
  // beyond `f` (empty files have no steps, so the handles held open need their own bound). A
  // creation error ends that output's steps and is thrown at its own turn, where one thread would
  // have met it.
  void create_outputs(std::size_t f, std::size_t s) {
    const std::size_t files = outputs_.size();
    while (created_ < files &&
           (created_ <= f || (first_step_[created_] < s + window_ && created_ < f + files_ahead_))) {
      platform::File file;
      std::exception_ptr error;
      try {
        file = platform::File::open(outputs_[created_], platform::OpenMode::CreateNew);
      } catch (...) {
        error = std::current_exception();
      }
      {
        std::lock_guard lock(mutex_);
        open_[created_] = std::move(file);
        open_errors_[created_] = std::move(error);
      }
      changed_.notify_all();
      ++created_;
    }
    std::lock_guard lock(mutex_);
    if (open_errors_[f]) std::rethrow_exception(open_errors_[f]);
  }
  // Every block of output `f` was taken: no worker writes to it any more.
  platform::File finished(std::size_t f) {
    std::lock_guard lock(mutex_);
    return std::move(open_[f]);
  }
  // Step `s` is written, or its error is thrown; steps are taken in order.
  void take(std::size_t s) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done_[s].done; });
    if (done_[s].error) std::rethrow_exception(done_[s].error);
    consumed_ = s + 1;
    lock.unlock();
    changed_.notify_all();
  }

 private:
  struct Done {
    bool done = false;
    std::exception_ptr error;
  };

  void stop_and_join() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
  }

  // Waits, under the lock, until `ready` holds; false when the pool stops first.
  template <class Ready>
  bool wait_for(Ready ready) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stop_ || ready(); });
    return !stop_;
  }

  // The checks and texts of the one-thread order; false when the pool stopped meanwhile.
  bool produce(const Step& step, BlockBuffers& buffer) {
    const std::string& hash = pack_.files[step.file].blocks[step.block];
    char* out = buffer.plain.get();
    if (step.local) {
      platform::File in = platform::File::open(step.local->file, platform::OpenMode::Read);
      read_exact_at(in, step.local->offset, out, step.length);
    } else if (step.part) {
      load_block_into(source_, *step.part, buffer.compressed);
      std::size_t produced = inflate_block_into(buffer.compressed, out, step.length + 1);
      if (produced < step.length) fail("failed to fill whole buffer");
      if (produced > step.length) fail("oversized block");
    } else {
      // Read back once the first occurrence is written; when that failed, its error is the one
      // reported, before this step's turn.
      if (!wait_for([&] { return done_[step.first].done; })) return false;
      {
        std::lock_guard lock(mutex_);
        if (done_[step.first].error) std::rethrow_exception(done_[step.first].error);
      }
      const Step& first = steps_[step.first];
      platform::File in = platform::File::open(outputs_[first.file], platform::OpenMode::Read);
      read_exact_at(in, first.block * BLOCK_SIZE, out, step.length);
    }
    if (sha256_hex(std::string_view(out, step.length)) != hash) fail("block mismatch");
    if (!wait_for([&] { return open_[step.file].is_open() || open_errors_[step.file]; })) return false;
    {
      std::lock_guard lock(mutex_);
      if (open_errors_[step.file]) std::rethrow_exception(open_errors_[step.file]);
    }
    // The handle stays open until this step is taken, and pwrite keeps no shared position. One
    // writer per output at a time: the file system takes the file's lock for each write anyway,
    // and the others sleep here instead of spinning on it.
    std::lock_guard writing(writing_[step.file]);
    open_[step.file].write_all_at(step.block * BLOCK_SIZE, out, step.length);
    return true;
  }

  void run(BlockBuffers& buffer) {
    for (;;) {
      std::size_t s = 0;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stop_ || next_ >= steps_.size() || (s = pick()) < steps_.size(); });
        if (stop_ || next_ >= steps_.size()) return;
        claimed_[s] = true;
        ++in_work_[steps_[s].file];
        while (next_ < steps_.size() && claimed_[next_]) ++next_;
      }
      std::exception_ptr error;
      try {
        if (!produce(steps_[s], buffer)) return;
      } catch (...) {
        error = std::current_exception();
      }
      {
        std::lock_guard lock(mutex_);
        done_[s] = Done{true, error};
        --in_work_[steps_[s].file];
      }
      changed_.notify_all();
    }
  }

  // Under the lock: the first step of the window no worker has taken whose output has fewer than
  // two steps in work, or steps_.size(). Within one output steps are taken in order, so a read-back
  // never waits on a step that cannot start.
  std::size_t pick() const {
    const std::size_t end = std::min(steps_.size(), consumed_ + window_);
    for (std::size_t s = next_; s < end; ++s)
      if (!claimed_[s] && in_work_[steps_[s].file] < 2) return s;
    return steps_.size();
  }

  const Pack& pack_;
  const PackSource& source_;
  const std::vector<Step>& steps_;
  const std::vector<fs::path>& outputs_;
  const std::size_t window_;
  const std::size_t files_ahead_;
  std::vector<std::size_t> first_step_;  // by file
  std::size_t created_ = 0;              // outputs created so far (calling thread only)
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Done> done_;
  std::vector<platform::File> open_;  // the outputs being written, by file
  std::vector<std::exception_ptr> open_errors_;  // by file
  std::vector<std::mutex> writing_;   // by file
  std::vector<char> claimed_;         // by step: a worker took it
  std::vector<std::size_t> in_work_;  // by file: steps taken and not done
  std::size_t next_ = 0;              // the first step no worker took
  std::size_t consumed_ = 0;          // steps the calling thread is done with
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

void assemble_pack(const Pack& pack, const PackSource& source, const fs::path& work, std::size_t& output_number,
                   LocalSources& sources, std::vector<BlockBuffers>& buffers, EarlyChecks& checks) {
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
      } else if (auto first = first_in_pack.find(hash); first != first_in_pack.end()) {
        step.first = first->second;
      } else {
        step.part = &part_by_hash(pack, hash);
        first_in_pack.emplace(hash, steps.size());
      }
      steps.push_back(step);
    }
  }

  const std::size_t first_output = output_number;
  std::vector<fs::path> outputs;
  for (std::size_t f = 0; f < pack.files.size(); ++f) outputs.push_back(work / (std::to_string(first_output + f) + ".bin"));
  output_number += pack.files.size();

  {
    BlockPool pool(pack, source, steps, outputs, buffers);
    std::size_t s = 0;
    for (std::size_t f = 0; f < pack.files.size(); ++f) {
      pool.create_outputs(f, s);
      for (std::size_t i = 0; i < pack.files[f].blocks.size(); ++i, ++s) {
        throw_if_cancelled(source.cancel);
        pool.create_outputs(f, s);
        pool.take(s);
      }
      pool.finished(f).close();
      checks.verify(first_output + f, outputs[f], pack.files[f]);
    }
  }
  // Blocks inflated here are read back from these outputs by later packs.
  for (const Step& step : steps)
    if (step.part) sources.emplace(pack.files[step.file].blocks[step.block], LocalSource{outputs[step.file], step.block * BLOCK_SIZE});
}

void local_assembly(const std::vector<Pack>& packs, std::vector<PackSource>& pack_sources, DownloadAgentCell& agent,
                    const fs::path& work, EarlyChecks* checks) {
  std::unordered_set<std::string> needed;
  for (const Pack& pack : packs)
    for (const FilePlan& plan : pack.files) needed.insert(plan.blocks.begin(), plan.blocks.end());

  std::vector<BlockBuffers> buffers(staging_thread_count());
  LocalSources sources;
  scan_installed_copies(packs, needed, sources, buffers);

  std::size_t output_number = 0;
  std::size_t count = std::min(packs.size(), pack_sources.size());
  for (std::size_t j = 0; j < count; ++j) {
    std::unordered_set<std::string> fetch;
    for (const FilePlan& plan : packs[j].files)
      for (const std::string& hash : plan.blocks) queue_missing_block(needed, fetch, hash);
    fetch_blocks(pack_sources[j], packs[j], fetch, agent);
    // The range body and the fetch's threads are gone: what the heap kept of them is not needed
    // while the pack is assembled, so the peak stays that of one phase, not of both.
    platform::release_free_memory();
    if (checks) assemble_pack(packs[j], pack_sources[j], work, output_number, sources, buffers, *checks);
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

TempDir stage_release(const Payload& payload, const fs::path& outputs, const fs::path& destination,
                      const std::string& run_id, EarlyChecks* checks) {
  if (checks) checks->finish();
  if (auto hook = staging_hooks_seam.get().before_staging) hook(outputs);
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
    std::vector<std::exception_ptr> errors = run_each(count, staging_thread_count(), [&](unsigned, std::size_t i) {
      Output& output = all[first + i];
      if (!check_not_redirected(output.path)) fail("missing output");
      output.opened = platform::File::open(output.path, platform::OpenMode::Read);
      if (!(checks && checks->verified(first + i, output.opened))) verify_file(output.opened, output.plan->size, output.plan->hash);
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

  TempDir run(system_temp_dir(), RUN_FOLDER_PREFIX);
  std::string run_id = preparation_run_id(run.path());
  // Let go before the run folder goes; until then a later run can tell this one is alive.
  platform::File hold = hold_run_folder(run.path());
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
  std::optional<EarlyChecks> checks;  // ends its checks before the work folder goes
  fs::path outputs;
  if (!worker_error) {
    outputs = engine->path();
  } else {
    if (request.worker_errors_final || worker_error->has(ErrorKind::RuntimeDownloadFailed)) throw std::move(*worker_error);
    worker_error.reset();
    engine.reset();
    work.emplace(run.path(), ".tmp");
    outputs = work->path();
    if (stage) {
      std::size_t count = 0;
      for (const Pack& pack : payload.packs) count += pack.files.size();
      checks.emplace(outputs, count, staging_thread_count() / 2, cancel);
    }
    local_assembly(payload.packs, sources, agent, outputs, checks ? &*checks : nullptr);
  }

  if (!stage) return std::nullopt;
  return stage_release(payload, outputs, *destination, run_id, checks ? &*checks : nullptr);
}

}  // namespace torvel::bootstrap
