#pragma once
// Display tests: each starts its own X server (Xvfb) and runs a program that shows windows on
// it, reading back the JSON lines the program prints. Without an X server the test is skipped
// with the reason, never passed.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/xvfb.h"

namespace torvel::window_test {

using nlohmann::json;

struct ProbeRun {
  platform::ExitStatus status;
  std::vector<json> lines;
  std::string err;
  // The first line whose "event" is `event`; a failed expectation when there is none.
  json event(const std::string& event) const;
  std::vector<json> events(const std::string& event) const;
};

class DisplayTest : public testkit::PlatformTest {
 protected:
  void SetUp() override;
  // `program` (a test program) with `args` on this test's display, `extra` added to its
  // environment; killed after a generous limit so a hung window fails the test instead of the run.
  ProbeRun run_on_display(const platform::SpawnOptions& command,
                          const std::map<std::string, std::optional<std::string>>& extra = {}) const;
  platform::SpawnOptions probe(const std::vector<std::string>& args) const;
  // Starts `command` on this test's display and leaves it running (standard output piped when
  // `read_output`, else discarded).
  platform::Process start_on_display(platform::SpawnOptions command, bool read_output) const;
  // Closes the mapped window of that title as a window manager's close button does, once it
  // appears (within 30 s); its geometry as x11_close printed it.
  platform::CompletedProcess close_window(const std::string& title) const;
  // Everything the process writes to standard output, then its end (killed after 60 s).
  static std::optional<platform::ExitStatus> finish(platform::Process& process, std::string* out = nullptr);

  std::unique_ptr<testkit::Xvfb> xvfb;
};

}  // namespace torvel::window_test
