// Stands in for Windows PowerShell in tests; the formats are described in
// tests/support/fake_powershell.h.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/encoding.h"
#include "common/error.h"
#include "common/hash.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"
#include "tests/support/process_root.h"

namespace fs = std::filesystem;
namespace p = torvel::platform;
using Json = nlohmann::json;

namespace {

fs::path file_from(const char* variable, const char* beside_name) {
  if (auto v = p::get_env(variable); v && !v->empty()) return fs::path(*v);
  return p::current_executable().parent_path() / beside_name;
}

bool recorded_variable(const std::string& name) {
  std::string lower = torvel::ascii_lower(name);
  return lower.rfind("torvel_", 0) == 0 || lower.rfind("qel_", 0) == 0 || lower == "localappdata" ||
         lower == "psmodulepath";
}

std::string replace_invalid(const std::string& text) { return torvel::utf8_lenient(text); }

std::string env_or_empty(const char* name) { return p::get_env(name).value_or(""); }

// The programs the SimHub close script looks after, relative to TORVEL_HUB.
const char* const kSimHubPrograms[] = {"SimHubWPF.exe", "QEL.Torvel.OverlayHost/QEL.Torvel.OverlayHost.exe",
                                       "QEL.Torvel.Host/QEL.Torvel.Host.exe"};

// Only processes of this simulated machine (the same platform root) count: tests run side by side,
// each with SimHub processes of its own.
std::vector<p::ProcessEntry> processes_with_image(const std::function<bool(const fs::path&)>& wanted) {
  const std::string root = env_or_empty("TORVEL_PLATFORM_ROOT");
  std::vector<p::ProcessEntry> out;
  for (const auto& entry : p::process_snapshot())
    if (!entry.image.empty() && wanted(entry.image) && torvel::testkit::carries_platform_root(entry.pid, root))
      out.push_back(entry);
  return out;
}

// "launch-worker": Start-Process -Verb RunAs of the setup program in worker mode, elevated, then
// the approval line ("line" or "approved"), then the worker's exit code.
int launch_worker(const Json& answer) {
  p::SpawnOptions worker;
  // "program" stands in for TORVEL_SETUP when the caller is no setup program (a test).
  worker.program = answer.value("program", env_or_empty("TORVEL_SETUP"));
  worker.args = {"--worker", "--root", env_or_empty("TORVEL_ROOT"), "--local-data", env_or_empty("TORVEL_LOCAL"),
                 "--activation-gate", env_or_empty("TORVEL_GATE"), "--approval-parent", env_or_empty("TORVEL_PARENT")};
  worker.env_changes[p::ELEVATED_PROCESS_VARIABLE] = "1";
  p::Process process = p::Process::spawn(worker);
  std::cout << answer.value("line", std::string("approved")) << "\r\n";
  std::cout.flush();
  auto status = process.wait();
  return status.signal ? 1 : static_cast<int>(status.code);
}

// "close-simhub": ends every process whose image is one of the folder's SimHub programs, then
// exits with the answer's code (a worker that dies once SimHub is closed).
int close_simhub(const Json& answer) {
  fs::path hub = env_or_empty("TORVEL_HUB");
  auto ours = [&](const fs::path& image) {
    for (const char* program : kSimHubPrograms)
      if (image == hub / program) return true;
    return false;
  };
  for (const auto& entry : processes_with_image(ours)) {
    try {
      p::Process running = p::Process::open(entry.pid);
      running.kill();
      if (!running.wait_for(std::chrono::seconds(10))) return 1;
    } catch (const torvel::Error&) {
      // ended meanwhile
    }
  }
  return answer.value("exit_code", 0);
}

// "restart-simhub": starts the folder's SimHubWPF.exe unless a process of that name runs.
int restart_simhub() {
  fs::path hub = env_or_empty("TORVEL_HUB");
  if (!processes_with_image([](const fs::path& image) { return image.filename() == "SimHubWPF.exe"; }).empty()) return 0;
  p::SpawnOptions simhub;
  simhub.program = hub / "SimHubWPF.exe";
  simhub.working_dir = hub;
  simhub.detached = true;
  p::Process::spawn(simhub);
  return 0;
}

// What the link-reading script answers: the target of each link named in TORVEL_LINKS, where a
// link file here holds its target as text.
std::string link_targets() {
  Json targets = Json::array();
  Json paths = Json::parse(p::get_env("TORVEL_LINKS").value_or("[]"));
  for (const auto& path : paths) {
    std::ifstream in(fs::path(path.get<std::string>()), std::ios::binary);
    std::stringstream text;
    if (in) text << in.rdbuf();
    targets.push_back(text.str());
  }
  return targets.dump();
}

// The shortcut script's first job: the Start-menu link, here a file holding its target path as text
// (the form the link reader above reads back).
int save_link() {
  const std::string link = env_or_empty("TORVEL_MENU_LINK");
  if (link.empty()) throw std::runtime_error("no TORVEL_MENU_LINK");
  const fs::path target = fs::path(env_or_empty("TORVEL_PROGRAMS")) / "QEL Torvel.exe";
  std::ofstream out(link, std::ios::binary | std::ios::trunc);
  out << target.string();
  out.close();
  if (!out) throw std::runtime_error("cannot write " + link);
  return 0;
}

// "swap-setup": the signature check as a same-user program that races it would see it. The file
// TORVEL_SETUP names gets another file renamed over its name first (a held-handle path here is a
// link to that name), then what TORVEL_SETUP reads is hashed; both are written to swap.json beside
// this program, and the answer's exit code follows.
int swap_setup(const Json& answer) {
  const fs::path given = env_or_empty("TORVEL_SETUP");
  if (given.empty()) throw std::runtime_error("no TORVEL_SETUP");
  fs::path name = given;
  std::error_code ec;
  if (fs::is_symlink(given, ec)) name = fs::read_symlink(given);
  const fs::path swap = name.string() + ".swap";
  std::ofstream(swap, std::ios::binary) << "swapped in over the checked name";
  fs::rename(swap, name);
  Json seen = {{"given", given.string()}, {"name", name.string()}, {"read_sha256", torvel::sha256_file_hex_plain(given)}};
  std::ofstream(p::current_executable().parent_path() / "swap.json", std::ios::binary) << seen.dump();
  return answer.value("exit_code", 0);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Json record;
  record["args"] = Json::array();
  for (const auto& a : args) record["args"].push_back(replace_invalid(a));
  std::string script = args.size() == 4 ? args[3] : "";
  record["script"] = replace_invalid(script);
  record["cwd"] = fs::current_path().string();
  record["env"] = Json::object();
  for (const auto& entry : p::environment_entries()) {
    auto eq = entry.find('=');
    std::string name = entry.substr(0, eq);
    if (recorded_variable(name)) record["env"][replace_invalid(name)] = replace_invalid(entry.substr(eq + 1));
  }

  Json errors = Json::array();
  int refusal = 0;
  if (!(args.size() == 4 && args[0] == "-NoProfile" && args[1] == "-NonInteractive" && args[2] == "-Command")) {
    errors.push_back("arguments are not exactly -NoProfile -NonInteractive -Command <script>");
    refusal = 98;
  }
  if (p::get_env("PSModulePath")) {
    errors.push_back("PSModulePath is set");
    if (!refusal) refusal = 99;
  }

  Json answer = Json::object();
  fs::path scenario_file = file_from("TORVEL_FAKE_POWERSHELL_SCENARIO", "scenario.json");
  fs::path record_file = file_from("TORVEL_FAKE_POWERSHELL_RECORD", "record.jsonl");

  // Calls are numbered by the records already written; the lock keeps concurrent calls apart.
  p::File lock = p::File::open(fs::path(record_file.string() + ".lock"), p::OpenMode::CreateOrOpen);
  lock.lock_range(0, 1, true);
  int call = 0;
  {
    std::ifstream in(record_file, std::ios::binary);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) ++call;
  }
  record["call"] = call;

