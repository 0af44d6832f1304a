// Stands in for SimHub (copied as SimHubWPF.exe into a SimHub folder fixture). Appends one JSON
// line per start, with its program path and working folder, to the file named by
// TORVEL_FAKE_SIMHUB_LOG, then runs until terminated (at most a minute, so a broken test leaves
// nothing behind for long).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/process.h"

int main() {
  if (const char* log = std::getenv("TORVEL_FAKE_SIMHUB_LOG"); log && *log) {
    std::ofstream out(log, std::ios::app | std::ios::binary);
    out << nlohmann::json{{"event", "start"},
                          {"program", torvel::platform::current_executable().string()},
                          {"cwd", std::filesystem::current_path().string()}}
               .dump()
        << '\n';
  }
  std::this_thread::sleep_for(std::chrono::minutes(1));
  return 0;
}
