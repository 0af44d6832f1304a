#include "bootstrap/transport.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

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

// A new file in the pack folder holding `bytes`, renamed over `target` (a link there is refused).
void store_block(const PackSource& source, const fs::path& target, std::string_view bytes) {
  TempFile temp(source.folder, kTempPrefix);
  {
    platform::File file = platform::File::open(temp.path(), platform::OpenMode::ReadWrite);
    file.write_all(bytes.data(), bytes.size());
    file.close();
  }
  check_not_redirected(target);
  temp.persist(target);
}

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
                                         std::uint64_t start, std::uint64_t end, std::string& body) {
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
    std::string block;  // one buffer for every cache check
    std::erase_if(missing, [&](const Part* part) {
      try {
        load_block_into(source, *part, block);
        return true;
      } catch (const Error&) {
        return false;  // missing, short or damaged: fetched again
      }
    });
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
  for (const Run& run : runs) {
    const std::uint64_t start = run.start;
    const std::uint64_t end = run.end;
    throw_if_cancelled(source.cancel);
    if (!source.network_allowed) fail("network disabled");
    HttpAgent& client = agent.agent();
    if (body.capacity() < widest) body.reserve(widest);

    RangeOutcome::Kind outcome = RangeOutcome::Kind::Bytes;
    for (int attempt = 1;; ++attempt) {
      std::optional<Error> failure;
      try {
        outcome = fetch_pack_range_into(source, client, pack, start, end, body);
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

    for (std::size_t i = run.first; i < run.last; ++i) {
      const Part& part = *missing[i];
      std::string_view slice = std::string_view(body).substr(part.offset - start, part.length);
      if (sha256_hex(slice) != part.compressed) {
        Error e("corrupt download");
        throw std::move(download_failed(e));
      }
      under_download_failed([&] { store_block(source, source.block_path(part), slice); });
    }
  }
}

}  // namespace torvel::bootstrap
