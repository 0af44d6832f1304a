/*
 * Finds the running programs of one installation and ends them, or checks that they have ended. A
 * snapshot is narrowed by file name, then by image path, and each match keeps an open handle.
 * Shutdown takes the matches parents first: the host from the component folder is asked to stop
 * over loopback HTTP, the others are killed, and a second snapshot must then be empty. A host
 * conversation keeps its state in one `ControlSession`, whose status must be fetched and checked
 * before any command is sent, because commands are built from it.
 */
#include "engine/shutdown.h"

#include <algorithm>
#include <utility>

#include "common/encoding.h"
#include "engine/versions.h"
#include "installation/roots.h"
#include "platform/net.h"
#include "platform/system.h"

namespace torvel::engine {

namespace {

using Clock = std::chrono::steady_clock;

ShutdownTimings timings() { return shutdown_timings_seam.get(); }

bool is_product_executable_name(std::string_view name) {
  return std::any_of(std::begin(PRODUCT_EXECUTABLE_NAMES), std::end(PRODUCT_EXECUTABLE_NAMES),
                     [&](std::string_view known) { return equals_ignore_ascii_case(name, known); });
}

// The snapshot's file name field holds at most 260 UTF-16 units and ends at the first NUL.
std::string snapshot_file_name(const std::string& name) {
  std::string text = name.substr(0, name.find('\0'));
  std::u16string units = utf8_to_utf16(text);
  // The cut can split a surrogate pair, so the way back to UTF-8 has to be the lenient one.
  if (units.size() > 260) units.resize(260);
  return utf16_to_utf8_lenient(units);
}

// "<64 hex digits, either case>/QEL.Torvel.Host.exe".
bool is_host_rest(std::string_view rest) {
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  // Lowered first, because the digit check accepts lower case only. The remainder must be the
  // executable's name alone, so one more folder level below the digest does not match.
  if (!is_lower_hex_64(ascii_lower(rest.substr(0, slash)))) return false;
  return equals_ignore_ascii_case(rest.substr(slash + 1), HOST_EXECUTABLE);
}

// "Current" or a version folder, then one of the product's executables.
bool is_installation_rest(std::string_view rest) {
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view first = rest.substr(0, slash);
  if (!equals_ignore_ascii_case(first, kCurrentName) && !is_version_name(first)) return false;
  std::string_view remainder = rest.substr(slash + 1);
  return std::any_of(std::begin(INSTALLATION_PROCESS_PATHS), std::end(INSTALLATION_PROCESS_PATHS),
                     [&](std::string_view known) { return equals_ignore_ascii_case(remainder, known); });
}

bool has_ended(platform::Process& process) { return process.try_wait().has_value(); }

// A candidate whose image cannot be read counts only when it keeps running: a process that ends
// within the grace time is simply gone.
std::optional<fs::path> image_of_candidate(platform::Process& process) {
  try {
    return process.image_path();
  } catch (Error& query) {
    // Stays false if the wait fails too, so the original query error is the one reported.
    bool ended = false;
    try {
      ended = process.wait_for(timings().image_query_grace).has_value();
    } catch (const Error&) {
    }
    if (ended) return std::nullopt;
    throw query.context("cannot verify running Torvel process");
  }
}

void terminate_process(ProductProcess& process) {
  std::optional<Error> kept;
  bool opened = false;
  platform::Process killer;
  try {
    // Opened before the check below, and the order matters: if the snapshot's process is still
    // running after this, it held the id at the moment of opening, so `killer` refers to it.
    // Checking first would leave a gap in which the process ends and its id is given to another.
    killer = platform::Process::open(process.pid);
    opened = true;
  } catch (const Error& e) {
    // Not thrown yet: the process may be ending by itself, which the wait below finds out.
    kept = e;
  }
  if (opened) {
    // Still running through the snapshot's handle, so the id has not passed to another process.
    try {
      if (has_ended(process.handle)) return;
    } catch (Error& e) {
      throw e.context("cannot verify Torvel process before shutdown");
    }
    try {
      killer.kill();
    } catch (const Error& e) {
      kept = e;
    }
  }
  try {
    await_terminated_exit(process.handle, std::move(kept));
  } catch (Error& e) {
    std::string id = std::to_string(process.pid);
    throw e.context(opened ? "cannot stop Torvel process " + id : "cannot open Torvel process " + id + " for shutdown");
  }
}

std::string read_capability_token(const fs::path& local) {
  // A small state file: a token file of any other size is no token.
  std::optional<std::string> bytes = installation::read_at_most(control_token_file(local), installation::RECEIPT_SIZE_LIMIT);
  std::string text = bytes ? utf8_lenient(*bytes) : std::string();
  // Trimming lets the file end in a line break; what remains must be the 64 hex digits exactly.
  std::string token(trim_white_space(text));
  if (!bytes || !is_lower_hex_64(token)) fail("invalid component capability");
  return token;
}

// Failures are dropped because both callers are already on their way to reporting the failure that
// led here.
void send_resume(ControlSession& session) {
  try {
    send_component_command(session, "resume");
  } catch (const Error&) {
  }
}

void stop_host(ProductProcess& process, const fs::path& local) {
  ShutdownTimings limits = timings();
  std::string token = read_capability_token(local);
  ControlSession session{ControlAgent(limits.control_call), control_base_url(), std::move(token),
                         control_endpoint_seam.get().port, process.pid};
  // Must come first: the commands repeat the `set` and build on the `generation` that this reply
  // reports.
  session.status = send_control_request(session, json::Value{{"command", "status"}});
  // The reads that follow rely on this check: it proves that `generation` is an unsigned number
  // and that `set` exists.
  check_host_status(session.status, session.host_pid);
  session.generation = session.status["generation"].get<std::uint64_t>();
  try {
    session.nonce = random_id_64();
  } catch (Error& e) {
    throw e.context("nonce unavailable");
  }
  // Sent in this order, each only after the previous one succeeded. A failure at any step, even
  // the first, sends `resume`, since a command whose reply was lost may still have been carried
  // out.
  for (const char* command : {"prepare-full", "overlays.stop", "stop"}) {
    try {
      send_component_command(session, command);
    } catch (const Error&) {
      send_resume(session);
      throw;
    }
  }
  bool ended = false;
  try {
    ended = process.handle.wait_for(limits.host_exit_wait).has_value();
  } catch (const Error&) {
  }
  // An accepted `stop` is no proof of exit. A host still running after the wait, or one whose wait
  // failed, is told to resume and the shutdown fails; it is not killed.
  if (!ended) {
    send_resume(session);
    fail("component busy");
  }
}

}  // namespace

fs::path host_component_folder(const fs::path& local) { return local / "Updates" / "components" / "host"; }

fs::path control_token_file(const fs::path& local) { return local / "Data" / "desktop-control-token.txt"; }

std::string control_base_url() { return "http://127.0.0.1:" + std::to_string(control_endpoint_seam.get().port); }

// Returns what follows `base` in `path`, joined with `/`, the separator the callers split at. With
// base `C:\Apps\Root`, the path `c:\apps\ROOT\0.7.4\a.exe` gives `0.7.4/a.exe`, and the base
// itself gives an empty string. No value means that the path lies elsewhere or that the rest is
// not valid UTF-8.
std::optional<std::string> strip_prefix_ignore_case(const fs::path& path, const fs::path& base) {
  auto it = path.begin();
  for (const fs::path& component : base) {
    std::string want = component.string();
    if (want.empty()) continue;  // a trailing separator
    if (it == path.end()) return std::nullopt;
    std::string have = it->string();
    // The ASCII comparison settles the usual case; the platform's ordinal one also matches letters
    // beyond ASCII that differ only in case.
    if (!equals_ignore_ascii_case(have, want) && !platform::ordinal_equals_ignore_case(have, want)) return std::nullopt;
    ++it;
  }
  std::string rest;
  for (; it != path.end(); ++it) {
    std::string part = it->string();
    if (part.empty()) continue;
    if (!rest.empty()) rest += '/';
    rest += part;
  }
  if (!is_valid_utf8(rest)) return std::nullopt;
  return rest;
}

std::vector<ProductProcess> snapshot_product_processes(const fs::path& root, const fs::path& local) {
  std::vector<platform::ProcessEntry> entries;
  try {
    entries = platform::process_snapshot();
  } catch (Error& e) {
    throw e.context("process snapshot unavailable");
  }
  // This process itself is running, so an empty list can't be a true answer and must not pass for
  // "nothing running".
  if (entries.empty()) fail("empty snapshot");
  const fs::path host_folder = host_component_folder(local);
  std::vector<ProductProcess> found;
  for (const platform::ProcessEntry& entry : entries) {
    // Filtering by name comes before opening, because a process that can't be opened is an error
    // below, and unrelated programs must not cause one.
    if (!is_product_executable_name(snapshot_file_name(entry.name))) continue;
    platform::Process handle;
    try {
      handle = platform::Process::open(entry.pid);
    } catch (Error& e) {
      if (e.has(ErrorKind::NotFound)) continue;  // ended since the snapshot
      throw e.context("cannot inspect Torvel process");
    }
    std::optional<fs::path> image = image_of_candidate(handle);
    if (!image) continue;
    bool host = false;
    // Each branch has its own `rest`: first relative to the host folder, then to the root. A
    // program with a product's name outside both places belongs to something else and is skipped.
    if (auto rest = strip_prefix_ignore_case(*image, host_folder); rest && is_host_rest(*rest)) {
      host = true;
    } else if (auto rest = strip_prefix_ignore_case(*image, root); !rest || !is_installation_rest(*rest)) {
      continue;
    }
    // The handle travels with the entry, so later waits concern this very process and not
    // whichever one has its number by then.
    found.push_back(ProductProcess{std::move(handle), entry.pid, entry.parent_pid, host});
  }
  return found;
}

// Gives the index of a process whose parent is not in the list. For the pid and parent pairs (20,
// 10), (10, 4), the first is passed over because 10 is listed, and the result is 1. If every
// parent is listed, as in (10, 20), (20, 10), no order exists and it fails; an empty list ends the
// same way.
std::size_t next_parent_first(std::span<const std::pair<std::uint32_t, std::uint32_t>> processes) {
  for (std::size_t i = 0; i < processes.size(); ++i) {
    std::uint32_t parent = processes[i].second;
    bool parent_listed = std::any_of(processes.begin(), processes.end(), [&](const auto& p) { return p.first == parent; });
    if (!parent_listed) return i;
  }
  fail("invalid process tree");
}

void shut_down_product(const fs::path& root, const fs::path& local) {
  std::vector<ProductProcess> remaining = snapshot_product_processes(root, local);
  while (!remaining.empty()) {
    // Rebuilt every round: once a parent has left `remaining`, its children qualify.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> tree;
    for (const ProductProcess& p : remaining) tree.emplace_back(p.pid, p.parent_pid);
    std::size_t next = next_parent_first(tree);
    ProductProcess process = std::move(remaining[next]);
    remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(next));
    bool ended = false;
    try {
      ended = has_ended(process.handle);
    } catch (const Error&) {
    }
    // Often a child that ended along with its parent. A failed query counts as still running and
    // leaves the verdict to the stop step.
    if (ended) continue;
    if (process.host)
      stop_host(process, local);
    else
      terminate_process(process);
  }
  // Catches anything started while the first list was being worked through.
  if (!snapshot_product_processes(root, local).empty()) fail("app restarted");
}

