// Fuzz target: parse_payload over arbitrary bytes. Every refusal is a torvel::Error; anything
// else (another exception, a crash, a leak, undefined behaviour) is a finding.
//
// An input that begins with 'E' is not an archive but a list of entries, "name\x01data" separated
// by "\0", which the target zips itself (with correct CRCs), so that mutations reach the manifest
// and copy-list checks instead of dying at the zip reader's CRC check.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bootstrap/payload.h"
#include "common/error.h"
#include "tests/fuzz/fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string zipped;
  if (input.starts_with('E')) {
    zipped = torvel::fuzz::zip_entry_list(input.substr(1));
    input = zipped;
  }
  try {
    torvel::bootstrap::Payload payload = torvel::bootstrap::parse_payload(
        std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()), std::nullopt);
    // Touch what callers read.
    for (const auto& plan : payload.packs.front().files) (void)torvel::bootstrap::serialize_file_plan(plan);
  } catch (const torvel::Error&) {
  }
  return 0;
}
