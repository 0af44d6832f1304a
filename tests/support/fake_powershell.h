#pragma once
// The fake Windows PowerShell (tests/support/programs/fake_powershell.cpp), installed as
// <system folder>/WindowsPowerShell/v1.0/powershell.exe of a test's platform root.
//
// It insists on exactly the arguments "-NoProfile" "-NonInteractive" "-Command" <script> and on
// an environment without PSModulePath (any letter case); a breach is recorded, reported on
// standard error and answered with exit code 98 (arguments) or 99 (PSModulePath). A scenario
// that is no JSON object, or whose chosen answer has a field of the wrong type, is refused the same
// way with exit code 96 ("damaged scenario file: ...").
//
// Scenario: the JSON file named by TORVEL_FAKE_POWERSHELL_SCENARIO, else "scenario.json" beside
// the program. Missing: every call answers exit code 0 with no output.
//   {"answers": [ {"match": "New-NetFirewallRule",  // optional: a text the script must contain
//                  "call": 0,                       // optional: only the n-th call (from 0)
//                  "expect_script": "...",          // optional: the exact script; else exit 97
//                  "exit_code": 0,
//                  "stdout": "raw text", "line": "one line", "json": {...},  // all optional
//                  "stderr": "raw text",
//                  "create_folder": "TORVEL_NEW_ROOT",  // optional: makes the folder that
//                                                   // variable names (with its parents)
//                  "hang": false,                   // true: never answers (until killed)
//                  "action": "...",                 // optional: acts instead of the output above
//                  "program": "...",                // launch-worker only
//                  "link_targets": false} ]}        // true: answers as the link-reading script
// With "link_targets" the fake stands for the shell's link reader too: a link file here holds its
// target path as text, and the answer is a compact JSON array of the content of each file named
// by the JSON array in TORVEL_LINKS ("" for one it cannot read), followed by CR LF.
// Actions (the script is not run; the fake does what it would do):
//   "launch-worker"   the elevation launcher: starts $TORVEL_SETUP --worker --root $TORVEL_ROOT
//                     --local-data $TORVEL_LOCAL --activation-gate $TORVEL_GATE --approval-parent
//                     $TORVEL_PARENT marked elevated (platform::ELEVATED_PROCESS_VARIABLE), prints
//                     "line" (default "approved") with CR LF, exits with the worker's code;
//                     "program" starts another program in place of $TORVEL_SETUP (for a caller that
//                     is a test, not the setup program)
//   "close-simhub"    kills every process whose image is TORVEL_HUB's SimHubWPF.exe (or one of the
//                     two product programs kept there) and waits for it, then exits with "exit_code"
//   "restart-simhub"  starts TORVEL_HUB's SimHubWPF.exe (working folder TORVEL_HUB, detached)
//                     unless a process named SimHubWPF.exe runs
//   "save-link"       the shortcut script's Start-menu link: writes $TORVEL_PROGRAMS\QEL Torvel.exe
//                     as text into the file $TORVEL_MENU_LINK (the form "link_targets" reads)
//   "swap-setup"      the signature check raced by another program of the user: renames another
//                     file over the name of the file $TORVEL_SETUP reaches (its link target when it
//                     is a held-handle path), then hashes what $TORVEL_SETUP reads and writes
//                     {"given", "name", "read_sha256"} as swap.json beside the fake; "exit_code"
// The SimHub actions see only processes of the same platform root (the same simulated machine).
// The first answer whose match and call fit is used; none fits: exit code 0, no output. "line"
// is written followed by CR LF, "json" compactly followed by CR LF, after "stdout". Exit codes are
// those of this machine: 0 to 255.
//
// Record: the file named by TORVEL_FAKE_POWERSHELL_RECORD, else "record.jsonl" beside the
// program; one compact JSON object a line, written before the answer (so a hanging call is there):
//   {"call": 0, "args": [...], "script": "...", "cwd": "...",
//    "env": {every TORVEL_*, QEL_*, LOCALAPPDATA and PSModulePath variable present},
//    "errors": ["..."], "script_matched": true|false|null, "exit_code": 0|null (hang)}
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace torvel::testkit {

namespace fs = std::filesystem;

struct PowerShellAnswer {
  std::optional<std::string> match;
  std::optional<int> call;
  std::optional<std::string> expect_script;
  int exit_code = 0;
  std::string stdout_text;
  std::optional<std::string> line;
  std::optional<nlohmann::json> json;
  std::string stderr_text;
  std::optional<std::string> create_folder;  // an environment variable naming a folder to make
  bool hang = false;
  std::optional<std::string> action;
  std::optional<std::string> program;
  bool link_targets = false;

  nlohmann::json to_json() const;
  static PowerShellAnswer from_json(const nlohmann::json& j);
};

struct PowerShellCall {
  int call = 0;
  std::vector<std::string> args;
  std::string script;
  std::string cwd;
  std::map<std::string, std::string> env;
  std::vector<std::string> errors;
  std::optional<bool> script_matched;
  std::optional<int> exit_code;
};

// The folder of the installed fake (beside powershell.exe in the current platform root).
fs::path fake_powershell_dir();
// Copies the fake (`program`: the built tests/support/programs/fake_powershell) to
// platform::powershell_exe() of the current platform root.
void install_fake_powershell(const fs::path& program);
// The same with the test kit's build of it (tests only: defined in platform_fixture.cpp).
void install_fake_powershell();
// Writes the scenario beside the installed fake (replacing any earlier one).
void write_powershell_scenario(const std::vector<PowerShellAnswer>& answers);
void write_powershell_scenario(const std::vector<PowerShellAnswer>& answers, const fs::path& file);
// The calls recorded so far, oldest first (none when nothing ran).
std::vector<PowerShellCall> read_powershell_calls();
std::vector<PowerShellCall> read_powershell_calls(const fs::path& record_file);

}  // namespace torvel::testkit