void wait_for_product_exit(const fs::path& root, const fs::path& local) {
  std::vector<ProductProcess> processes = snapshot_product_processes(root, local);
  if (processes.empty()) return;
  // One deadline for all processes together: with 30 s allowed and 20 s spent on the first, the
  // others share the remaining 10 s.
  const Clock::time_point deadline = Clock::now() + timings().exit_deadline;
  for (ProductProcess& process : processes) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Past the deadline the wait becomes zero, not negative, so a process that has already ended
    // still passes.
    if (!process.handle.wait_for(std::max(left, 0ms))) fail("Torvel is still running");
  }
  // The waits covered only the processes listed at the start; this finds those started since.
  require_product_stopped(root, local);
}

void require_product_stopped(const fs::path& root, const fs::path& local) {
  if (!snapshot_product_processes(root, local).empty()) fail("Torvel is still running");
}

void await_terminated_exit(platform::Process& process, std::optional<Error> kept) {
  std::optional<platform::ExitStatus> status;
  try {
    status = process.wait_for(timings().terminate_wait);
  } catch (Error& e) {
    throw e.context("cannot verify Torvel process exit");
  }
  // An exit outweighs `kept`: if opening or killing failed only because the process was already
  // ending, the goal is reached and the error is dropped.
  if (status) return;
  if (kept) throw std::move(*kept);
  fail("app busy");
}

