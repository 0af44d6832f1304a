// Stand-in for the product. One program copied under every product file name: its role comes from
// its own file name and its flags, its behaviour from the scenario file named by QEL_FAKE_SCENARIO
// (a JSON object; absent means "behave well"). Every start and every message it gets is appended
// as one JSON line to the scenario's "log" file, so tests can see what it was given.
//
// Roles so far:
//   QEL.Torvel.Host.exe --torvel-installer-v1   the host engine's installer mode (scenario key
//                                               "installer", see InstallerScenario)
//   QEL Torvel.exe --qel-update-integrations    the integration hook (scenario key "integrations",
//                                               see run_update_integrations)
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
#include "common/error.h"
#include "common/json.h"

namespace {

namespace fs = std::filesystem;
using torvel::json::Value;

constexpr std::size_t BLOCK_SIZE = 0x200000;
// A fake that is told to hang still ends by itself in the end, so a broken test leaves nothing behind.
constexpr auto HANG_LIMIT = std::chrono::seconds(30);

Value g_scenario = Value::object();
std::string g_log;

void log_event(const Value& event) {
  if (g_log.empty()) return;
  std::ofstream out(g_log, std::ios::app | std::ios::binary);
  out << event.dump() << '\n';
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
  for (const char* name : {"BUN_OPTIONS", "NODE_OPTIONS", "QEL_FAKE_SCENARIO"}) seen[name] = std::getenv(name) != nullptr;
  log_event({{"event", "start"},
             {"program", fs::path(argv[0]).string()},
             {"args", args},
             {"cwd", fs::current_path().string()},
             {"env", seen},
             {"vars", product_variables()}});
}

void hang() { std::this_thread::sleep_for(HANG_LIMIT); }

// --- host engine, installer mode -------------------------------------------------------------

// Scenario keys under "installer" (all optional):
//   handshake          the first line, written with "\n" after it (default "TORVEL_INSTALLER_V1")
//   non_utf8           true: the first line is bytes that are not UTF-8
//   no_read            true: never reads its input (stays after the handshake until killed)
//   silent             true: reads the request, then says nothing more
//   exit_after_request exit code: reads the request, then exits at once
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
void write_outputs(const Value& pack, const Value& reply, std::size_t& index) {
  std::map<std::string, const Value*> parts;
  for (const Value& part : pack["ranges"]) parts[part["hash"].get<std::string>()] = &part;
  fs::path directory = reply["directory"].get<std::string>();
  std::optional<fs::path> offline;
  if (reply["offline"].is_string()) offline = reply["offline"].get<std::string>();
  for (const Value& file : pack["files"]) {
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
    if (stage) write_outputs(packs[j], reply, index);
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

// --- the integration hook -----------------------------------------------------------------

// Scenario keys under "integrations" (all optional): exit_code (default 0); stderr_bytes, that
// many bytes written to standard error before the exit.
int run_update_integrations() {
  Value s = g_scenario.value("integrations", Value::object());
  if (std::size_t n = s.value("stderr_bytes", std::size_t{0})) {
    std::string chunk(4096, 'e');
    for (std::size_t done = 0; done < n; done += chunk.size()) std::cerr.write(chunk.data(), std::min(chunk.size(), n - done));
    std::cerr.flush();
  }
  int code = s.value("exit_code", 0);
  log_event({{"event", "exit"}, {"code", code}});
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  try {
    load_scenario();
    log_start(argc, argv);
    std::string name = fs::path(argv[0]).filename().string();
    std::vector<std::string> args(argv + 1, argv + argc);
    if (name == "QEL.Torvel.Host.exe" && args == std::vector<std::string>{"--torvel-installer-v1"}) return run_installer();
    if (name == "QEL Torvel.exe" && !args.empty() && args[0] == "--qel-update-integrations") return run_update_integrations();
    die(64, "no role for " + name);
  } catch (const std::exception& e) {
    die(70, e.what());
  }
}
