// Fuzz target: the activation journal. The input is read as journal text (every "@ROOT@" in it
// stands for the scratch root, so records can be valid) and checked against that root; a record
// read is written again and must read back equal. The input is also cut at "\x01" into the
// fields of a record to write, which must read back equal too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "engine/journal.h"
#include "tests/fuzz/fuzz_support.h"

using namespace torvel;
using engine::PendingActivation;
using fuzz::finding;

namespace {

bool same(const PendingActivation& a, const PendingActivation& b) {
  return a.root == b.root && a.previous == b.previous && a.candidate == b.candidate && a.backup == b.backup &&
         a.repair == b.repair && a.had_target == b.had_target && a.components == b.components;
}

// Written, the record must read back as itself; false when it cannot be written.
bool round_trips(const PendingActivation& record) {
  std::string text;
  try {
    text = engine::write_pending_activation(record);
  } catch (const Error&) {
    return false;  // a text that is no UTF-8
  }
  PendingActivation back;
  try {
    back = engine::read_pending_activation(text);
  } catch (const Error&) {
    finding("a written journal does not read back");
  }
  if (!same(back, record)) finding("a written journal reads back as another record");
  return true;
}

std::string with_root(std::string_view input, const std::string& root) {
  std::string out;
  for (std::size_t at; (at = input.find("@ROOT@")) != std::string_view::npos;) {
    out.append(input.substr(0, at));
    out += root;
    input.remove_prefix(at + 6);
  }
  out.append(input);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string& root = fuzz::scratch_folder().string();

  const std::string text = with_root(input, root);
  try {
    PendingActivation record = engine::read_pending_activation(text);
    if (!round_trips(record)) finding("a journal read cannot be written");
    try {
      engine::validate_pending_activation(record, fuzz::scratch_folder());
    } catch (const Error&) {
    }
  } catch (const Error&) {
  }

  const std::vector<std::string_view> pieces = fuzz::split(input, '\x01');
  std::vector<std::string> fields(pieces.begin(), pieces.end());
  fields.resize(std::max<std::size_t>(fields.size(), 5));
  PendingActivation made{fields[0], fields[1], fields[2], fields[3], fields[4], size % 2 == 1, std::nullopt};
  if (fields.size() > 5) made.components = fields[5];
  (void)round_trips(made);
  return 0;
}
