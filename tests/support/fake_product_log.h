#pragma once
// A test's view of the fake product (tests/support/programs/fake_product.cpp): the scenario file it
// is told about through QEL_FAKE_SCENARIO, and the events it logs.
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "tests/support/file_bytes.h"
#include "tests/support/release_server.h"

namespace torvel::testkit {

class FakeProductLog {
 public:
  explicit FakeProductLog(const std::filesystem::path& folder)
      : log(folder / "fake.log"), scenario_file(folder / "scenario.json"),
        env_("QEL_FAKE_SCENARIO", scenario_file.string()) {}

  // The host engine's installer-mode behaviour for the next starts.
  void scenario(json::Value installer) const {
    write_all(scenario_file, json::Value{{"log", log.string()}, {"installer", std::move(installer)}}.dump());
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

}  // namespace torvel::testkit
