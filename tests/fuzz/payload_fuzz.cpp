// Fuzz target: parse_payload over arbitrary bytes. Every refusal is a torvel::Error; anything
// else (another exception, a crash, a leak, undefined behaviour) is a finding.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "bootstrap/payload.h"
#include "common/error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    torvel::bootstrap::Payload payload = torvel::bootstrap::parse_payload(std::span(data, size), std::nullopt);
    // Touch what callers read.
    for (const auto& plan : payload.packs.front().files) (void)torvel::bootstrap::serialize_file_plan(plan);
  } catch (const torvel::Error&) {
  }
  return 0;
}
