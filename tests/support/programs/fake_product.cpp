// Stand-in for the product. One program copied under every product file name: its role comes from
// its own file name (ASCII case ignored) and its flags, its behaviour from the scenario file named
// by QEL_FAKE_SCENARIO (a JSON object with one key per role; absent means "behave well"). Every
// start and every message it gets is appended as one JSON line to the scenario's "log" file, so
// tests can see what it was given.
//
// Roles (scenario key in brackets):
//   QEL.Torvel.Host.exe --torvel-installer-v1   the host engine's installer mode ["installer"]
//   QEL.Torvel.Host.exe                         the host component: capability token file and
//                                               local control endpoint ["host"]
//   QEL Torvel.exe                              the desktop program, resident ["desktop"]
//   QEL Torvel.exe --qel-install-health         startup health check ["health"]
//   QEL Torvel.exe --qel-update-preflight ...   data backup before an update ["preflight"]
//   QEL Torvel.exe --qel-update-integrations .. integration setup ["integrations"]
//   QEL Torvel.exe --qel-migrate-only ...       legacy SimHub migration ["migrate"]
//   QEL.Torvel.OverlayHost.exe                  the overlay host, resident ["overlay"]
//   QEL.Torvel.Launcher.exe, QEL.Torvel.Uninstall.exe, QEL.Torvel.Connector.Install.exe
//                                               log their start and exit ["launcher", "uninstall",
//                                               "connector_install": "exit_code"]
// Each role's keys are listed at its function. A start logs its arguments, working folder, process
// and parent id, LOCALAPPDATA and which of the variables the setup program removes it still sees.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bootstrap/inflate.h"
#include "common/encoding.h"
#include "common/error.h"
#include "common/json.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using torvel::json::Value;
using Clock = std::chrono::steady_clock;

constexpr std::size_t BLOCK_SIZE = 0x200000;
// A fake that is told to hang still ends by itself in the end, so a broken test leaves nothing behind.
constexpr auto HANG_LIMIT = std::chrono::seconds(30);
constexpr const char* SETUP_VERSION = "0.7.4";

// The variables the setup program removes from a product command (and the host engine's).
constexpr const char* REMOVED_VARIABLES[] = {"QEL_DESKTOP_SMOKE",           "QEL_DESKTOP_TEST_ROOT",
                                             "QEL_DEV_WORKSPACE_ROOT",      "QEL_UPDATE_READINESS_PATH",
                                             "QEL_UPDATE_DIAGNOSTICS_PATH", "ELECTRON_RUN_AS_NODE",
                                             "NODE_OPTIONS",                "BUN_OPTIONS"};

Value g_scenario = Value::object();
std::string g_log;
fs::path g_self;

void log_event(const Value& event) {
  if (g_log.empty()) return;
  Value line = event;
  line["pid"] = ::getpid();
  // The machine's monotonic clock, shared by every process: benchmarks time steps between events.
  line["at_us"] = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
  std::ofstream out(g_log, std::ios::app | std::ios::binary);
  out << line.dump() << '\n';
}

[[noreturn]] void die(int code, const std::string& why) {
  std::cerr << "fake product: " << why << std::endl;
  log_event({{"event", "exit"}, {"code", code}, {"why", why}});
  std::exit(code);
}

void load_scenario() {
  const char* path = std::getenv("QEL_FAKE_SCENARIO");
  if (!path || !*path) return;
  std::ifstream in(path, std::ios::binary);
  if (!in) die(90, std::string("cannot read scenario ") + path);
  std::stringstream text;
  text << in.rdbuf();
  g_scenario = Value::parse(text.str());
  if (g_scenario.contains("log")) g_log = g_scenario["log"].get<std::string>();
}

// The scenario of one role (an empty object when none is given).
Value role_scenario(const char* role) { return g_scenario.value(role, Value::object()); }

template <class T>
T setting(const Value& scenario, const char* key, T fallback) {
  return scenario.contains(key) && !scenario[key].is_null() ? scenario[key].get<T>() : fallback;
}

// The values of the variables a product start is particular about (null when unset).
Value product_variables() {
  Value vars = Value::object();
  for (const char* name : {"LOCALAPPDATA", "QEL_DESKTOP_SMOKE", "QEL_DESKTOP_TEST_ROOT", "QEL_DEV_WORKSPACE_ROOT",
                           "QEL_UPDATE_READINESS_PATH", "QEL_UPDATE_DIAGNOSTICS_PATH", "ELECTRON_RUN_AS_NODE"}) {
    const char* value = std::getenv(name);
    vars[name] = value ? Value(value) : Value(nullptr);
  }
  return vars;
}

