#pragma once
// What killed runs of this program leave and none of their own later steps takes away: payload
// stage folders in `Updates`, the payload preparation's run folders in the temporary folder, and
// the atomic writer's temporary files in the folders the program owns (the roots, `Updates`, its
// `components` and the backup store). The user's `Data` is left alone: a name of that form there
// may be the product's own.
#include <filesystem>

namespace torvel::engine {

namespace fs = std::filesystem;

// For a holder of the component lock (and so of the setup lock: no other run of this program
// stages or prepares meanwhile), before it stages anything itself. A step that fails (a file in
// use) does not stop the others; the first failure is thrown at the end. Links are never taken.
void remove_abandoned_run_leftovers(const fs::path& root, const fs::path& default_root, const fs::path& local);

}  // namespace torvel::engine
