#pragma once
// The product's host engine as installer worker: the engine file is assembled from blocks (installed
// copies first, then the cache and the release server), verified, held read-only and started with
// "--torvel-installer-v1"; the setup then serves it over a line protocol on its standard input and
// output (request, one block request and reply per pack, final count).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <unordered_set>
#include <vector>

#include "bootstrap/block_cache.h"
#include "bootstrap/payload.h"
#include "bootstrap/transport.h"
#include "common/channel.h"
#include "common/error.h"
#include "common/seam.h"
#include "common/json.h"
#include "platform/process.h"

namespace torvel::bootstrap {

inline constexpr std::string_view INSTALLER_OPTION = "--torvel-installer-v1";
inline constexpr std::string_view INSTALLER_HANDSHAKE = "TORVEL_INSTALLER_V1";
inline constexpr std::string_view HOST_ENGINE_FILE_NAME = "QEL.Torvel.Host.exe";
inline constexpr std::uint64_t LOCAL_SCAN_LIMIT = 0x60000000;
inline constexpr std::size_t WORKER_READ_BUFFER_SIZE = 8192;

// Every wait of a worker run. The defaults are the real values; tests shorten them with
// ScopedWorkerTimings.
struct WorkerTimings {
  std::chrono::milliseconds line_timeout{120'000};  // each line from the child, and each line to it
  int exit_polls = 100;                            // checks of the child's exit after the protocol
  std::chrono::milliseconds exit_poll_interval{100};
};
inline Seam<WorkerTimings> worker_timings_seam;
inline WorkerTimings worker_timings() { return worker_timings_seam.get(); }
using ScopedWorkerTimings = ScopedSeam<WorkerTimings, worker_timings_seam>;

// One line of the child's output, or the read error in its place.
using WorkerLine = std::variant<std::string, Error>;

// The reader thread's body: lines of the child's output ("\n" and one "\r" before it removed, the
// last one possibly without "\n", each valid UTF-8) sent in order; stops at the end of the output
// or when the receiver is gone, then closes the pipe and drops the sender. A line that grows past
// `max_line` bytes is never delivered: the reader sends the channel's time-out error in its place,
// as for a line that never came, and stops.
void read_worker_output(platform::PipeEnd output, ChannelSender<WorkerLine> lines, std::size_t max_line);

// The longest line a valid conversation about these packs can hold: a block request naming every
// block of the largest pack, each hash given room for escapes and spacing, plus a margin for the
// short lines.
std::size_t max_worker_line(const std::vector<Pack>& packs);

// Adds "engine": the engine text or null.
void serialize_engine_field(const Pack& pack, json::Value& object);
// The one request line (compact, sorted keys), `installed` of the host plan replaced by the engine
// file's path.
std::string build_installer_request(const std::vector<Pack>& packs, const fs::path& host_file, bool prepare);
// The answer for one pack: {"directory":...,"offline":... or null}, in that order.
std::string build_pack_reply(const PackSource& source);

// Hashes the first min(size, LOCAL_SCAN_LIMIT) bytes of an installed copy in 2 MiB chunks (the
// last one shorter); every chunk whose hash is still needed is taken out of `needed` and handed to
// `found` with its offset. A failed read ends the file. Returns whether any chunk matched.
bool scan_installed_copy(const platform::File& file, std::unordered_set<std::string>& needed, char* buffer,
                         const std::function<void(std::string hash, std::uint64_t offset)>& found);
// How many bytes of an installed copy a scan hashes: min(size, LOCAL_SCAN_LIMIT). Fails when the
// size cannot be read.
std::uint64_t installed_scan_length(const platform::File& file);

// Assembles "QEL.Torvel.Host.exe" in the engine folder from the first pack's first file, verified
// against its size and hash. Returns the read handle that holds the verified file.
platform::File assemble_host_engine(const std::vector<Pack>& packs, std::vector<PackSource>& sources,
                                    DownloadAgentCell& agent, const fs::path& engine_folder);

// The whole run: assembly, child start, conversation and exit. In stage mode the engine folder then
// holds the child's outputs "0.bin", "1.bin", ...; in prepare mode only the block cache was filled.
void run_installer_worker(const std::vector<Pack>& packs, std::vector<PackSource>& sources, DownloadAgentCell& agent,
                          const fs::path& engine_folder, bool prepare);

}  // namespace torvel::bootstrap
