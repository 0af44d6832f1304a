// Fuzz target: the iRacing INI edit over arbitrary text, both groups. Properties: the edit applied
// to its own result changes nothing more, the text it takes as UTF-8 is the text PCRE2 takes, and
// the key lines it finds are the ones the documented expression finds wherever PCRE2 can run that
// expression to its end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>

#include "common/encoding.h"
#include "common/error.h"
#include "engine/iracing.h"
#include "tests/support/iracing_reference.h"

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
  if (torvel::is_valid_utf8(text) != torvel::testkit::pcre2_accepts_utf8(text)) {
    std::cerr << "the UTF-8 check differs from PCRE2's\n";
    std::abort();
  }
  for (const char* key : {"irsdkLogAllCars", "serverTransmitMaxCars", "irsdkEnableMem", "fullScreen", "border"}) {
    for (bool all : {false, true}) {
      auto want = torvel::testkit::reference_key_lines(text, key, all);
      if (!want) continue;
      if (torvel::engine::find_iracing_key_lines(text, key, all) != *want) {
        std::cerr << "the key lines differ from the documented expression's\n";
        std::abort();
      }
    }
  }
  return 0;
}