json::Value control_reply_payload(std::string_view reply) {
  json::Value value = json::parse_strict(reply);
  if (!value.is_object()) fail("component refused shutdown");
  auto status = value.find("status");
  auto payload = value.find("payload");
  // Only an object with `status` equal to "success" and an object as `payload` passes; an empty
  // payload object is accepted here.
  if (status == value.end() || *status != "success" || payload == value.end() || !payload->is_object())
    fail("component refused shutdown");
  return std::move(*payload);
}

void check_host_status(const json::Value& status, std::uint32_t host_pid) {
  auto member = [&](const char* name) -> const json::Value* {
    auto it = status.find(name);
    return it == status.end() ? nullptr : &*it;
  };
  // The reported process id must be that of the process found in the snapshot, so an answer from
  // any other host is refused. Each pointer is tested before it is followed, which makes a missing
  // member a mismatch.
  const json::Value* pid = member("processId");
  const json::Value* phase = member("phase");
  const json::Value* set = member("set");
  bool same = pid && pid->is_number_unsigned() && pid->get<std::uint64_t>() == host_pid && phase &&
              *phase == "running" && set && set->is_string() && is_lower_hex_64(set->get<std::string>());
  if (!same) fail("unexpected component");
  const json::Value* generation = member("generation");
  if (!generation || !generation->is_number_unsigned()) fail("generation");
  if (generation->get<std::uint64_t>() > MAX_STATUS_GENERATION) fail("invalid generation");
}

