#include "tests/support/platform_fixture.h"

#include <cstdlib>

#include "common/encoding.h"
#include "common/error.h"
#include "platform/process.h"
#include "platform/root.h"
#include "tests/support/fake_powershell.h"

#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

namespace torvel::testkit {

fs::path test_program(const std::string& name) {
#ifdef TORVEL_TEST_BIN_DIR
  return fs::path(TORVEL_TEST_BIN_DIR) / name;
#else
  if (const char* dir = std::getenv("TORVEL_TEST_BIN_DIR")) return fs::path(dir) / name;
  fail("TORVEL_TEST_BIN_DIR is not set");
#endif
}

std::string read_bytes(platform::PipeEnd& pipe, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    std::size_t more = pipe.read(out.data() + got, n - got);
    if (more == 0) break;
    got += more;
  }
  out.resize(got);
  return out;
}

std::string read_line(platform::PipeEnd& pipe) {
  std::string line;
  char c;
  while (pipe.read(&c, 1) == 1 && c != '\n') line += c;
  return line;
}

std::string read_to_end(platform::PipeEnd& pipe) {
  std::string text;
  char buffer[4096];
  while (std::size_t n = pipe.read(buffer, sizeof buffer)) text.append(buffer, n);
  return text;
}

bool wait_until_gone(std::uint32_t pid, std::chrono::milliseconds limit) {
  const fs::path stat = "/proc/" + std::to_string(pid) + "/stat";
  for (auto deadline = std::chrono::steady_clock::now() + limit;;) {
    std::ifstream in(stat);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto close = text.rfind(')');
    if (text.empty() || (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z')) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

static fs::path temp_parent() {
  if (const char* t = std::getenv("TMPDIR"); t && *t) return fs::path(t);
  return fs::temp_directory_path();
}

PlatformRoot::PlatformRoot() {
  for (int attempt = 0;; ++attempt) {
    fs::path candidate = temp_parent() / ("torvel-test-" + random_alnum(10));
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) {
      base_ = fs::canonical(candidate);
      break;
    }
    if (attempt > 20) fail("cannot create a test folder: " + ec.message());
  }
  root_ = base_ / "platform";
  fs::create_directory(root_);
  platform::set_platform_root(root_);
  // Unscripted message boxes would otherwise be real dialogs on a desktop, waiting for a click.
  for (const char* display : {"DISPLAY", "WAYLAND_DISPLAY"}) platform::set_env(display, std::nullopt);
}

PlatformRoot::~PlatformRoot() {
  std::error_code ec;
  fs::remove_all(base_, ec);
}

fs::path PlatformRoot::folder(const std::string& name) const {
  fs::path dir = base_ / name;
  fs::create_directories(dir);
  return dir;
}

void PlatformRoot::install_fake_powershell() const { testkit::install_fake_powershell(); }

void PlatformRoot::script_message_boxes(const std::vector<platform::BoxAnswer>& answers) const {
  nlohmann::json list = nlohmann::json::array();
  for (auto a : answers) list.push_back(platform::box_answer_name(a));
  std::ofstream out(root_ / "message-box-script.json", std::ios::binary | std::ios::trunc);
  out << nlohmann::json{{"answers", list}}.dump() << '\n';
  if (!out) fail("cannot write the message box script");
}

std::vector<PlatformRoot::Box> PlatformRoot::message_boxes() const {
  std::vector<Box> boxes;
  std::ifstream in(root_ / "message-boxes.jsonl", std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    auto j = nlohmann::json::parse(line);
    Box b;
    b.text = j.at("text").get<std::string>();
    b.caption = j.at("caption").get<std::string>();
    b.style = j.at("style").get<std::uint32_t>();
    b.answer = platform::parse_box_answer(j.at("answer").get<std::string>()).value();
    boxes.push_back(std::move(b));
  }
  return boxes;
}

}  // namespace torvel::testkit
