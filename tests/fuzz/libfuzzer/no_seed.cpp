// The fuzzer links no seed payload: load_embedded_payload_files is not under test here.
#include "bootstrap/seed.h"

namespace torvel::bootstrap {
std::span<const std::uint8_t> seed_payload() { return {}; }
}  // namespace torvel::bootstrap
