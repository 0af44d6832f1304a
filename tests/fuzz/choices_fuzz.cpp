// Fuzz target: the setup page's install request (`Choices`) as the worker reads it from the page
// message. A refusal is a torvel::Error that the run reports under "unexpected setup input"; a
// request read keeps its choices: written in their one form, they read back as themselves.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "engine/integrations.h"
#include "setup/setup_worker.h"
#include "tests/fuzz/fuzz_support.h"

using namespace torvel;
using fuzz::finding;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  setup::Choices choices;
  try {
    choices = setup::read_choices(text);
  } catch (const Error& e) {
    if (!setup::unexpected_setup_input_error(e).render().starts_with("unexpected setup input: "))
      finding("a refused request reported without its context");
    return 0;
  }
  if (choices.integrations &&
      engine::read_integrations(engine::encode_integrations(*choices.integrations)) != *choices.integrations)
    finding("the request's choices read back otherwise");
  return 0;
}
