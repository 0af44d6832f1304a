#pragma once
// The simulated Windows user session lives under one platform root folder: the registry store,
// the drive table, the known folders, the system folder, the proxy settings, named objects and the
// message-box record. TORVEL_PLATFORM_ROOT names it; without it a default under the user's data
// folder is used. Every test makes a fresh one and passes it to its children through that variable.
#include <filesystem>

namespace torvel::platform {

namespace fs = std::filesystem;

fs::path platform_root();
// For tests in this process; children learn the root from TORVEL_PLATFORM_ROOT.
void set_platform_root(const fs::path& root);

}  // namespace torvel::platform
