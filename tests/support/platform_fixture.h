#pragma once
// A fresh simulated Windows session per test: a new folder under TMPDIR becomes the platform root
// (TORVEL_PLATFORM_ROOT, inherited by every child), removed again with everything in it when the
// test ends. DISPLAY and WAYLAND_DISPLAY are removed, so a message box is never a real dialog.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/system.h"
#include "tests/support/pipe_text.h"

namespace torvel::testkit {

namespace fs = std::filesystem;

// Where the test programs (tests/support/programs) are built.
fs::path test_program(const std::string& name);
// Waits until a process that is no child of ours is gone or a zombie; false at the limit.
bool wait_until_gone(std::uint32_t pid, std::chrono::milliseconds limit = std::chrono::seconds(60));

class PlatformRoot {
 public:
  PlatformRoot();
  ~PlatformRoot();
  PlatformRoot(const PlatformRoot&) = delete;

  // The test's own folder (holds the platform root and room for the test's files).
  const fs::path& base() const noexcept { return base_; }
  const fs::path& root() const noexcept { return root_; }
  // A fresh folder for the test's own files, "<base>/<name>".
  fs::path folder(const std::string& name) const;

  // Puts the fake PowerShell in the system folder (see fake_powershell.h for its scenarios).
  void install_fake_powershell() const;

  // From now on message boxes are recorded instead of shown, answering in turn with `answers`
  // (then with each box's default answer).
  void script_message_boxes(const std::vector<platform::BoxAnswer>& answers = {}) const;
  struct Box {
    std::string text;
    std::string caption;
    std::uint32_t style = 0;
    platform::BoxAnswer answer = platform::BoxAnswer::Ok;
  };
  // The boxes shown so far, oldest first.
  std::vector<Box> message_boxes() const;

 private:
  fs::path base_;
  fs::path root_;
};

// gtest fixture: every test gets its own platform root.
class PlatformTest : public ::testing::Test {
 protected:
  PlatformRoot platform;
};

}  // namespace torvel::testkit
