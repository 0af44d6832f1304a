// Fuzz target: the product's migration record reader over arbitrary text; nullopt or a record,
// never an exception.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/simhub.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = torvel::engine::parse_migration_record(text);
  if (record && record->status) (void)record->status->size();
  return 0;
}
