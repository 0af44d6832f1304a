#pragma once
// The per-user location record that every flow receives, built once per setup run.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "setup/args.h"

namespace torvel::setup {

namespace fs = std::filesystem;

struct InstallContext {
  fs::path base;          // local application data, or the --local-data folder of a test profile
  fs::path local;         // base\QEL Torvel
  fs::path root;          // the resolved installation root
  fs::path default_root;  // base\Programs\QEL Torvel (never created here)
  fs::path updates;       // local\Updates
  bool default_profile = false;  // base is the real local application data folder (ASCII case ignored)
};

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// From the process's command line and environment.
InstallContext resolve_profile();
// The same from given arguments and environment.
InstallContext resolve_profile(const Arguments& args, const EnvLookup& env);

}  // namespace torvel::setup