void log_start(int argc, char** argv) {
  Value args = Value::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  Value seen = Value::object();
  for (const char* name : REMOVED_VARIABLES) seen[name] = std::getenv(name) != nullptr;
  seen["QEL_FAKE_SCENARIO"] = std::getenv("QEL_FAKE_SCENARIO") != nullptr;
  const char* local_app_data = std::getenv("LOCALAPPDATA");
  log_event({{"event", "start"},
             {"program", g_self.string()},
             {"args", args},
             {"cwd", fs::current_path().string()},
             {"ppid", ::getppid()},
             {"localappdata", local_app_data ? Value(local_app_data) : Value()},
             {"env", seen},
             {"vars", product_variables()}});
}

void hang() { std::this_thread::sleep_for(HANG_LIMIT); }

void write_text(const fs::path& path, const std::string& bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.flush();
  if (!out) die(4, "cannot write " + path.string());
}

// The value after `name` in `args`, decoded from the Base64 path form when `path` is set.
std::optional<std::string> option(const std::vector<std::string>& args, const std::string& name, bool path) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != name) continue;
    if (!path) return args[i + 1];
    auto decoded = torvel::base64_decode(args[i + 1]);
    if (!decoded) die(2, "not a base64 path after " + name);
    return decoded;
  }
  return std::nullopt;
}

bool has_flag(const std::vector<std::string>& args, const std::string& flag) {
  for (const auto& a : args)
    if (a == flag) return true;
  return false;
}

// Starts a program (this fake under another name, usually) with the same environment.
pid_t start_program(const fs::path& program, const std::vector<std::string>& args, bool detached) {
  std::vector<std::string> text{program.string()};
  text.insert(text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (detached) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) die(4, "cannot start " + program.string() + ": " + std::strerror(rc));
  return pid;
}

// Scenario keys shared by the resident roles (desktop, overlay, host):
//   children         [{"path": p, "args": [...]}]: started at once, their ids logged ("children")
//   exit_with_parent true: ends when its parent ends
//   exit_after_ms    ends by itself with exit_code (default 0) after this long
//   read_at_start    a path: what it holds when the program starts is logged ("read", null when
//                    it cannot be read), as a product that looks at once sees it
std::vector<pid_t> start_children(const Value& scenario) {
  if (setting(scenario, "exit_with_parent", false)) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1) die(0, "parent already gone");
  }
  std::vector<pid_t> children;
  Value ids = Value::array();
  for (const Value& child : scenario.value("children", Value::array())) {
    std::vector<std::string> args;
    for (const Value& a : child.value("args", Value::array())) args.push_back(a.get<std::string>());
    children.push_back(start_program(child.at("path").get<std::string>(), args, false));
    ids.push_back(children.back());
  }
  if (!children.empty()) log_event({{"event", "children"}, {"ids", ids}});
  return children;
}

Clock::time_point resident_deadline(const Value& scenario) {
  if (scenario.contains("exit_after_ms")) return Clock::now() + std::chrono::milliseconds(scenario["exit_after_ms"].get<int>());
  return Clock::now() + HANG_LIMIT;
}

