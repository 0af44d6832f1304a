/*
 * Passes scripted answers to the fake PowerShell and reads back the calls it recorded, by default
 * through files beside the installed program. A test installs the fake, writes a scenario, runs
 * its code and then reads the calls. Installing comes first because it creates the folder the
 * default scenario goes into. The default paths are worked out anew from the platform root, so all
 * steps must run under the same root.
 */
#include "tests/support/fake_powershell.h"

#include <fstream>
#include <sstream>

#include "common/error.h"
#include "platform/system.h"

namespace torvel::testkit {

using Json = nlohmann::json;

// An optional is written whenever it is set, whatever its value: call = 0 still gives a "call"
// key. Empty output texts and false flags are left out, and from_json restores them as defaults.
Json PowerShellAnswer::to_json() const {
  Json j = Json::object();
  if (match) j["match"] = *match;
  if (call) j["call"] = *call;
  if (expect_script) j["expect_script"] = *expect_script;
  j["exit_code"] = exit_code;
  if (!stdout_text.empty()) j["stdout"] = stdout_text;
  if (line) j["line"] = *line;
  if (json) j["json"] = *json;
  if (!stderr_text.empty()) j["stderr"] = stderr_text;
  if (create_folder) j["create_folder"] = *create_folder;
  if (hang) j["hang"] = true;
  if (action) j["action"] = *action;
  if (program) j["program"] = *program;
  if (link_targets) j["link_targets"] = true;
  return j;
}

// A missing key leaves an optional unset, so {"call": 2} gives call 2, exit code 0 and no match. A
// value of the wrong type makes the JSON library throw.
PowerShellAnswer PowerShellAnswer::from_json(const Json& j) {
  PowerShellAnswer a;
  if (j.contains("match")) a.match = j["match"].get<std::string>();
  if (j.contains("call")) a.call = j["call"].get<int>();
  if (j.contains("expect_script")) a.expect_script = j["expect_script"].get<std::string>();
  a.exit_code = j.value("exit_code", 0);
  a.stdout_text = j.value("stdout", std::string());
  if (j.contains("line")) a.line = j["line"].get<std::string>();
  if (j.contains("json")) a.json = j["json"];
  a.stderr_text = j.value("stderr", std::string());
  if (j.contains("create_folder")) a.create_folder = j["create_folder"].get<std::string>();
  a.hang = j.value("hang", false);
  if (j.contains("action")) a.action = j["action"].get<std::string>();
  if (j.contains("program")) a.program = j["program"].get<std::string>();
  a.link_targets = j.value("link_targets", false);
  return a;
}

fs::path fake_powershell_dir() { return platform::powershell_exe().parent_path(); }

void install_fake_powershell(const fs::path& program) {
  fs::path target = platform::powershell_exe();
  fs::create_directories(target.parent_path());
  fs::copy_file(program, target, fs::copy_options::overwrite_existing);
  // The mode is set outright to 0750, whatever the copied file had; the owner's write bit lets a
  // later install overwrite it.
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, fs::perm_options::replace);
}

void write_powershell_scenario(const std::vector<PowerShellAnswer>& answers, const fs::path& file) {
  // Starting from an array keeps an empty list as [] instead of null.
  Json list = Json::array();
  for (const auto& a : answers) list.push_back(a.to_json());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << Json{{"answers", list}}.dump(1) << '\n';
  if (!out) fail("cannot write powershell scenario " + file.string());
}

void write_powershell_scenario(const std::vector<PowerShellAnswer>& answers) {
  write_powershell_scenario(answers, fake_powershell_dir() / "scenario.json");
}

// A file that does not exist yields no calls, since the first getline fails.
std::vector<PowerShellCall> read_powershell_calls(const fs::path& record_file) {
  std::vector<PowerShellCall> calls;
  std::ifstream in(record_file, std::ios::binary);
  for (std::string text; std::getline(in, text);) {
    if (text.empty()) continue;
    Json j = Json::parse(text);
    PowerShellCall c;
    c.call = j.value("call", 0);
    c.args = j.value("args", std::vector<std::string>());
    c.script = j.value("script", std::string());
    c.cwd = j.value("cwd", std::string());
    c.env = j.value("env", std::map<std::string, std::string>());
    c.errors = j.value("errors", std::vector<std::string>());
    // A null here counts as unset, like a missing key; get<bool> on null would throw.
    if (j.contains("script_matched") && !j["script_matched"].is_null()) c.script_matched = j["script_matched"].get<bool>();
    if (j.contains("exit_code") && !j["exit_code"].is_null()) c.exit_code = j["exit_code"].get<int>();
    calls.push_back(std::move(c));
  }
  return calls;
}

std::vector<PowerShellCall> read_powershell_calls() { return read_powershell_calls(fake_powershell_dir() / "record.jsonl"); }

}  // namespace torvel::testkit
