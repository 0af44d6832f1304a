#include "bootstrap/preparation.h"

#include <algorithm>
#include <atomic>
#include <functional>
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

void assemble_pack(const Pack& pack, const PackSource& source, const fs::path& work, std::size_t& output_number,
                   LocalSources& sources, std::string& buffer) {
  std::string compressed;  // reused for every block of the pack
  for (const FilePlan& plan : pack.files) {
    fs::path output = work / (std::to_string(output_number++) + ".bin");
    platform::File out = platform::File::open(output, platform::OpenMode::CreateNew);
    for (std::size_t i = 0; i < plan.blocks.size(); ++i) {
      const std::string& hash = plan.blocks[i];
      std::size_t length = static_cast<std::size_t>(expected_block_length(plan, i));
      if (auto local = sources.find(hash); local != sources.end()) {
        platform::File in = platform::File::open(local->second.file, platform::OpenMode::Read);
        read_exact_at(in, local->second.offset, buffer.data(), length);
      } else {
        load_block_into(source, part_by_hash(pack, hash), compressed);
        std::size_t produced = inflate_block_into(compressed, buffer.data(), length + 1);
        if (produced < length) fail("failed to fill whole buffer");
        if (produced > length) fail("oversized block");
        sources.emplace(hash, LocalSource{output, i * BLOCK_SIZE});
      }
      std::string_view bytes(buffer.data(), length);
      if (sha256_hex(bytes) != hash) fail("block mismatch");
      out.write_all(bytes.data(), bytes.size());
    }
    out.close();
  }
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

TempDir stage_release(const Payload& payload, const fs::path& outputs, const fs::path& destination,
                      const std::string& run_id) {
  fs::path stage_path = destination / ("stage-" + run_id);
  create_new_folder(stage_path);
  TempDir stage = TempDir::adopt(stage_path);

  std::size_t n = 0;
  for (const Pack& pack : payload.packs) {
    for (const FilePlan& plan : pack.files) {
      fs::path output = outputs / (std::to_string(n++) + ".bin");
      if (!check_not_redirected(output)) fail("missing output");
      platform::File opened = platform::File::open(output, platform::OpenMode::Read);
      verify_file(opened, plan.size, plan.hash);
      link_or_copy(output, opened, stage.path(), plan.path);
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