// Whether a child started here still runs (an ended one is reaped).
bool child_running(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

// --- host engine, installer mode -------------------------------------------------------------

// Scenario keys under "installer" (all optional):
//   handshake          the first line, written with "\n" after it (default "TORVEL_INSTALLER_V1")
//   non_utf8           true: the first line is bytes that are not UTF-8
//   no_read            true: never reads its input (stays after the handshake until killed)
//   silent             true: reads the request, then says nothing more
//   exit_after_request exit code: reads the request, then exits at once
//   skip_output        output number: that "<n>.bin" is not written (the count still says it was)
//   flood              byte count: in place of the first block request, that many bytes without a
//                      line end, then stays until killed
//   too_many_hashes    pack index: that pack's block request names its first block once more
//                      than the pack has blocks
//   requests           per pack: "all" (every block its files use, the default), "none", or a list
//   raw_request        {"pack": j, "line": text}: that pack's block request line as given
//   ready              the line after each reply in place of "ready"
//   final              the last line in place of "complete:N"
//   linger_ms          stays this long after its input closed
//   exit_code          the exit code at the end (default 0)
struct InstallerScenario {
  Value v;
  template <class T>
  T get(const char* key, T fallback) const {
    return v.contains(key) ? v[key].get<T>() : fallback;
  }
};

void send_line(const std::string& line) {
  std::cout << line << '\n';
  std::cout.flush();
}

std::string receive_line(const char* what) {
  std::string line;
  if (!std::getline(std::cin, line)) die(3, std::string("input closed before ") + what);
  return line;
}

// The request must be the one the setup program promises: protocol 1, a mode, the packs with the
// host plan first, and `installed` of the host naming this very file in the working folder.
void check_request(const Value& request) {
  auto bad = [](const std::string& why) { die(2, "bad request: " + why); };
  if (!request.is_object()) bad("not an object");
  for (const char* key : {"host", "mode", "packs", "protocol"})
    if (!request.contains(key)) bad(std::string("no ") + key);
  if (request.size() != 4) bad("unexpected keys");
  if (request["protocol"] != 1) bad("protocol");
  if (request["mode"] != "stage" && request["mode"] != "prepare") bad("mode");
  const Value& packs = request["packs"];
  if (!packs.is_array() || packs.empty()) bad("packs");
  for (const Value& pack : packs) {
    for (const char* key : {"engine", "files", "format", "ranges", "runtime", "sha256", "size"})
      if (!pack.contains(key)) bad(std::string("pack without ") + key);
    if (pack.size() != 7) bad("unexpected pack keys");
  }
  const Value& host = request["host"];
  const Value& first = packs[0]["files"].at(0);
  for (const char* key : {"blocks", "hash", "path", "size"})
    if (host[key] != first[key]) bad(std::string("host ") + key);
  if (!host["installed"].is_string()) bad("host installed");
  fs::path installed = host["installed"].get<std::string>();
  std::error_code ec;
  if (installed.filename() != "QEL.Torvel.Host.exe" || !installed.is_absolute() ||
      !fs::equivalent(installed, fs::current_path() / "QEL.Torvel.Host.exe", ec))
    bad("host installed " + installed.string());
  if (packs[0]["engine"] != "bun-v1") bad("engine");
}

Value block_request(const Value& pack, const Value& wanted) {
  Value list = Value::array();
  if (wanted == "none") return list;
  if (wanted.is_array()) return wanted;
  std::set<std::string> seen;
  for (const Value& file : pack["files"])
    for (const Value& block : file["blocks"])
      if (seen.insert(block.get<std::string>()).second) list.push_back(block);
  return list;
}

std::string read_file_range(const fs::path& path, std::uint64_t offset, std::uint64_t length) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die(4, "cannot open " + path.string());
  in.seekg(static_cast<std::streamoff>(offset));
  std::string bytes(length, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(length));
  if (static_cast<std::uint64_t>(in.gcount()) != length) die(4, "short read of " + path.string());
  return bytes;
}

// Writes "<index>.bin" for every file of the pack from the blocks the reply points at.
void write_outputs(const Value& pack, const Value& reply, std::size_t& index, std::optional<std::size_t> skip_output) {
  std::map<std::string, const Value*> parts;
  for (const Value& part : pack["ranges"]) parts[part["hash"].get<std::string>()] = &part;
  fs::path directory = reply["directory"].get<std::string>();
  std::optional<fs::path> offline;
  if (reply["offline"].is_string()) offline = reply["offline"].get<std::string>();
  for (const Value& file : pack["files"]) {
    if (skip_output && *skip_output == index) {
      ++index;
      continue;
    }
    std::ofstream out(std::to_string(index++) + ".bin", std::ios::binary | std::ios::trunc);
    for (const Value& block : file["blocks"]) {
      auto found = parts.find(block.get<std::string>());
      if (found == parts.end()) die(4, "block of no part");
      const Value& part = *found->second;
      std::uint64_t length = part["length"].get<std::uint64_t>();
      std::string compressed = offline ? read_file_range(*offline, part["offset"].get<std::uint64_t>(), length)
                                       : read_file_range(directory / part["compressed"].get<std::string>(), 0, length);
      std::string plain;
      try {
        plain = torvel::bootstrap::inflate_raw(compressed, BLOCK_SIZE + 1);
      } catch (const torvel::Error& e) {
        die(4, e.render());
      }
      out.write(plain.data(), static_cast<std::streamsize>(plain.size()));
    }
    if (!out.good()) die(4, "cannot write output");
  }
}

void flood_output(std::size_t bytes) {
  std::string piece(64 * 1024, 'x');
  for (std::size_t left = bytes; left > 0;) {
    std::size_t n = std::min(left, piece.size());
    std::cout.write(piece.data(), static_cast<std::streamsize>(n));
    if (!std::cout.flush()) die(5, "flood cut off");
    left -= n;
  }
  hang();
  die(5, "flood");
}

