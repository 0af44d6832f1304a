#pragma once
// A simulated user session for the entry tests: a fresh platform root with the user's local
// application data folder, a fixed NTFS drive C and a temporary folder of its own, and the built
// setup program run as a child inside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <cstdint>
#include <map>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/system.h"
#include "tests/support/platform_fixture.h"

namespace torvel::entry_test {

namespace fs = std::filesystem;

struct ChildRun {
  platform::ExitStatus status;
  std::string out;
  std::string err;
};

struct Box {
  std::string text;
  std::string caption;
  std::uint32_t style = 0;
  bool operator==(const Box&) const = default;
};
void PrintTo(const Box& box, std::ostream* os);

class EntryTest : public testkit::PlatformTest {
 protected:
  void SetUp() override;

  // The built setup program (or another test program) with `args`, inside this session.
  platform::SpawnOptions setup_command(const std::vector<std::string>& args) const;
  platform::SpawnOptions child_command(const std::string& program, const std::vector<std::string>& args) const;
  ChildRun run(platform::SpawnOptions command) const;
  ChildRun run_setup(const std::vector<std::string>& args) const { return run(setup_command(args)); }

  // Every message box shown in this session so far, oldest first.
  std::vector<Box> recorded_boxes() const;
  // The boxes after the first `seen` ones; `seen` moves past them.
  std::vector<Box> new_boxes(std::size_t& seen) const;

  void add_drive(char letter, platform::DriveType type, const std::string& file_system);

  fs::path local_app_data;  // the real LocalAppData of the session
  fs::path temp;            // the session's TMPDIR
  fs::path drive_c;         // the folder that stands for drive C
};

}  // namespace torvel::entry_test
