#pragma once
// What the reader targets share: a finding ends the run, and a scratch folder lives as long as the
// fuzzing process.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace torvel::fuzz {

[[noreturn]] inline void finding(const char* what) {
  std::cerr << what << "\n";
  std::abort();
}

// A new folder, removed at exit; one per process. In memory where the machine has it: the
// targets that write files would otherwise wait on the disk for every input.
inline const std::filesystem::path& scratch_folder() {
  namespace fs = std::filesystem;
  static const fs::path dir = [] {
    std::error_code ec;
    const fs::path parent = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string name = (parent / "torvel-fuzz-XXXXXX").string();
    if (!mkdtemp(name.data())) finding("no scratch folder");
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(scratch_folder(), ignored);
    });
    return fs::path(name);
  }();
  return dir;
}

// The pieces of `text` between the separators, at most `most` of them (what follows is dropped).
inline std::vector<std::string_view> split(std::string_view text, char separator,
                                           std::size_t most = std::numeric_limits<std::size_t>::max()) {
  std::vector<std::string_view> pieces;
  while (pieces.size() < most) {
    const std::size_t cut = text.find(separator);
    pieces.push_back(text.substr(0, cut));
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  return pieces;
}

}  // namespace torvel::fuzz