int run_installer() {
  InstallerScenario s{g_scenario.value("installer", Value::object())};
  if (s.get("non_utf8", false))
    send_line("\xff\xfe TORVEL");
  else
    send_line(s.get<std::string>("handshake", "TORVEL_INSTALLER_V1"));
  if (s.get("no_read", false)) {
    hang();
    die(5, "never read");
  }

  std::string line = receive_line("the request");
  Value request = Value::parse(line);
  log_event({{"event", "request"}, {"line", line}});
  check_request(request);
  if (s.v.contains("exit_after_request")) die(s.v["exit_after_request"].get<int>(), "exit after request");
  if (s.get("silent", false)) {
    hang();
    die(5, "silent");
  }

  if (s.v.contains("flood")) flood_output(s.v["flood"].get<std::size_t>());

  bool stage = request["mode"] == "stage";
  const Value& packs = request["packs"];
  Value requests = s.v.value("requests", Value::array());
  std::size_t index = 0;
  for (std::size_t j = 0; j < packs.size(); ++j) {
    Value wanted = block_request(packs[j], j < requests.size() ? requests[j] : Value("all"));
    if (s.v.contains("too_many_hashes") && s.v["too_many_hashes"] == j) {
      wanted = Value::array();
      for (std::size_t k = 0; k <= packs[j]["ranges"].size(); ++k) wanted.push_back(packs[j]["ranges"][0]["hash"]);
    }
    if (s.v.contains("raw_request") && s.v["raw_request"]["pack"] == j)
      send_line(s.v["raw_request"]["line"].get<std::string>());
    else
      send_line(wanted.dump());
    std::string reply_line = receive_line("a reply");
    Value reply = Value::parse(reply_line);
    log_event({{"event", "reply"}, {"pack", j}, {"line", reply_line}, {"asked", wanted.size()}});
    if (stage)
      write_outputs(packs[j], reply, index,
                    s.v.contains("skip_output") ? std::optional<std::size_t>(s.v["skip_output"].get<std::size_t>()) : std::nullopt);
    send_line(s.get<std::string>("ready", "ready"));
  }
  send_line(s.get<std::string>("final", "complete:" + std::to_string(index)));

  std::string rest;
  while (std::getline(std::cin, rest)) {
  }
  log_event({{"event", "input closed"}});
  if (int linger = s.get("linger_ms", 0)) std::this_thread::sleep_for(std::chrono::milliseconds(linger));
  int code = s.get("exit_code", 0);
  log_event({{"event", "exit"}, {"code", code}});
  return code;
}

// --- resident programs: the desktop program and the overlay host --------------------------

// Stays until killed (or its exit_after_ms passes); see start_children for the keys.
int run_resident(const char* role) {
  Value s = role_scenario(role);
  if (s.contains("read_at_start")) {
    const std::string path = s["read_at_start"].get<std::string>();
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    log_event({{"event", "read"}, {"path", path}, {"bytes", in ? Value(bytes.str()) : Value(nullptr)}});
  }
  start_children(s);
  std::this_thread::sleep_until(resident_deadline(s));
  int code = setting(s, "exit_code", 0);
  log_event({{"event", "exit"}, {"code", code}});
  return code;
}

// Programs that only start: log and exit with the scenario's "exit_code" (default 0).
int run_simple(const char* role) {
  int code = setting(role_scenario(role), "exit_code", 0);
  log_event({{"event", "exit"}, {"code", code}});
  return code;
}

// --- host component: capability token and local control endpoint ------------------------

// Scenario keys under "host" (all optional; the resident keys too):
//   port              the endpoint's port on 127.0.0.1 (default 38529; 0: one the system picks);
//                     logged as {"event": "listening", "port": N}
//   token             the token file's exact bytes (default 64 random lower-case hex digits)
//   process_id        the status reply's processId in place of the real one (any JSON value)
//   phase             the status reply's phase in place of "running" (any JSON value)
//   set               the status reply's set (default 64 random lower-case hex digits)
//   generation        the status reply's generation (default 7; any JSON value)
//   refuse            a command name: its reply is {"status": "refused"}
//   http_status       {"command": name, "status": 4xx}: that command answers this status
//   oversize          a command name: its reply body is longer than 65,536 bytes
//   ignore_stop       true: keeps running after a successful "stop"
//   restart_after_stop true: after "stop" a new copy of it starts before it ends (the copy does
//                     not restart again)
//   exit_delay_ms     stays this long after "stop" before it ends
// Every request is logged ("request": method, path, headers in order, raw body, whether its
// parent and its children still run); a request that breaks the contract is answered 403 or
// {"status": "error"} with the reason logged.
struct HostState {
  Value s;
  std::uint16_t port = 0;
  std::string token;  // trimmed
  std::string set;
  Value generation;
  std::optional<std::string> nonce;  // of the first command
  pid_t original_parent = 0;
  std::vector<pid_t> children;
  bool stopped = false;
};

