// Fuzz target: the host component's control replies, as a reply body from its endpoint: the
// reply's payload, then the status check of the shutdown conversation (host pid 4242). A status
// that passes must give what the conversation reads next: its generation, and a next one that
// still fits, and its set.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "engine/shutdown.h"
#include "tests/fuzz/fuzz_support.h"

using namespace torvel;
using fuzz::finding;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  json::Value payload;
  try {
    payload = engine::control_reply_payload(reply);
  } catch (const Error&) {
    return 0;
  }
  if (!payload.is_object()) finding("a payload that is no object");
  try {
    engine::check_host_status(payload, 4242);
  } catch (const Error&) {
    return 0;
  }
  const json::Value& generation = payload.at("generation");
  if (!generation.is_number_unsigned() || generation.get<std::uint64_t>() + 1 > engine::MAX_STATUS_GENERATION + 1)
    finding("a status passed with a generation the conversation cannot count on");
  if (!payload.at("set").is_string()) finding("a status passed without its set");
  return 0;
}
