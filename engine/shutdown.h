#pragma once
// Stopping the running product of one installation before its files change. The product's
// processes are found by name and location (an installation root's `Current` or version folders,
// the host component folder in the local data folder), handled parents first, the host component
// asked to stop through its local control endpoint and every other process terminated; a final
// snapshot proves that none is left.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/seam.h"
#include "engine/control_agent.h"
#include "platform/process.h"

namespace torvel::engine {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr std::string_view PRODUCT_EXECUTABLE_NAMES[] = {"QEL Torvel.exe", "QEL.Torvel.Host.exe",
                                                                "QEL.Torvel.OverlayHost.exe"};
// Below a version folder (or `Current`), '/'-separated here.
inline constexpr std::string_view INSTALLATION_PROCESS_PATHS[] = {
    "QEL Torvel.exe", "resources/QEL.Torvel.Host/QEL.Torvel.Host.exe",
    "resources/QEL.Torvel.OverlayHost/QEL.Torvel.OverlayHost.exe"};
inline constexpr std::string_view HOST_EXECUTABLE = "QEL.Torvel.Host.exe";
inline constexpr std::string_view CONTROL_REQUEST_PATH = "/qel-torvel/v1/components/request";
inline constexpr std::size_t CONTROL_REPLY_LIMIT = 65536;
inline constexpr std::uint64_t MAX_STATUS_GENERATION = 2147483646;

// `local` joined with "Updates\components\host".
fs::path host_component_folder(const fs::path& local);
// `local` joined with "Data\desktop-control-token.txt".
fs::path control_token_file(const fs::path& local);

struct ShutdownTimings {
  std::chrono::milliseconds image_query_grace = 250ms;  // a candidate whose image cannot be read
  std::chrono::milliseconds terminate_wait = 5000ms;    // await_terminated_exit
  std::chrono::milliseconds host_exit_wait = 10000ms;   // the host after "stop"
  std::chrono::milliseconds exit_deadline = 5000ms;     // wait_for_product_exit, for all at once
  std::chrono::milliseconds control_call = 45000ms;     // each control request, whole call
};
inline Seam<ShutdownTimings> shutdown_timings_seam;
using ScopedShutdownTimings = ScopedSeam<ShutdownTimings, shutdown_timings_seam>;

// The control endpoint listens on 127.0.0.1 at this port. Tests move it to a port of their own
// (in their process only), so that suites running side by side never meet on one port.
struct ControlEndpoint {
  std::uint16_t port = 38529;
};
inline Seam<ControlEndpoint> control_endpoint_seam;
using ScopedControlEndpoint = ScopedSeam<ControlEndpoint, control_endpoint_seam>;
// "http://127.0.0.1:38529".
std::string control_base_url();

struct ProductProcess {
  platform::Process handle;  // to wait on the process; closed with the record
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  bool host = false;  // the host component from the host component folder
};

// The rest of `path` below `base` ('/'-separated), or nullopt when a component of `base` does not
// match (ASCII case ignored, then the system's ordinal comparison ignoring case) or the path ends
// first.
std::optional<std::string> strip_prefix_ignore_case(const fs::path& path, const fs::path& base);

// The running product processes of the installation, in the system snapshot's order.
std::vector<ProductProcess> snapshot_product_processes(const fs::path& root, const fs::path& local);

// Of (pid, parent pid) pairs, the index of the first whose parent is none of the pids; "invalid
// process tree" when every one has its parent among them.
std::size_t next_parent_first(std::span<const std::pair<std::uint32_t, std::uint32_t>> processes);

// Stops every product process of the installation (the host through its control endpoint, every
// other one terminated), parents first; then a fresh snapshot must find none ("app restarted").
void shut_down_product(const fs::path& root, const fs::path& local);
// Gives processes that are already ending one shared deadline to end.
void wait_for_product_exit(const fs::path& root, const fs::path& local);
// "Torvel is still running" unless no product process of the installation runs.
void require_product_stopped(const fs::path& root, const fs::path& local);

// Waits for a terminated process; a kept error of the termination is its result when the process
// does not end in time ("app busy" without one).
void await_terminated_exit(platform::Process& process, std::optional<Error> kept);

// One conversation with one host process.
struct ControlSession {
  ControlAgent agent;
  std::string base_url;
  std::string token;
  std::uint16_t port = 0;      // of the base URL
  std::uint32_t host_pid = 0;  // the process the listening endpoint must belong to
  json::Value status = json::Value::object();
  std::uint64_t generation = 0;
  std::string nonce;
};
// A reply body's `payload` object: "component refused shutdown" unless the body is an object whose
// `status` is "success" and whose `payload` is an object; the parser's errors as they come.
json::Value control_reply_payload(std::string_view reply);
// A status payload of the host `host_pid`: "unexpected component" unless its processId is that
// pid, its phase "running" and its set 64 lower-case hex digits; "generation" unless its
// generation is an unsigned integer, "invalid generation" above MAX_STATUS_GENERATION.
void check_host_status(const json::Value& status, std::uint32_t host_pid);
// One request; control_reply_payload of the reply.
json::Value send_control_request(ControlSession& session, const json::Value& body);
// A command with the conversation's generation + 1, nonce and set.
json::Value send_component_command(ControlSession& session, std::string_view command);

}  // namespace torvel::engine
