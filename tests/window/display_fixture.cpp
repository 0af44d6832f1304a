/*
 * Runs test programs on a private X display and turns what they print into JSON events the tests
 * can query. SetUp must have produced a server first, since the methods that start programs read
 * the display's environment from it. A test either runs a probe to its end and searches the parsed
 * lines, or starts a program, closes its window from outside and then collects its exit status.
 */
#include "tests/window/display_fixture.h"

#include <sstream>

namespace torvel::window_test {

json ProbeRun::event(const std::string& name) const {
  for (const json& line : lines)
    if (line.value("event", "") == name) return line;
  // The failure is non-fatal and an empty object comes back, so a caller indexing it gets null
  // values and failed expectations.
  ADD_FAILURE() << "no \"" << name << "\" line; standard error:\n" << err;
  return json::object();
}

std::vector<json> ProbeRun::events(const std::string& name) const {
  std::vector<json> found;
  for (const json& line : lines)
    if (line.value("event", "") == name) found.push_back(line);
  return found;
}

void DisplayTest::SetUp() {
  std::string why;
  xvfb = testkit::Xvfb::start(why);
  if (!xvfb) GTEST_SKIP() << why;
}

platform::SpawnOptions DisplayTest::probe(const std::vector<std::string>& args) const {
  platform::SpawnOptions options;
  options.program = testkit::test_program("window_probe");
  options.args = args;
  return options;
}

platform::Process DisplayTest::start_on_display(platform::SpawnOptions command, bool read_output) const {
  for (const auto& [name, value] : xvfb->display_env()) command.env_changes[name] = value;
  command.env_changes["XDG_RUNTIME_DIR"] = platform.folder("runtime").string();
  command.stdin_mode = platform::Stdio::Null;
  command.stdout_mode = read_output ? platform::Stdio::Pipe : platform::Stdio::Null;
  command.stderr_mode = platform::Stdio::Null;
  return platform::Process::spawn(command);
}

platform::CompletedProcess DisplayTest::close_window(const std::string& title) const {
  platform::SpawnOptions close;
  close.program = testkit::test_program("x11_close");
  close.args = {title, "30000"};
  close.env_changes = {{"DISPLAY", xvfb->display()}};
  return platform::run_captured(close, std::chrono::seconds(60));
}

std::optional<platform::ExitStatus> DisplayTest::finish(platform::Process& process, std::string* out) {
  if (out) {
    char buffer[4096];
    // Read to the end before waiting: a child blocked on a full pipe would never exit.
    for (std::size_t n; (n = process.stdout_pipe().read(buffer, sizeof buffer)) > 0;) out->append(buffer, n);
  }
  auto status = process.wait_for(std::chrono::seconds(60));
  if (!status) {
    process.kill();
    // The killed process is still reaped here, while the empty status tells the caller about the
    // timeout.
    process.wait();
  }
  return status;
}

ProbeRun DisplayTest::run_on_display(const platform::SpawnOptions& command,
                                     const std::map<std::string, std::optional<std::string>>& extra) const {
  platform::SpawnOptions options = command;
  for (const auto& [name, value] : xvfb->display_env()) options.env_changes[name] = value;
  for (const auto& [name, value] : extra) options.env_changes[name] = value;
  // Set after the extras, so they can override the display's variables but not the runtime folder.
  options.env_changes["XDG_RUNTIME_DIR"] = platform.folder("runtime").string();
  auto done = platform::run_captured(options, std::chrono::seconds(60));
  ProbeRun run{done.status, {}, done.err};
  std::istringstream out(done.out);
  for (std::string line; std::getline(out, line);) {
    // Libraries may print text of their own, so lines that do not begin an object are skipped.
    if (line.empty() || line[0] != '{') continue;
    run.lines.push_back(json::parse(line));
  }
  return run;
}

}  // namespace torvel::window_test
