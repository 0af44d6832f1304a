// Fuzz target: the release feed reader and its validation over arbitrary text. Every refusal is
// a torvel::Error; anything else is a finding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "setup/release_feed.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    torvel::setup::Release release = torvel::setup::read_release(text);
    torvel::setup::validate_release(release);
  } catch (const torvel::Error&) {
  }
  return 0;
}
