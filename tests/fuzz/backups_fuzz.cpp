// Fuzz target: the user-data backup manifest and its allowed-path rule. The input is read as a
// manifest; every entry the rule allows must be a plain relative path that stays inside Data.
// A manifest for the setup version is also written into a real backup (which holds a few data
// files) and checked there: a backup that passes lists exactly the manifest's entries, each
// allowed and none twice.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "engine/backups.h"
#include "tests/fuzz/fuzz_support.h"

namespace fs = std::filesystem;
using namespace torvel;
using fuzz::finding;

namespace {

constexpr std::string_view kVersion = "0.7.4";

bool plain_relative(std::string_view entry) {
  if (entry.empty() || entry.front() == '/' || entry.back() == '/') return false;
  for (char c : entry) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f || c == '\\' || c == ':') return false;
  }
  for (std::string_view rest = entry;;) {
    std::string_view part = rest.substr(0, rest.find('/'));
    if (part.empty() || part == "." || part == "..") return false;
    if (part.size() == rest.size()) return true;
    rest.remove_prefix(part.size() + 1);
  }
}

struct Backup {
  fs::path local;
  fs::path folder;
};

const Backup& backup() {
  static const Backup made = [] {
    Backup b{fuzz::scratch_folder() / "local", {}};
    b.folder = engine::backup_store(b.local) / "b1";
    for (const char* copy : {"settings.yaml", "Profiles/a.json", "Sync/snapshot.json"}) {
      fs::create_directories((b.folder / "Data" / copy).parent_path());
      std::ofstream(b.folder / "Data" / copy) << "copy";
    }
    return b;
  }();
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  engine::Manifest manifest;
  try {
    manifest = engine::parse_manifest(text);
  } catch (const Error&) {
    return 0;
  }
  for (const std::string& entry : manifest.files)
    if (engine::is_allowed_backup_file(entry) && !plain_relative(entry)) finding("an unsafe entry allowed");
  if (manifest.target_version != kVersion) return 0;

  const Backup& b = backup();
  std::ofstream(b.folder / engine::kManifestFile, std::ios::binary | std::ios::trunc) << text;
  std::vector<std::string> files;
  try {
    files = engine::verify_data_backup(b.local, kVersion, b.folder);
  } catch (const Error&) {
    return 0;
  }
  if (files != manifest.files) finding("a backup passed with other files than its manifest's");
  std::set<std::string> seen;
  for (const std::string& entry : files)
    if (!seen.insert(entry).second || !engine::is_allowed_backup_file(entry)) finding("a bad entry passed");
  return 0;
}