struct HttpRequest {
  std::string method, path, body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (torvel::equals_ignore_ascii_case(n, name)) return v;
    return std::nullopt;
  }
};

// Reads one request from a blocking socket; nullopt when the peer closed first.
std::optional<HttpRequest> read_request(int fd, std::string& buffer) {
  auto fill = [&]() {
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > 65536 || !fill()) return std::nullopt;
  }
  HttpRequest request;
  std::istringstream head(buffer.substr(0, end));
  std::string line;
  std::getline(head, line);
  std::istringstream first(line);
  first >> request.method >> request.path;
  std::size_t length = 0;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    request.headers.emplace_back(line.substr(0, colon), value);
    if (torvel::equals_ignore_ascii_case(line.substr(0, colon), "content-length")) length = std::stoul(value);
  }
  buffer.erase(0, end + 4);
  while (buffer.size() < length)
    if (!fill()) return std::nullopt;
  request.body = buffer.substr(0, length);
  buffer.erase(0, length);
  return request;
}

void send_reply(int fd, int status, const std::string& body) {
  std::string reply = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Refused") +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body;
  for (std::size_t sent = 0; sent < reply.size();) {
    ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

Value status_payload(const HostState& host) {
  const Value& s = host.s;
  return Value{{"processId", s.contains("process_id") ? s["process_id"] : Value(::getpid())},
               {"phase", s.contains("phase") ? s["phase"] : Value("running")},
               {"set", host.set},
               {"generation", host.generation}};
}

// Why a command body breaks the conversation's rules, or "" when it keeps them.
std::string command_violation(HostState& host, const Value& body) {
  for (const char* key : {"command", "generation", "nonce", "set"})
    if (!body.contains(key)) return std::string("no ") + key;
  if (body.size() != 4) return "unexpected members";
  if (!host.generation.is_number_integer() || host.generation.get<std::int64_t>() < 0 ||
      body["generation"] != host.generation.get<std::uint64_t>() + 1)
    return "generation";
  if (!body["nonce"].is_string() || !torvel::is_lower_hex_64(body["nonce"].get<std::string>())) return "nonce form";
  if (host.nonce && *host.nonce != body["nonce"]) return "nonce changed";
  host.nonce = body["nonce"].get<std::string>();
  if (body["set"] != host.set) return "set";
  return "";
}

// One request: the status and body of the reply.
std::pair<int, std::string> answer(HostState& host, const HttpRequest& request) {
  const std::string origin = "http://127.0.0.1:" + std::to_string(host.port);
  std::string reason;
  if (request.method != "POST" || request.path != "/qel-torvel/v1/components/request") reason = "method or path";
  else if (request.header("Origin") != origin) reason = "origin";
  else if (request.header("x-qel-manager-capability") != host.token) reason = "capability";
  else if (request.header("Content-Type") != "application/json") reason = "content type";
  if (!reason.empty()) {
    log_event({{"event", "refused"}, {"reason", reason}});
    return {403, R"({"status":"error"})"};
  }
  Value body = Value::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("command") || !body["command"].is_string()) {
    log_event({{"event", "refused"}, {"reason", "body"}});
    return {400, R"({"status":"error"})"};
  }
  std::string command = body["command"].get<std::string>();
  const Value& s = host.s;
  if (s.contains("http_status") && s["http_status"].value("command", "") == command)
    return {s["http_status"]["status"].get<int>(), R"({"status":"error"})"};
  Value reply{{"status", "success"}, {"payload", Value::object()}};
  if (command == "status") {
    reply["payload"] = status_payload(host);
  } else {
    std::string violation = command_violation(host, body);
    if (violation.empty() && command != "prepare-full" && command != "overlays.stop" && command != "stop" &&
        command != "resume")
      violation = "unknown command";
    if (!violation.empty()) {
      log_event({{"event", "refused"}, {"reason", violation}});
      return {200, R"({"status":"error"})"};
    }
    if (setting<std::string>(s, "refuse", "") == command) return {200, R"({"status":"refused"})"};
    if (command == "stop") host.stopped = true;
    if (command == "resume") host.stopped = false;
  }
  if (setting<std::string>(s, "oversize", "") == command) reply["padding"] = std::string(70000, 'x');
  return {200, reply.dump()};
}

int open_listener(std::uint16_t wanted, std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die(4, "socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(wanted);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0)
    die(4, "cannot listen on 127.0.0.1:" + std::to_string(wanted) + ": " + std::strerror(errno));
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  port = ntohs(address.sin_port);
  return fd;
}

bool wait_readable(int fd, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100))) > 0;
}

