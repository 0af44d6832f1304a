#pragma once
// The download transport: brings the missing compressed blocks of one pack into its cache folder
// by HTTP byte ranges against the pack archive on the release server, neighbouring blocks joined
// into one request, every block checked before it is stored. A server that answers with the whole
// archive has it stored as `archive.zip` and switches the pack source to archive mode.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "bootstrap/block_cache.h"
#include "bootstrap/http_agent.h"
#include "bootstrap/payload.h"
#include "common/error.h"
#include "common/seam.h"

namespace torvel::bootstrap {

using namespace std::chrono_literals;

// Largest hole between two blocks that still join one request.
inline constexpr std::uint64_t RANGE_GAP_LIMIT = 128;
// Largest span of one request, first block's start to last block's end.
inline constexpr std::uint64_t RANGE_SPAN_LIMIT = 0x800000;
inline constexpr int FETCH_ATTEMPTS = 3;
// Before the second and before the third request of a range.
inline constexpr std::array<std::chrono::milliseconds, 2> RETRY_PAUSES = {250ms, 500ms};

inline constexpr std::string_view RUNTIME_DOWNLOAD_FAILED = "runtime download failed";

struct TransportTimings {
  std::array<std::chrono::milliseconds, 2> retry_pauses = RETRY_PAUSES;
};
inline Seam<TransportTimings> transport_timings_seam;
inline TransportTimings transport_timings() { return transport_timings_seam.get(); }
// Test hook: fetches while it lives pause for these durations.
using ScopedTransportTimings = ScopedSeam<TransportTimings, transport_timings_seam>;

// The release-server agent of one preparation run, built on the first request that needs the
// network and kept for the rest of the run. Used from one thread.
class DownloadAgentCell {
 public:
  using Factory = std::function<HttpAgent()>;
  explicit DownloadAgentCell(Factory make = make_download_agent) : make_(std::move(make)) {}

  HttpAgent& agent();
  bool built() const noexcept { return agent_.has_value(); }

 private:
  Factory make_;
  std::optional<HttpAgent> agent_;
};

// One range request's result: the bytes of the range, or the note that the whole archive came,
// was verified and stored, and the source is now in archive mode.
struct RangeOutcome {
  enum class Kind { Bytes, ArchiveStored };
  Kind kind = Kind::Bytes;
  std::string bytes;  // exactly end - start bytes for Bytes

  static RangeOutcome archive_stored() { return RangeOutcome{Kind::ArchiveStored, {}}; }
};

// "https://" + RELEASE_HOST + "/torvel/packages/{sha256}.zip".
std::string pack_url(const Pack& pack);

// Makes every wanted block (by its uncompressed `hash`) readable through load_block: from the
// cache folder, or from the archive once the source is in archive mode. Every error that ends a
// block fetch carries the RuntimeDownloadFailed context ("runtime download failed: ..."), except
// "preparation cancelled" outside a last attempt, "unknown blocks" and "network disabled".
void fetch_blocks(PackSource& source, const Pack& pack, const std::unordered_set<std::string>& wanted,
                  DownloadAgentCell& agent);

// Bytes [start, end) of the pack archive, or the whole archive stored (see RangeOutcome).
RangeOutcome fetch_pack_range(PackSource& source, HttpAgent& agent, const Pack& pack, std::uint64_t start,
                              std::uint64_t end);
// The same with the range's bytes put into the caller's buffer (cleared first, its capacity kept, so
// one buffer serves every range of a fetch); it is left empty when the whole archive was stored.
// `arrived`, when given, is told the bytes received so far after each piece of a range answer.
RangeOutcome::Kind fetch_pack_range_into(PackSource& source, HttpAgent& agent, const Pack& pack,
                                         std::uint64_t start, std::uint64_t end, std::string& body,
                                         const std::function<void(std::uint64_t received)>& arrived = {});

// Whether an error chain holds a passing network fault: an I/O error of the HTTP client (short
// bodies included), a time limit, an unresolved host, a failed connection, or status 408, 429 or
// 500 to 599.
bool is_retryable_download_error(const Error& error);

}  // namespace torvel::bootstrap
