#pragma once
// A fresh simulated user per test: the profile's folders as the uninstall finds them through the
// known folders, and small helpers to lay out files, links and registry values.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "tests/support/error_text.h"
#include "tests/support/file_bytes.h"
#include "tests/support/platform_fixture.h"

namespace torvel::testing {

namespace fs = std::filesystem;
using testkit::error_of;
using testkit::read_line;

inline void put(const fs::path& path, const std::string& bytes = "x") { testkit::write_all(path, bytes); }

inline std::string get(const fs::path& path) { return testkit::read_all(path); }

inline bool present(const fs::path& path) { return platform::stat_no_follow(path).exists; }

// Names in a folder, sorted; empty for a missing folder.
inline std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  if (!fs::is_directory(folder)) return out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A key of the current user, created when missing.
inline platform::RegistryKey user_key(const std::string& path) {
  return platform::RegistryKey::create(platform::Hive::CurrentUser, platform::View::Bits64, path);
}
inline bool user_key_exists(const std::string& path) {
  return platform::RegistryKey::exists(platform::Hive::CurrentUser, platform::View::Bits64, path);
}

inline constexpr const char* kHex32 = "0123456789abcdef0123456789abcdef";
inline const std::string kHex64 = std::string(kHex32) + kHex32;

class ProfileTest : public testkit::PlatformTest {
 protected:
  void SetUp() override {
    platform.install_fake_powershell();
    L = platform::known_folder(platform::KnownFolder::LocalAppData);
    R = platform::known_folder(platform::KnownFolder::RoamingAppData);
    D = L / "QEL Torvel";
    DR = L / "Programs" / "QEL Torvel";
  }

  fs::path L, R, D, DR;
};

}  // namespace torvel::testing
