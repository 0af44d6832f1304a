#pragma once
// The per-user location record that every flow receives, built once per setup run by the front end
// and passed by value to the engine.
#include <filesystem>

namespace torvel::installation {

namespace fs = std::filesystem;

struct InstallContext {
  fs::path base;          // local application data, or the --local-data folder of a test profile
  fs::path local;         // base\QEL Torvel
  fs::path root;          // the resolved installation root
  fs::path default_root;  // base\Programs\QEL Torvel (never created here)
  fs::path updates;       // local\Updates
  bool default_profile = false;  // base is the real local application data folder (ASCII case ignored)
};

}  // namespace torvel::installation
