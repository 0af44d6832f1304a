#pragma once
// The two files of the fake product (tests/support/programs/fake_product.cpp): the scenario it
// reads (the file QEL_FAKE_SCENARIO names) and the log it appends one JSON line an event to.
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "tests/support/file_bytes.h"

namespace torvel::testkit {

class FakeProductFiles {
 public:
  FakeProductFiles(std::filesystem::path log_file, std::filesystem::path scenario)
      : log(std::move(log_file)), scenario_file(std::move(scenario)) {}

  // The behaviour of every role for the next starts: one key per role ("host", "desktop",
  // "health", ...; see fake_product.cpp).
  void roles(json::Value roles) const {
    roles["log"] = log.string();
    write_all(scenario_file, roles.dump());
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

  // The logged events of one kind, over every start so far, oldest first.
  std::vector<json::Value> events(const std::string& kind) const { return logged(&kind); }
  // Every logged event, oldest first.
  std::vector<json::Value> events() const { return logged(nullptr); }

  const std::filesystem::path log;
  const std::filesystem::path scenario_file;

 private:
  std::vector<json::Value> logged(const std::string* kind) const {
    std::vector<json::Value> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line.back() != '}') continue;  // a line still being written
      json::Value event = json::Value::parse(line);
      if (!kind || event.value("event", "") == *kind) out.push_back(std::move(event));
    }
    return out;
  }
};

}  // namespace torvel::testkit
