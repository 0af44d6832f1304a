#pragma once
// Builds the per-user location record (installation/context.h) once per setup run.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "installation/context.h"
#include "setup/args.h"

namespace torvel::setup {

namespace fs = std::filesystem;

using installation::InstallContext;

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// From the process's command line and environment.
InstallContext resolve_profile();
// The same from given arguments and environment.
InstallContext resolve_profile(const Arguments& args, const EnvLookup& env);

}  // namespace torvel::setup
