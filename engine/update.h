#pragma once
// The one routine behind every install, update and repair: silent when the running product
// hands over to the setup program, interactive when the setup window asks for an install.
#include <filesystem>
#include <optional>
#include <string>

#include "engine/integrations.h"
#include "engine/legacy.h"
#include "installation/context.h"

namespace torvel::engine {

namespace fs = std::filesystem;

// The interactive request of an install run.
struct UpdateRequest {
  std::string drive;                         // empty, or the drive letter chosen in the window
  std::optional<fs::path> legacy_folder;     // SimHub folder with a plugin installation to migrate
  std::optional<Integrations> integrations;  // absent when the page sent none
  StatusReporter progress;                   // posts one status text to the window; never fails
};

// Without a request: the automatic update, every failure recorded for the product. With one: the
// install run of the setup worker. Answers the notes of a successful run (possibly empty).
std::string run_automatic_update(installation::InstallContext context, const std::optional<UpdateRequest>& request);

}  // namespace torvel::engine
