#pragma once
// A fresh installation per test (root "<base>/Programs/QEL Torvel", local data "<base>/QEL Torvel")
// where the fake product is copied under product file names and started as real processes; the
// host component's endpoint listens on a port of its own, which the test's control endpoint seam
// then names. Every process whose program lies in the test's folder is ended when the test ends,
// and the test fails when one was still running that it did not expect.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "engine/shutdown.h"
#include "platform/process.h"
#include "tests/support/fake_product_log.h"
#include "tests/support/platform_fixture.h"

namespace torvel::engine {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Value;

inline const std::string kHash = std::string(32, 'a') + std::string(32, '0');

class ShutdownTest : public testkit::PlatformTest {
 protected:
  ShutdownTest() { fake.roles(Value{{"host", {{"port", 0}}}}); }
  void TearDown() override;

  // Limits short enough for tests, long enough for a sanitized fake on a busy machine.
  ScopedShutdownTimings timings{ShutdownTimings{.image_query_grace = 50ms,
                                                .terminate_wait = 5000ms,
                                                .host_exit_wait = 5000ms,
                                                .exit_deadline = 300ms,
                                                .control_call = 10000ms}};

  fs::path base = platform.folder("shutdown");
  fs::path root = base / "Programs" / "QEL Torvel";
  fs::path local = base / "QEL Torvel";
  testkit::FakeProductLog fake{base};

  fs::path host_path(const std::string& hash = kHash) const {
    return host_component_folder(local) / hash / "QEL.Torvel.Host.exe";
  }

  // The fake product copied to `path` and started there with no arguments.
  platform::Process& start(const fs::path& path);
  // Starts the host component and points the control endpoint seam at its port.
  platform::Process& start_host(const fs::path& path);
  // The port the process logged as its endpoint's.
  std::uint16_t endpoint_port(std::uint32_t pid) const;

  // The requests a host process received, oldest first, and the commands among them.
  std::vector<Value> requests(std::uint32_t pid) const;
  std::vector<std::string> commands(std::uint32_t pid) const;

  // Processes running from the test's folder.
  std::vector<std::uint32_t> survivors() const;
  // Ends every survivor (what a failed shutdown leaves on purpose).
  void end_survivors() const;

  std::vector<std::unique_ptr<platform::Process>> started;
  std::optional<ScopedControlEndpoint> endpoint;
};

}  // namespace torvel::engine
