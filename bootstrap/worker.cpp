#include "bootstrap/worker.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/encoding.h"
#include "common/hash.h"
#include "bootstrap/inflate.h"

namespace torvel::bootstrap {

void read_worker_output(platform::PipeEnd output, ChannelSender<WorkerLine> lines, std::size_t max_line) {
  std::string buffer(WORKER_READ_BUFFER_SIZE, '\0');
  std::string pending;
  // One "\r" goes with the "\n" that ends a line; a last line without "\n" keeps its "\r".
  auto deliver = [&](std::string line, bool ended) {
    if (ended && !line.empty() && line.back() == '\r') line.pop_back();
    // The pending limit leaves room for a "\r"; a line that keeps it is past the limit.
    if (line.size() > max_line) {
      lines.send(channel_timed_out());
      return false;
    }
    if (!is_valid_utf8(line)) return lines.send(Error("stream did not contain valid UTF-8", ErrorKind::Io));
    return lines.send(std::move(line));
  };
  // Held no longer than the longest valid line (and its "\r"): a child that never ends a line
  // must not grow this process without bound.
  auto too_long = [&] {
    if (pending.size() <= max_line + 1) return false;
    lines.send(channel_timed_out());
    return true;
  };
  try {
    for (;;) {
      std::size_t n = output.read(buffer.data(), buffer.size());
      if (n == 0) break;
      std::size_t start = 0;
      for (std::size_t i = 0; i < n; ++i) {
        if (buffer[i] != '\n') continue;
        pending.append(buffer, start, i - start);
        start = i + 1;
        if (too_long()) return;
        if (!deliver(std::exchange(pending, {}), true)) return;
      }
      pending.append(buffer, start, n - start);
      if (too_long()) return;
    }
    if (!pending.empty()) deliver(std::move(pending), false);
  } catch (const Error& e) {
    lines.send(e);
  }
}

std::size_t max_worker_line(const std::vector<Pack>& packs) {
  // A hash is 64 characters; written as "\u0061" escapes with spacing it stays within 512 bytes.
  constexpr std::size_t kPerBlock = 512;
  constexpr std::size_t kMargin = 4096;
  std::size_t blocks = 0;
  for (const Pack& pack : packs) blocks = std::max(blocks, pack.ranges.size());
  return kMargin + blocks * kPerBlock;
}

void serialize_engine_field(const Pack& pack, json::Value& object) {
  object["engine"] = pack.engine ? json::Value(*pack.engine) : json::Value(nullptr);
}

namespace {

// Paths go into the request as their UTF-8 text; the JSON writer refuses anything else.
std::string path_text(const fs::path& path) { return path.string(); }

json::Value pack_object(const Pack& pack) {
  json::Value object = json::Value::object();
  serialize_engine_field(pack, object);
  json::Value files = json::Value::array();
  for (const FilePlan& file : pack.files) files.push_back(serialize_file_plan(file));
  object["files"] = std::move(files);
  object["format"] = pack.format;
  json::Value ranges = json::Value::array();
  for (const Part& part : pack.ranges) {
    ranges.push_back({{"compressed", part.compressed}, {"hash", part.hash}, {"length", part.length}, {"offset", part.offset}});
  }
  object["ranges"] = std::move(ranges);
  object["runtime"] = pack.runtime;
  object["sha256"] = pack.sha256;
  object["size"] = pack.size;
  return object;
}

}  // namespace

std::string build_installer_request(const std::vector<Pack>& packs, const fs::path& host_file, bool prepare) {
  json::Value host = serialize_file_plan(packs.front().files.front());
  host["installed"] = path_text(host_file);
  json::Value all = json::Value::array();
  for (const Pack& pack : packs) all.push_back(pack_object(pack));
  json::Value request = json::Value::object();
  request["host"] = std::move(host);
  request["mode"] = prepare ? "prepare" : "stage";
  request["packs"] = std::move(all);
  request["protocol"] = 1;
  return json::write_compact(request);
}

std::string build_pack_reply(const PackSource& source) {
  json::OrderedObjectWriter reply;
  reply.add("directory", path_text(source.folder));
  reply.add("offline", source.archive_path ? json::Value(path_text(*source.archive_path)) : json::Value(nullptr));
  return reply.finish();
}

std::uint64_t installed_scan_length(const platform::File& file) { return std::min(file.size(), LOCAL_SCAN_LIMIT); }

bool scan_installed_copy(const platform::File& file, std::unordered_set<std::string>& needed, char* buffer,
                         const std::function<void(std::string hash, std::uint64_t offset)>& found) {
  std::uint64_t limit = 0;
  try {
    limit = installed_scan_length(file);
  } catch (const Error&) {
    return false;  // a size that cannot be read: the file is passed over
  }
  bool matched = false;
  for (std::uint64_t offset = 0; offset < limit && !needed.empty(); offset += BLOCK_SIZE) {
    std::uint64_t count = std::min<std::uint64_t>(BLOCK_SIZE, limit - offset);
    try {
      read_exact_at(file, offset, buffer, count);
    } catch (const Error&) {
      break;  // a failed read ends this file
    }
    std::string hash = sha256_hex(std::string_view(buffer, count));
    if (needed.erase(hash)) {
      found(std::move(hash), offset);
      matched = true;
    }
  }
  return matched;
}

platform::File assemble_host_engine(const std::vector<Pack>& packs, std::vector<PackSource>& sources,
                                    DownloadAgentCell& agent, const fs::path& engine_folder) {
  if (packs.empty() || packs.front().files.empty() || sources.empty()) fail("missing host");
  const Pack& host_pack = packs.front();
  const FilePlan& host = host_pack.files.front();
  std::unordered_set<std::string> needed(host.blocks.begin(), host.blocks.end());

  // Installed files of the runtimes that carry the engine's blocks first, before any download.
  struct LocalBlock {
    std::size_t file;
    std::uint64_t offset;
  };
  std::vector<platform::File> held;
  std::unordered_map<std::string, LocalBlock> local;
  // One buffer for the scan and the assembly; one byte more than a block so that an inflated block
  // that runs long shows.
  std::string chunk(BLOCK_SIZE + 1, '\0');
  for (const Pack& pack : packs) {
    if (pack.runtime != "host" && pack.runtime != "mcp") continue;
    for (const FilePlan& file : pack.files) {
      if (!file.installed) continue;
      if (needed.empty()) break;
      platform::File in;
      try {
        in = platform::File::open(*file.installed, platform::OpenMode::Read);
      } catch (const Error&) {
        continue;
      }
      bool matched = scan_installed_copy(in, needed, chunk.data(), [&](std::string hash, std::uint64_t offset) {
        local.emplace(std::move(hash), LocalBlock{held.size(), offset});
      });
      if (matched) held.push_back(std::move(in));
    }
    if (needed.empty()) break;
  }

  fetch_blocks(sources.front(), host_pack, needed, agent);

  std::unordered_map<std::string_view, const Part*> parts;
  for (const Part& part : host_pack.ranges) parts.emplace(part.hash, &part);

  fs::path path = engine_folder / HOST_ENGINE_FILE_NAME;
  std::string compressed;  // reused for every downloaded block
  {
    platform::File out = platform::File::open(path, platform::OpenMode::CreateNew);
    for (std::size_t i = 0; i < host.blocks.size(); ++i) {
      const std::string& hash = host.blocks[i];
      std::uint64_t expected = std::min<std::uint64_t>(host.size - i * BLOCK_SIZE, BLOCK_SIZE);
      if (auto found = local.find(hash); found != local.end()) {
        if (found->second.file >= held.size()) fail("lost host");
        read_exact_at(held[found->second.file], found->second.offset, chunk.data(), expected);
        out.write_all(chunk.data(), expected);
        continue;
      }
      auto part = parts.find(hash);
      if (part == parts.end()) fail("damaged host block");
      load_block_into(sources.front(), *part->second, compressed);
      std::size_t length = inflate_block_into(compressed, chunk.data(), expected + 1);
      std::string_view block(chunk.data(), length);
      if (length != expected || sha256_hex(block) != hash) fail("damaged host block");
      out.write_all(block.data(), block.size());
    }
    out.close();
  }
  held.clear();

  if (!check_not_redirected(path)) fail("missing host");
  // The engine is started from this very file, so it has to be executable before it is checked.
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec, ec);
  if (ec) fail_os(ec.value());
  platform::File hold = platform::File::open(path, platform::OpenMode::Read);
  verify_file(hold, host.size, host.hash);
  return hold;
}

