#pragma once
// Whole-file reads and writes for test set-up and checks.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace torvel::testkit {

inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

// Creates the parent folders; replaces the file.
inline void write_all(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace torvel::testkit
