#pragma once
// An installation for the journal and backup tests: a programs root, a local data folder with its
// backup store, version folders with the product executable, backups as the product writes them.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/hash.h"
#include "installation/context.h"
#include "tests/support/error_text.h"
#include "tests/support/file_bytes.h"
#include "tests/support/platform_fixture.h"

namespace torvel::testing {

namespace fs = std::filesystem;
using testkit::error_of;

inline void put(const fs::path& path, const std::string& bytes) { testkit::write_all(path, bytes); }
inline std::string get(const fs::path& path) { return testkit::read_all(path); }

inline std::string manifest_json(const std::string& version, const std::vector<std::string>& files) {
  nlohmann::json m = {{"targetVersion", version}, {"files", files}};
  return m.dump();
}

class JournalTest : public testkit::PlatformTest {
 public:
  void SetUp() override {
    base_ = user_folder();
    context_.base = base_;
    context_.local = base_ / "QEL Torvel";
    context_.root = base_ / "Programs" / "QEL Torvel";
    context_.default_root = context_.root;
    context_.updates = context_.local / "Updates";
    fs::create_directories(context_.root);
    fs::create_directories(store());
  }

  const installation::InstallContext& context() const { return context_; }
  const fs::path& root() const { return context_.root; }
  const fs::path& local() const { return context_.local; }
  fs::path store() const { return context_.updates / "data-backups"; }
  fs::path data() const { return context_.local / "Data"; }

  // A version folder with the product executable, launcher and uninstaller, and one file saying
  // which build it is.
  void make_version(const std::string& version, const std::string& build = "") {
    put(root() / version / "QEL Torvel.exe", "exe " + version);
    put(root() / version / "build.txt", build.empty() ? version : build);
    put(root() / version / "resources" / "QEL.Torvel.Launcher.exe", "launcher " + (build.empty() ? version : build));
    put(root() / version / "resources" / "QEL.Torvel.Uninstall.exe", "uninstaller " + (build.empty() ? version : build));
  }

  // A backup as the product's preflight writes it: manifest plus copies under Data.
  fs::path make_backup(const std::string& name, const std::string& version,
                       const std::map<std::string, std::string>& files) {
    fs::path folder = store() / name;
    std::vector<std::string> names;
    for (const auto& [path, bytes] : files) {
      names.push_back(path);
      put(folder / "Data" / path, bytes);
    }
    fs::create_directories(folder / "Data");
    put(folder / "manifest.json", manifest_json(version, names));
    return folder;
  }

 protected:
  // Where the user's folders go.
  virtual fs::path user_folder() { return platform.folder("user"); }

 private:
  fs::path base_;
  installation::InstallContext context_;
};

}  // namespace torvel::testing