namespace {

// The started child. Any way out but a clean exit ends it: the output channel is dropped first (so
// the reader stops), the input closed, the child killed and reaped.
class WorkerChild {
 public:
  WorkerChild(platform::Process process, ChannelReceiver<WorkerLine> lines)
      : process_(std::move(process)), lines_(std::move(lines)) {}
  WorkerChild(const WorkerChild&) = delete;
  ~WorkerChild() {
    if (finished_) return;
    lines_.reset();
    process_.stdin_pipe().close();
    try {
      process_.kill();
      process_.wait();
    } catch (const Error&) {
    }
  }

  std::string receive() {
    WorkerLine line = lines_->receive_until(deadline());
    if (auto* error = std::get_if<Error>(&line)) throw *error;
    return std::get<std::string>(std::move(line));
  }

  void send(std::string line) {
    line += '\n';
    // Bounded like a receive: a child that stops reading must not hang the setup program.
    if (!process_.stdin_pipe().write_all_until(line.data(), line.size(), deadline()))
      throw channel_timed_out();
  }

  void finish() {
    process_.stdin_pipe().close();
    const WorkerTimings& timings = worker_timings();
    for (int check = 1; check <= timings.exit_polls; ++check) {
      if (std::optional<platform::ExitStatus> status = process_.try_wait()) {
        if (!status->success()) fail("installer failed");
        finished_ = true;
        return;
      }
      if (check < timings.exit_polls) std::this_thread::sleep_for(timings.exit_poll_interval);
    }
    fail("worker timeout");
  }