// `local` of the installation whose host component this is: the program lies in
// <local>/Updates/components/host/<hash>/.
fs::path host_local_folder() { return g_self.parent_path().parent_path().parent_path().parent_path().parent_path(); }

int run_host() {
  HostState host;
  host.s = role_scenario("host");
  host.original_parent = ::getppid();
  host.children = start_children(host.s);
  const Value& s = host.s;
  std::string token_bytes = s.contains("token") ? s["token"].get<std::string>() : torvel::random_id_64();
  host.token = std::string(torvel::trim_white_space(token_bytes));
  host.set = setting<std::string>(s, "set", torvel::random_id_64());
  host.generation = s.contains("generation") ? s["generation"] : Value(7);
  write_text(host_local_folder() / "Data" / "desktop-control-token.txt", token_bytes);
  int listener = open_listener(static_cast<std::uint16_t>(setting(s, "port", 38529)), host.port);
  log_event({{"event", "listening"}, {"port", host.port}});

  const Clock::time_point deadline = resident_deadline(s);
  while (Clock::now() < deadline) {
    if (!wait_readable(listener, deadline)) continue;
    int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    std::string buffer;
    while (Clock::now() < deadline) {
      if (buffer.empty() && !wait_readable(connection, deadline)) continue;
      std::optional<HttpRequest> request = read_request(connection, buffer);
      if (!request) break;
      Value headers = Value::array();
      for (const auto& [name, value] : request->headers) headers.push_back({name, value});
      Value children = Value::array();
      for (pid_t child : host.children) children.push_back(child_running(child));
      log_event({{"event", "request"},
                 {"method", request->method},
                 {"path", request->path},
                 {"headers", headers},
                 {"body", request->body},
                 {"parent_alive", ::getppid() == host.original_parent},
                 {"children_alive", children}});
      auto [status, body] = answer(host, *request);
      send_reply(connection, status, body);
      if (host.stopped && !setting(s, "ignore_stop", false)) {
        ::close(connection);
        ::close(listener);
        if (setting(s, "restart_after_stop", false) && !std::getenv("QEL_FAKE_RESTARTED")) {
          ::setenv("QEL_FAKE_RESTARTED", "1", 1);
          start_program(g_self, {}, true);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(setting(s, "exit_delay_ms", 0)));
        log_event({{"event", "exit"}, {"code", 0}, {"why", "stopped"}});
        return 0;
      }
    }
    ::close(connection);
  }
  log_event({{"event", "exit"}, {"code", 0}, {"why", "hang limit"}});
  return 0;
}

// --- hooks of the desktop program ----------------------------------------------------------

// --qel-install-health. Scenario keys under "health":
//   readiness  the text written to QEL_UPDATE_READINESS_PATH (default "0.7.4"; null: none)
//   delay_ms   waits this long before writing it
//   linger_ms  stays this long after writing it
//   hang       true: never ends by itself (until the hang limit)
//   exit_code  default 0
//   more_readiness  see append_more_readiness
//   readiness_size  the readiness file then made this many bytes long (zeros, sparse)
//   data       {"folder": path, "files": {relative path: text}}: written first, as a new version
//              changes the user's data on its first start (before its check passes or fails)
// Writes one line of diagnostics to QEL_UPDATE_DIAGNOSTICS_PATH when that is set.
// "more_readiness": [{"text": t, "delay_ms": n}, ...]: pieces appended to the readiness file one
// after the other, each after its pause, so the file is written in parts.
void append_more_readiness(const Value& scenario, const char* path) {
  for (const Value& piece : scenario.value("more_readiness", Value::array())) {
    std::this_thread::sleep_for(std::chrono::milliseconds(piece.value("delay_ms", 0)));
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << piece.value("text", "");
    out.flush();
    log_event({{"event", "readiness"}, {"path", path}, {"text", piece.value("text", "")}});
  }
}

