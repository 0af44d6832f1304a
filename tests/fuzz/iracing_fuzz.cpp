// Fuzz target: the iRacing INI edit over arbitrary text, both groups. Property: the edit applied
// to its own result changes nothing more.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>

#include "common/error.h"
#include "engine/iracing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using torvel::engine::IracingGroup;
  std::string text(reinterpret_cast<const char*>(data), size);
  for (IracingGroup group : {IracingGroup::Telemetry, IracingGroup::Display}) {
    try {
      std::string once = torvel::engine::apply_iracing_group(text, group);
      std::string twice = torvel::engine::apply_iracing_group(once, group);
      if (twice != once) {
        std::cerr << "the INI edit is not idempotent\n";
        std::abort();
      }
    } catch (const torvel::Error&) {
    }
  }
  return 0;
}
