#include "tests/support/xvfb.h"

#include <filesystem>

namespace torvel::testkit {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> find_xvfb() {
  for (const char* folder : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    fs::path candidate = fs::path(folder) / "Xvfb";
    if (fs::exists(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::unique_ptr<Xvfb> Xvfb::start(std::string& why, const std::string& screen) {
  auto program = find_xvfb();
  if (!program) {
    why = "no X server for this test: Xvfb is not installed";
    return nullptr;
  }
  platform::SpawnOptions options;
  options.program = *program;
  // -displayfd picks a free display and writes its number to standard output once it listens.
  options.args = {"-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
  options.stdin_mode = platform::Stdio::Null;
  options.stdout_mode = platform::Stdio::Pipe;
  options.stderr_mode = platform::Stdio::Null;
  std::unique_ptr<Xvfb> server(new Xvfb);
  server->server_ = platform::Process::spawn(options);
  std::string number;
  char c = 0;
  while (server->server_.stdout_pipe().read(&c, 1) == 1 && c != '\n') number += c;
  if (number.empty()) {
    server->server_.kill();
    server->server_.wait();
    server->server_ = platform::Process();
    why = "no X server for this test: Xvfb did not start";
    return nullptr;
  }
  server->display_ = ":" + number;
  return server;
}

Xvfb::~Xvfb() {
  if (server_.pid() == 0) return;
  server_.kill();
  server_.wait();
}

std::map<std::string, std::optional<std::string>> Xvfb::display_env() const {
  return {{"DISPLAY", display_},
          {"WAYLAND_DISPLAY", std::nullopt},
          {"GDK_BACKEND", "x11"},
          {"LIBGL_ALWAYS_SOFTWARE", "1"},
          {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
          {"NO_AT_BRIDGE", "1"},
          {"GDK_SCALE", std::nullopt},
          {"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=0"}};
}

}  // namespace torvel::testkit