 private:
  static std::chrono::steady_clock::time_point deadline() {
    return std::chrono::steady_clock::now() + worker_timings().line_timeout;
  }

  platform::Process process_;
  std::optional<ChannelReceiver<WorkerLine>> lines_;
  bool finished_ = false;
};

std::unordered_set<std::string> read_block_request(const std::string& line, const Pack& pack) {
  json::Value request = json::parse_strict(line);
  if (!request.is_array()) fail("invalid type: " + std::string(request.type_name()) + ", expected a sequence");
  // Every item must be a text before the count is looked at; duplicates count before they collapse.
  std::unordered_set<std::string> wanted;
  for (const json::Value& item : request) wanted.insert(json::as_string(item));
  if (request.size() > pack.ranges.size()) fail("invalid request");
  return wanted;
}

}  // namespace

void run_installer_worker(const std::vector<Pack>& packs, std::vector<PackSource>& sources, DownloadAgentCell& agent,
                          const fs::path& engine_folder, bool prepare) {
  platform::File hold = assemble_host_engine(packs, sources, agent, engine_folder);
  fs::path host_file = engine_folder / HOST_ENGINE_FILE_NAME;
  std::string request = build_installer_request(packs, host_file, prepare);

  platform::SpawnOptions options;
  options.program = host_file;
  options.args = {std::string(INSTALLER_OPTION)};
  options.working_dir = engine_folder;
  options.env_changes = {{"BUN_OPTIONS", std::nullopt}, {"NODE_OPTIONS", std::nullopt}};
  options.no_console_window = true;
  options.stdin_mode = platform::Stdio::Pipe;
  options.stdout_mode = platform::Stdio::Pipe;
  options.stderr_mode = platform::Stdio::Inherit;
  platform::Process process = platform::Process::spawn(options);

  auto [sender, receiver] = make_channel<WorkerLine>(1);
  bool has_input = process.stdin_pipe().is_open();
  platform::PipeEnd output = std::move(process.stdout_pipe());
  WorkerChild child(std::move(process), std::move(receiver));
  if (!has_input) fail("installer input");
  if (!output.is_open()) fail("installer output");
  std::thread(read_worker_output, std::move(output), std::move(sender), max_worker_line(packs)).detach();

  if (child.receive() != INSTALLER_HANDSHAKE) fail("incompatible worker");
  child.send(std::move(request));
  std::size_t count = std::min(packs.size(), sources.size());
  for (std::size_t j = 0; j < count; ++j) {
    std::unordered_set<std::string> wanted = read_block_request(child.receive(), packs[j]);
    fetch_blocks(sources[j], packs[j], wanted, agent);
    child.send(build_pack_reply(sources[j]));
    if (child.receive() != "ready") fail("worker failed");
  }
  std::size_t outputs = 0;
  if (!prepare)
    for (const Pack& pack : packs) outputs += pack.files.size();
  if (child.receive() != "complete:" + std::to_string(outputs)) fail("incomplete output");
  child.finish();
}

}  // namespace torvel::bootstrap
