#pragma once
// A test's view of the fake product (tests/support/programs/fake_product.cpp): the scenario file it
// is told about through QEL_FAKE_SCENARIO, and the events it logs.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.h"
#include "tests/support/file_bytes.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/release_server.h"

namespace torvel::testkit {

class FakeProductLog {
 public:
  explicit FakeProductLog(const std::filesystem::path& folder)
      : log(folder / "fake.log"), scenario_file(folder / "scenario.json"),
        env_("QEL_FAKE_SCENARIO", scenario_file.string()) {}

  // The host engine's installer-mode behaviour for the next starts.
  void scenario(json::Value installer) const { roles(json::Value{{"installer", std::move(installer)}}); }

  // The behaviour of every role for the next starts: one key per role ("host", "desktop",
  // "health", ...; see fake_product.cpp).
  void roles(json::Value roles) const {
    roles["log"] = log.string();
    write_all(scenario_file, roles.dump());
  }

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

  // The behaviour of one role (a scenario key such as "integrations") for the next starts; the
  // other roles' behaviours stay.
  void role(const std::string& key, json::Value behaviour) const {
    json::Value all = json::Value::object();
    if (std::filesystem::exists(scenario_file)) all = json::Value::parse(read_all(scenario_file));
    all["log"] = log.string();
    all[key] = std::move(behaviour);
    write_all(scenario_file, all.dump());
  }

  // The logged events of one kind, over every start so far.
  std::vector<json::Value> events(const std::string& kind) const {
    std::vector<json::Value> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line.back() != '}') continue;  // a line still being written
      json::Value event = json::Value::parse(line);
      if (event.value("event", "") == kind) out.push_back(std::move(event));
    }
    return out;
  }

  const std::filesystem::path log;
  const std::filesystem::path scenario_file;

 private:
  ScopedEnv env_;
};

// Copies the fake product to `target` (folders created), as the product file of that name.
inline void install_fake_product(const std::filesystem::path& target) {
  std::filesystem::create_directories(target.parent_path());
  std::filesystem::copy_file(test_program("fake_product"), target, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace torvel::testkit