json::Value send_control_request(ControlSession& session, const json::Value& body) {
  std::vector<std::string> headers{"Origin: " + session.base_url, "x-qel-manager-capability: " + session.token,
                                   "Content-Type: application/json"};
  // Whatever holds the port while the host is down must not receive the token.
  auto check_listener = [&] {
    bool ours = false;
    try {
      // A failed query is treated like a foreign listener: both end as "unexpected component".
      ours = platform::loopback_listener_belongs_to(session.port, session.host_pid);
    } catch (Error& e) {
      throw e.context("unexpected component");
    }
    if (!ours) fail("unexpected component");
  };
  std::string reply = session.agent.post(session.base_url + std::string(CONTROL_REQUEST_PATH), headers,
                                         json::write_compact(body), CONTROL_REPLY_LIMIT, check_listener);
  return control_reply_payload(reply);
}

json::Value send_component_command(ControlSession& session, std::string_view command) {
  // The session's generation is not advanced, so one shutdown sends the same numbers throughout:
  // with 7 reported, `prepare-full`, `overlays.stop`, `stop` and any `resume` all carry 8 and the
  // same nonce.
  json::Value body{{"command", std::string(command)},
                   {"generation", session.generation + 1},
                   {"nonce", session.nonce},
                   {"set", session.status.at("set")}};
  return send_control_request(session, body);
}

}  // namespace torvel::engine
