#pragma once
// The fixture and small file helpers for the primitives' tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/error.h"
#include "tests/support/error_text.h"
#include "tests/support/platform_fixture.h"

namespace torvel::testing {

namespace fs = std::filesystem;

// A fresh platform root per test and a folder of the test's own beside it.
class TempFolderTest : public testkit::PlatformTest {
 protected:
  void SetUp() override { work_ = platform.folder("work"); }
  const fs::path& dir() const { return work_; }

 private:
  fs::path work_;
};

inline void put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

inline std::string get(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Names in a folder, sorted.
inline std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

using testkit::error_of;

}  // namespace torvel::testing
