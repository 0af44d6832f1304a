// Stands for a started program whose start a test checks: appends one JSON line with its
// arguments and the file it runs from to the file named by TORVEL_RECORD_START, then exits 0.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

int main(int argc, char** argv) {
  const char* record = std::getenv("TORVEL_RECORD_START");
  if (!record) return 2;
  nlohmann::json line;
  line["args"] = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) line["args"].push_back(argv[i]);
  std::error_code ec;
  line["exe"] = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  std::ofstream(record, std::ios::app) << line.dump() << "\n";
  return 0;
}
