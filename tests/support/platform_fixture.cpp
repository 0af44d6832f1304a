/*
 * Gives a test a scratch folder of its own, makes a subfolder of it the platform root, and removes
 * the whole folder when the fixture ends. Message boxes go through files in that root: a test
 * writes the answers beforehand and reads back afterwards which boxes were shown.
 */
#include "tests/support/platform_fixture.h"

#include <cstdlib>

#include "common/encoding.h"
#include "common/error.h"
#include "platform/process.h"
#include "platform/root.h"
#include "tests/support/fake_powershell.h"

#include <chrono>
#include <fstream>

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

void install_fake_powershell() { install_fake_powershell(test_program("fake_powershell")); }

// Returns false when the process still runs at the limit. A pid that can no longer be opened
// because it does not exist counts as gone; other errors are passed on.
bool wait_until_gone(std::uint32_t pid, std::chrono::milliseconds limit) {
  try {
    // A process handle reports the end when the process has exited, zombie or not.
    return platform::Process::open(pid).wait_for(limit).has_value();
  } catch (const Error& e) {
    if (e.has(ErrorKind::NotFound)) return true;
    throw;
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
    // create_directory returns false without an error when the name is taken, so a clash simply
    // leads to another random name.
    if (fs::create_directory(candidate, ec)) {
      // Resolves links in the temporary path, so that paths built from base_ match those the
      // system reports.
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
  // The error code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(base_, ec);
}

fs::path PlatformRoot::folder(const std::string& name) const {
  fs::path dir = base_ / name;
  fs::create_directories(dir);
  return dir;
}

// The qualification is needed: the bare name would find this member and call itself.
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
  // The file holds one JSON object per line. Without the file the result is empty; a malformed
  // line throws.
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
