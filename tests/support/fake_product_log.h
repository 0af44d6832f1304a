#pragma once
// A test's view of the fake product (tests/support/programs/fake_product.cpp): the scenario file it
// is told about through QEL_FAKE_SCENARIO, and the events it logs.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.h"
#include "tests/support/fake_product_files.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/release_server.h"

namespace torvel::testkit {

// The fake product's files in `folder` ("fake.log", "scenario.json"), the scenario named in
// QEL_FAKE_SCENARIO of this process (so of the programs it starts) while the object lives.
class FakeProductLog : public FakeProductFiles {
 public:
  explicit FakeProductLog(const std::filesystem::path& folder)
      : FakeProductFiles(folder / "fake.log", folder / "scenario.json"),
        env_("QEL_FAKE_SCENARIO", scenario_file.string()) {}

  // The host engine's installer-mode behaviour for the next starts.
  void scenario(json::Value installer) const { roles(json::Value{{"installer", std::move(installer)}}); }

  // The first event of that kind logged by process `pid`, waiting up to `limit` for it.
  std::optional<json::Value> wait_for(const std::string& kind, std::uint32_t pid,
                                      std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (json::Value& event : events(kind))
        if (event.value("pid", 0u) == pid) return std::move(event);
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  ScopedEnv env_;
};

// Copies the fake product to `target` (folders created), as the product file of that name.
inline void install_fake_product(const std::filesystem::path& target) {
  std::filesystem::create_directories(target.parent_path());
  std::filesystem::copy_file(test_program("fake_product"), target, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace torvel::testkit