int run_install_health() {
  Value s = role_scenario("health");
  if (s.contains("data")) {
    const fs::path folder = s["data"]["folder"].get<std::string>();
    for (const auto& [relative, text] : s["data"]["files"].items()) write_text(folder / relative, text.get<std::string>());
    log_event({{"event", "data changed"}, {"folder", folder.string()}});
  }
  if (const char* diagnostics = std::getenv("QEL_UPDATE_DIAGNOSTICS_PATH"))
    write_text(diagnostics, "fake product: install health check\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(setting(s, "delay_ms", 0)));
  std::optional<std::string> readiness = SETUP_VERSION;
  if (s.contains("readiness")) readiness = s["readiness"].is_null() ? std::nullopt : std::optional(s["readiness"].get<std::string>());
  if (readiness) {
    const char* path = std::getenv("QEL_UPDATE_READINESS_PATH");
    if (!path) die(2, "no QEL_UPDATE_READINESS_PATH");
    write_text(path, *readiness);
    if (s.contains("readiness_size")) fs::resize_file(path, s["readiness_size"].get<std::uintmax_t>());
    log_event({{"event", "readiness"}, {"path", path}, {"text", *readiness}});
    append_more_readiness(s, path);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(setting(s, "linger_ms", 0)));
  if (setting(s, "hang", false)) hang();
  int code = setting(s, "exit_code", 0);
  log_event({{"event", "exit"}, {"code", code}});
  return code;
}

// The user-data files a backup may hold.
bool backup_allowed(const std::string& relative) {
  static const std::set<std::string> fixed{"dashboard-suite.json",      "dashboard-suite.yaml", "Profiles/profiles.json",
                                           "settings.yaml",             "community-installations.json",
                                           "Sync/snapshot.json",        "Sync/snapshot-v2.json",
                                           "Sync/snapshot-v2.json.backup"};
  if (fixed.contains(relative)) return true;
  // "Profiles/<letters, digits, hyphens>.json" or ".yaml"
  std::string_view name(relative);
  if (!name.starts_with("Profiles/")) return false;
  name.remove_prefix(9);
  auto dot = name.find('.');
  if (dot == 0 || dot == std::string_view::npos || (name.substr(dot) != ".json" && name.substr(dot) != ".yaml")) return false;
  return std::all_of(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(dot),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; });
}

// --qel-update-preflight --local-data B --target-version V --backup-receipt R. Copies the allowed
// files of <B>/QEL Torvel/Data into a new folder of Updates/data-backups with its manifest.json
// and writes that folder's path into the receipt. Scenario keys under "preflight":
//   target_version  the manifest's targetVersion in place of V
//   extra_files     entries added to the manifest without a copy
//   receipt         the receipt's exact text in place of the folder's path
//   receipt_size    the receipt then made this many bytes long (zeros, sparse)
//   no_receipt      true: writes no receipt
//   receipt_as_folder  see receipt_as_folder
//   hang            true: never ends by itself
//   exit_code       default 0 (the backup is made all the same)
// "receipt_as_folder": true puts a folder with a file in it where the receipt goes, so the
// receipt can be neither read nor removed.
bool receipt_as_folder(const Value& scenario, const fs::path& receipt) {
  if (!setting(scenario, "receipt_as_folder", false)) return false;
  fs::create_directories(receipt);
  write_text(receipt / "inside", "x");
  return true;
}

