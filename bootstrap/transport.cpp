#include "bootstrap/transport.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "bootstrap/parallel.h"
#include "common/hash.h"
#include "common/tempfile.h"

namespace torvel::bootstrap {

namespace {


constexpr std::string_view kTempPrefix = ".tmp";

Error& download_failed(Error& e) { return e.context(std::string(RUNTIME_DOWNLOAD_FAILED), ErrorKind::RuntimeDownloadFailed); }

template <class F>
decltype(auto) under_download_failed(F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (Error& e) {
    download_failed(e);
    throw;
  }
}

// A new file in the pack folder holding `bytes`; renamed over its target once the block's turn comes.
TempFile write_block_file(const PackSource& source, std::string_view bytes) {
  TempFile temp(source.folder, kTempPrefix);
  platform::File file = platform::File::open(temp.path(), platform::OpenMode::ReadWrite);
  file.write_all(bytes.data(), bytes.size());
  file.close();
  return temp;
}

// One block of a run while its range arrives: checked and written to a temporary file by a
// worker as soon as its bytes are in, so that work overlaps the rest of the download. The block
// becomes a cache file only in its turn, after the request went well.
struct ArrivedBlock {
  bool matches = false;
  std::optional<TempFile> file;
  std::exception_ptr error;  // of writing the temporary file
};

// The arrived blocks of one request; the workers are drained before the blocks go, whatever way
// the run is left.
class ArrivingRun {
 public:
  ArrivingRun(Workers& workers, std::size_t blocks) : workers_(workers), blocks_(blocks) {}
  ~ArrivingRun() { workers_.wait(); }
  ArrivingRun(const ArrivingRun&) = delete;

  // A new attempt: what an earlier one brought is dropped.
  void restart() {
    workers_.wait();
    for (ArrivedBlock& block : blocks_) {
      block.matches = false;
      block.file.reset();
      block.error = nullptr;
    }
  }

  void post(std::size_t b, const PackSource& source, const Part& part, const char* bytes) {
    ArrivedBlock& block = blocks_[b];
    workers_.post([&block, &source, &part, bytes](unsigned) {
      std::string_view slice(bytes, part.length);
      block.matches = sha256_hex(slice) == part.compressed;
      if (!block.matches) return;
      try {
        block.file.emplace(write_block_file(source, slice));
      } catch (...) {
        block.error = std::current_exception();
      }
    });
  }
  // Every posted block is done; the blocks may be read.
  std::vector<ArrivedBlock>& finished() {
    workers_.wait();
    return blocks_;
  }

