// Fuzz target: the update preferences file and the integrations reader. The input is stored as
// the preferences file; it loads or fails with a torvel::Error, and a save over a valid file keeps
// every other member and reads back the choices it wrote. The first byte picks the choices.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>

#include "common/error.h"
#include "common/json.h"
#include "engine/integrations.h"

namespace fs = std::filesystem;
using namespace torvel;

namespace {

const fs::path& folder() {
  static const fs::path dir = [] {
    std::string name = (fs::temp_directory_path() / "torvel-preferences-fuzz-XXXXXX").string();
    if (!mkdtemp(name.data())) std::abort();
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(folder(), ignored);
    });
    return fs::path(name);
  }();
  return dir;
}

[[noreturn]] void finding(const char* what) {
  std::cerr << what << "\n";
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const fs::path file = folder() / engine::kPreferencesFile;

  // The reader of a value on its own (a page request's choices, the stored member).
  try {
    json::Value value = json::parse_strict(text);
    (void)engine::read_optional_integrations(value);
  } catch (const Error&) {
  }

  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  json::Value before;
  try {
    before = engine::load_update_preferences(folder());
    (void)engine::load_integrations(folder());
  } catch (const Error&) {
    return 0;
  }
  engine::Integrations choices{(pick & 1) != 0, (pick & 2) != 0, (pick & 4) != 0, (pick & 8) != 0, (pick & 16) != 0};
  engine::save_integrations(folder(), choices);
  json::Value after = engine::load_update_preferences(folder());
  if (engine::load_integrations(folder()) != choices) finding("saved choices do not read back");
  before.erase("integrations");
  after.erase("integrations");
  if (before != after) finding("a save lost or changed a member");
  return 0;
}
