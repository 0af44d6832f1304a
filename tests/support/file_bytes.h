#pragma once
// Whole-file reads and writes, and the size of a folder tree, for test set-up and checks.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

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

struct TreeSize {
  std::size_t files = 0;
  std::uint64_t bytes = 0;
};

// The regular files below `root` (a link to one counts) and their bytes; nothing for a missing
// root. A tree that changes meanwhile is counted as far as it can be read.
inline TreeSize tree_size(const std::filesystem::path& root) {
  TreeSize size;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code file_ec;
    if (!it->is_regular_file(file_ec)) continue;
    const std::uintmax_t bytes = it->file_size(file_ec);
    if (file_ec) continue;
    ++size.files;
    size.bytes += bytes;
  }
  return size;
}

}  // namespace torvel::testkit