 private:
  Workers& workers_;
  std::vector<ArrivedBlock> blocks_;
};

}  // namespace

HttpAgent& DownloadAgentCell::agent() {
  if (!agent_) agent_.emplace(make_());
  return *agent_;
}

std::string pack_url(const Pack& pack) { return release_origin() + "/torvel/packages/" + pack.sha256 + ".zip"; }

bool is_retryable_download_error(const Error& error) {
  for (const auto& layer : error.layers()) {
    switch (layer.kind) {
      case ErrorKind::HttpIo:
      case ErrorKind::HttpTimeout:
      case ErrorKind::HttpUnresolvedHost:
      case ErrorKind::HttpConnect:
        return true;
      case ErrorKind::HttpStatus:
        if (layer.code == 408 || layer.code == 429 || (layer.code >= 500 && layer.code <= 599)) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

RangeOutcome fetch_pack_range(PackSource& source, HttpAgent& agent, const Pack& pack, std::uint64_t start,
                              std::uint64_t end) {
  RangeOutcome outcome;
  outcome.kind = fetch_pack_range_into(source, agent, pack, start, end, outcome.bytes);
  return outcome;
}

RangeOutcome::Kind fetch_pack_range_into(PackSource& source, HttpAgent& agent, const Pack& pack,
                                         std::uint64_t start, std::uint64_t end, std::string& body,
                                         const std::function<void(std::uint64_t received)>& arrived) {
  const std::string range = "bytes=" + std::to_string(start) + "-" + std::to_string(end - 1);
  const std::string expected_range =
      "bytes " + std::to_string(start) + "-" + std::to_string(end - 1) + "/" + std::to_string(pack.size);

  bool whole = false;
  std::uint64_t expected = 0;
  std::uint64_t received = 0;
  body.clear();
  std::optional<TempFile> temp;
  std::optional<platform::File> file;

  auto on_head = [&](const HttpHead& head) {
    if (head.header("content-encoding")) fail("unexpected encoding");
    auto content_range = head.header("content-range");
    auto content_length = head.header("content-length");
    if (head.status == 200 && !content_range && (!content_length || *content_length == std::to_string(pack.size))) {
      whole = true;
      expected = pack.size;
      under_download_failed([&] {
        temp.emplace(source.folder, kTempPrefix);
        file = platform::File::open(temp->path(), platform::OpenMode::ReadWrite);
      });
    } else if (head.status == 206 && content_range && *content_range == expected_range) {
      expected = end - start;
      body.reserve(expected);
    } else {
      fail("unexpected range");
    }
    throw_if_cancelled(source.cancel);  // before the first read
  };
  auto on_body = [&](std::string_view piece) {
    if (piece.size() > expected - received) fail("oversized response");
    if (whole)
      under_download_failed([&] { file->write_all(piece.data(), piece.size()); });
    else
      body.append(piece);
    received += piece.size();
    if (!whole && arrived) arrived(received);
    throw_if_cancelled(source.cancel);  // before the next read
  };
  agent.get(pack_url(pack), {"Range: " + range, "Accept-Encoding: identity"}, on_head, on_body);
  if (received < expected) fail("unexpected end of file", ErrorKind::HttpIo);

  if (!whole) return RangeOutcome::Kind::Bytes;

  verify_file(*file, pack.size, pack.sha256);
  fs::path archive = source.cached_archive_path();
  under_download_failed([&] {
    check_not_redirected(archive);
    temp->persist(archive);  // the open handle stays valid and now reads archive.zip
  });
  source.use_archive(std::move(*file), std::move(archive));
  return RangeOutcome::Kind::ArchiveStored;
}

void fetch_blocks(PackSource& source, const Pack& pack, const std::unordered_set<std::string>& wanted,
                  DownloadAgentCell& agent) {
  throw_if_cancelled(source.cancel);

  std::vector<const Part*> missing;
  for (const Part& part : pack.ranges)
    if (wanted.contains(part.hash)) missing.push_back(&part);
  if (missing.size() != wanted.size()) fail("unknown blocks");
  if (source.archive_mode()) return;

  {
    // Checked side by side, each file streamed through its hash (what load_block would accept:
    // no link, the length, the content); a block that fails for any reason (missing, short or
    // damaged) is fetched again.
    std::vector<char> cached(missing.size(), 0);
    run_each(missing.size(), staging_thread_count(), [&](unsigned, std::size_t i) {
      fs::path path = source.block_path(*missing[i]);
      if (!check_not_redirected(path)) return;
      platform::File file = platform::File::open(path, platform::OpenMode::Read);
      verify_file(file, missing[i]->length, missing[i]->compressed);
      cached[i] = 1;
    });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < missing.size(); ++i)
      if (!cached[i]) missing[kept++] = missing[i];
    missing.resize(kept);
  }

  // Neighbouring blocks form one run, fetched with one request.
  struct Run {
    std::size_t first, last;  // [first, last) of missing
    std::uint64_t start, end;
  };
  std::vector<Run> runs;
  std::uint64_t widest = 0;
  for (std::size_t next = 0; next < missing.size();) {
    const std::uint64_t start = missing[next]->offset;
    std::uint64_t end = start + missing[next]->length;
    std::size_t last = next + 1;
    for (; last < missing.size(); ++last) {
      const Part& p = *missing[last];
      const std::uint64_t gap = p.offset > end ? p.offset - end : 0;
      if (gap > RANGE_GAP_LIMIT || p.offset + p.length - start > RANGE_SPAN_LIMIT) break;
      end = p.offset + p.length;
    }
    runs.push_back(Run{next, last, start, end});
    widest = std::max(widest, end - start);
    next = last;
  }

  const TransportTimings timings = transport_timings();
  // One body for every run, sized once for the widest: grown run by run, the string would double
  // its capacity and hold the old and the new buffer at once, and glibc keeps such freed chunks.
  std::string body;
  std::optional<Workers> workers;
  for (const Run& run : runs) {
    const std::uint64_t start = run.start;
    const std::uint64_t end = run.end;
    throw_if_cancelled(source.cancel);
    if (!source.network_allowed) fail("network disabled");
    HttpAgent& client = agent.agent();
    if (body.capacity() < widest) body.reserve(widest);  // never grows past this: workers read it
    if (!workers) workers.emplace(staging_thread_count());

    RangeOutcome::Kind outcome = RangeOutcome::Kind::Bytes;
    ArrivingRun arriving(*workers, run.last - run.first);
    for (int attempt = 1;; ++attempt) {
      std::optional<Error> failure;
      arriving.restart();
      std::size_t posted = run.first;
      auto arrived = [&](std::uint64_t received) {
        for (; posted < run.last && missing[posted]->offset + missing[posted]->length - start <= received; ++posted)
          arriving.post(posted - run.first, source, *missing[posted], body.data() + (missing[posted]->offset - start));
      };
      try {
        outcome = fetch_pack_range_into(source, client, pack, start, end, body, arrived);
      } catch (Error& e) {
        failure = std::move(e);
      }
      if (attempt == FETCH_ATTEMPTS) {
        if (failure) throw std::move(download_failed(*failure));
        break;
      }
      throw_if_cancelled(source.cancel);  // the result of a cancelled run is dropped
      if (!failure) break;
      if (!is_retryable_download_error(*failure)) throw std::move(download_failed(*failure));
      std::this_thread::sleep_for(timings.retry_pauses[static_cast<std::size_t>(attempt - 1)]);
    }

    if (outcome == RangeOutcome::Kind::ArchiveStored) return;

    // In the run's order: the first damaged block or failed store ends the fetch, the blocks
    // before it are in the cache.
    std::vector<ArrivedBlock>& blocks = arriving.finished();
    for (std::size_t i = run.first; i < run.last; ++i) {
      ArrivedBlock& block = blocks[i - run.first];
      if (!block.matches) {
        Error e("corrupt download");
        throw std::move(download_failed(e));
      }
      under_download_failed([&] {
        if (block.error) std::rethrow_exception(block.error);
        fs::path target = source.block_path(*missing[i]);
        check_not_redirected(target);
        block.file->persist(target);
      });
    }
  }
}

}  // namespace torvel::bootstrap