int run_update_preflight(const std::vector<std::string>& args) {
  Value s = role_scenario("preflight");
  auto base = option(args, "--local-data", true);
  auto version = option(args, "--target-version", false);
  auto receipt = option(args, "--backup-receipt", true);
  if (!base || !version || !receipt) die(2, "preflight without --local-data, --target-version or --backup-receipt");
  if (setting(s, "hang", false)) hang();
  fs::path local = fs::path(*base) / "QEL Torvel";
  fs::path backup = local / "Updates" / "data-backups" / ("backup-" + torvel::random_id_32());
  fs::create_directories(backup / "Data");
  Value files = Value::array();
  fs::path data = local / "Data";
  std::error_code ec;
  std::vector<std::string> found;
  for (fs::recursive_directory_iterator it(data, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) found.push_back(it->path().lexically_relative(data).generic_string());
  std::sort(found.begin(), found.end());
  for (const std::string& relative : found) {
    if (!backup_allowed(relative)) continue;
    fs::create_directories((backup / "Data" / relative).parent_path());
    fs::copy_file(data / relative, backup / "Data" / relative);
    files.push_back(relative);
  }
  for (const Value& extra : s.value("extra_files", Value::array())) files.push_back(extra);
  write_text(backup / "manifest.json",
             Value{{"targetVersion", setting(s, "target_version", *version)}, {"files", files}}.dump());
  if (!receipt_as_folder(s, *receipt) && !setting(s, "no_receipt", false)) {
    write_text(*receipt, setting(s, "receipt", backup.string()));
    if (s.contains("receipt_size")) fs::resize_file(*receipt, s["receipt_size"].get<std::uintmax_t>());
  }
  log_event({{"event", "backup"}, {"folder", backup.string()}, {"files", files}});
  int code = setting(s, "exit_code", 0);
  log_event({{"event", "exit"}, {"code", code}});
  return code;
}

// --qel-update-integrations [--interactive-integration-setup] --local-data B. Scenario keys under
// "integrations":
//   stderr        text written to standard error
//   stderr_bytes  that many bytes ("e") written to standard error
//   stdout        text written to standard output
//   hang          true: never ends by itself
//   remove_program true: removes its own program file before it ends (a product file taken away
//                 after the hook ran, as a virus scanner would), so the next start of it fails
//   exit_code     default 0
int run_update_integrations(const std::vector<std::string>& args) {
  Value s = role_scenario("integrations");
  std::cout << setting<std::string>(s, "stdout", "");
  std::cout.flush();
  std::cerr << setting<std::string>(s, "stderr", "") << std::string(setting<std::size_t>(s, "stderr_bytes", 0), 'e');
  std::cerr.flush();
  if (setting(s, "hang", false)) hang();
  if (setting(s, "remove_program", false)) fs::remove(g_self);
  int code = setting(s, "exit_code", 0);
  log_event({{"event", "exit"}, {"code", code}, {"interactive", has_flag(args, "--interactive-integration-setup")}});
  return code;
}

// --qel-migrate-only --qel-migrate-root R [--qel-skip-legacy-copy | --qel-retry-legacy-copy].
// Writes <LOCALAPPDATA>/QEL Torvel/Data/connector-binding.txt and the migration record
// LegacyMigration/manifest.json ({"status": "complete", "simHubRoot": R, "dataRoot": <Data>}).
// Both flags at once end with exit code 2. Scenario keys under "migrate":
//   binding     the binding file's exact text (default 64 random lower-case hex digits)
//   no_binding  true: writes no binding
//   no_record   true: writes no migration record
//   exit_code   default 0
int run_migrate_only(const std::vector<std::string>& args) {
  Value s = role_scenario("migrate");
  auto root = option(args, "--qel-migrate-root", true);
  if (!root) die(2, "migration without --qel-migrate-root");
  bool skip = has_flag(args, "--qel-skip-legacy-copy"), retry = has_flag(args, "--qel-retry-legacy-copy");
  if (skip && retry) die(2, "both legacy copy flags");
  const char* base = std::getenv("LOCALAPPDATA");
  if (!base) die(2, "migration without LOCALAPPDATA");
  fs::path local = fs::path(base) / "QEL Torvel";
  if (!setting(s, "no_binding", false))
    write_text(local / "Data" / "connector-binding.txt", setting(s, "binding", torvel::random_id_64()));
  if (!setting(s, "no_record", false))
    write_text(local / "LegacyMigration" / "manifest.json",
               Value{{"status", "complete"}, {"simHubRoot", *root}, {"dataRoot", (local / "Data").string()}}.dump());
  log_event({{"event", "migration"}, {"root", *root}, {"legacy_copy", !skip}, {"retry", retry}});
  int code = setting(s, "exit_code", 0);
  log_event({{"event", "exit"}, {"code", code}});
  return code;
}

int run_role(const std::string& name, const std::vector<std::string>& args) {
  auto is = [&](const char* known) { return torvel::equals_ignore_ascii_case(name, known); };
  if (is("QEL.Torvel.Host.exe")) {
    if (args == std::vector<std::string>{"--torvel-installer-v1"}) return run_installer();
    if (args.empty()) return run_host();
  } else if (is("QEL Torvel.exe")) {
    if (args.empty()) return run_resident("desktop");
    if (args[0] == "--qel-install-health" && args.size() == 1) return run_install_health();
    if (args[0] == "--qel-update-preflight") return run_update_preflight(args);
    if (args[0] == "--qel-update-integrations") return run_update_integrations(args);
    if (args[0] == "--qel-migrate-only") return run_migrate_only(args);
  } else if (is("QEL.Torvel.OverlayHost.exe")) {
    return run_resident("overlay");
  } else if (is("QEL.Torvel.Launcher.exe")) {
    return run_simple("launcher");
  } else if (is("QEL.Torvel.Uninstall.exe")) {
    return run_simple("uninstall");
  } else if (is("QEL.Torvel.Connector.Install.exe")) {
    return run_simple("connector_install");
  }
  die(64, "no role for " + name);
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  try {
    std::error_code ec;
    g_self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) g_self = fs::absolute(argv[0]);
    load_scenario();
    log_start(argc, argv);
    return run_role(fs::path(argv[0]).filename().string(), std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    die(70, e.what());
  }
}
