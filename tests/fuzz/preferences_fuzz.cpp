// Fuzz target: the update preferences file and the integrations reader. The input is stored as
// the preferences file; it loads or fails with a torvel::Error. A save over a valid file keeps
// every other member, each number in them as written, and reads back the choices it wrote; a
// save over an invalid one fails and leaves it byte for byte. The first byte picks the choices.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/error.h"
#include "common/json.h"
#include "engine/integrations.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/file_bytes.h"

namespace fs = std::filesystem;
using namespace torvel;
using fuzz::finding;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const fs::path file = fuzz::scratch_folder() / engine::kPreferencesFile;

  // The reader of a value on its own (a page request's choices, the stored member); choices read
  // are written in the one form that reads back as them.
  try {
    json::Value value = json::parse_strict(text);
    if (auto read = engine::read_optional_integrations(value);
        read && engine::read_integrations(engine::encode_integrations(*read)) != *read)
      finding("written choices read back otherwise");
  } catch (const Error&) {
  }

  engine::Integrations choices{(pick & 1) != 0, (pick & 2) != 0, (pick & 4) != 0, (pick & 8) != 0, (pick & 16) != 0};
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  json::Value before;
  json::NumberTexts numbers_before;
  try {
    before = engine::load_update_preferences(fuzz::scratch_folder());
    (void)json::parse_strict(text, numbers_before);
  } catch (const Error&) {
    // A file the product could not read either is never overwritten.
    try {
      engine::save_integrations(fuzz::scratch_folder(), choices);
      finding("a save over an invalid file succeeded");
    } catch (const Error&) {
    }
    if (testkit::read_all(file) != text) finding("a save changed an invalid file");
    return 0;
  }
  try {
    (void)engine::load_integrations(fuzz::scratch_folder());
  } catch (const Error&) {
  }
  engine::save_integrations(fuzz::scratch_folder(), choices);
  json::Value after = engine::load_update_preferences(fuzz::scratch_folder());
  if (engine::load_integrations(fuzz::scratch_folder()) != choices) finding("saved choices do not read back");
  before.erase("integrations");
  after.erase("integrations");
  if (before != after) finding("a save lost or changed a member");
  // ... nor the text of any number in them.
  json::NumberTexts numbers_after;
  (void)json::parse_strict(testkit::read_all(file), numbers_after);
  for (json::NumberTexts* numbers : {&numbers_before, &numbers_after})
    std::erase_if(*numbers, [](const auto& number) {
      return number.first == "/integrations" || number.first.starts_with("/integrations/");
    });
  if (numbers_before != numbers_after) finding("a save changed the text of a number");
  return 0;
}