  // What the chosen answer says, read once: a field of the wrong type is a damaged scenario, told
  // like the other refusals instead of ending this program with an uncaught exception.
  std::optional<std::string> expect_script, line, json_text;
  std::string stdout_text, stderr_text;
  std::optional<std::string> create_folder;
  int answer_code = 0;
  bool answer_hangs = false;
  bool answer_links = false;
  if (std::ifstream in{scenario_file, std::ios::binary}) {
    std::stringstream text;
    text << in.rdbuf();
    Json scenario = Json::parse(text.str(), nullptr, false);
    try {
      if (scenario.is_discarded() || !scenario.is_object()) throw std::runtime_error("not a JSON object");
      if (scenario.contains("answers")) {
        for (const auto& a : scenario.at("answers")) {
          if (!a.is_object()) throw std::runtime_error("an answer is not an object");
          if (a.contains("match") && script.find(a.at("match").get<std::string>()) == std::string::npos) continue;
          if (a.contains("call") && a.at("call").get<int>() != call) continue;
          answer = a;
          break;
        }
      }
      if (answer.contains("expect_script")) expect_script = answer.at("expect_script").get<std::string>();
      if (answer.contains("line")) line = answer.at("line").get<std::string>();
      if (answer.contains("json")) json_text = answer.at("json").dump();
      stdout_text = answer.value("stdout", std::string());
      stderr_text = answer.value("stderr", std::string());
      answer_code = answer.value("exit_code", 0);
      answer_hangs = answer.value("hang", false);
      if (answer.contains("create_folder")) create_folder = answer.at("create_folder").get<std::string>();
      answer_links = answer.value("link_targets", false);
    } catch (const std::exception& e) {
      errors.push_back(std::string("damaged scenario file: ") + e.what());
      if (!refusal) refusal = 96;
      expect_script.reset();
    }
  }

  record["script_matched"] = nullptr;
  if (expect_script) {
    bool matched = *expect_script == script;
    record["script_matched"] = matched;
    if (!matched) {
      errors.push_back("script differs from the expected text");
      if (!refusal) refusal = 97;
    }
  }
  record["errors"] = errors;
  bool hang = !refusal && answer_hangs;
  int exit_code = refusal ? refusal : answer_code;
  record["exit_code"] = hang ? Json(nullptr) : Json(exit_code);
  {
    std::ofstream out(record_file, std::ios::binary | std::ios::app);
    out << record.dump() << '\n';
  }
  lock.unlock_range(0, 1);
  lock.close();

  if (refusal) {
    for (const auto& e : errors) std::cerr << "fake powershell: " << e.get<std::string>() << '\n';
    return refusal;
  }
  if (std::string action = answer.value("action", std::string()); !action.empty()) {
    try {
      if (action == "launch-worker") return launch_worker(answer);
      if (action == "close-simhub") return close_simhub(answer);
      if (action == "restart-simhub") return restart_simhub();
      if (action == "save-link") return save_link();
      if (action == "swap-setup") return swap_setup(answer);
    } catch (const std::exception& e) {
      std::cerr << "fake powershell: " << action << ": " << e.what() << '\n';
      return 95;
    }
    std::cerr << "fake powershell: unknown action " << action << '\n';
    return 95;
  }
  if (hang) {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
  }
  if (create_folder) {
    const char* folder = std::getenv(create_folder->c_str());
    std::error_code ec;
    if (folder) std::filesystem::create_directories(folder, ec);
  }
  std::cout << stdout_text;
  if (line) std::cout << *line << "\r\n";
  if (json_text) std::cout << *json_text << "\r\n";
  if (answer_links) std::cout << link_targets() << "\r\n";
  std::cout.flush();
  std::cerr << stderr_text;
  return exit_code;
}
