/*
 * Turns zip entries into one flat byte string and back, so mutated names and data end up in a
 * freshly built archive. entry_list puts an "E" in front, which the caller must strip before
 * zip_entry_list.
 */
#pragma once
// The payload fuzzer's entry-list input form: entries "name\x01data" separated by "\0".
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/zip_writer.h"

namespace torvel::fuzz {

inline std::string zip_entry_list(std::string_view list) {
  std::vector<testkit::ZipEntrySpec> entries;
  while (!list.empty() && entries.size() < 256) {
    std::string_view one = list.substr(0, list.find('\0'));
    // The last entry has no separator after it: for "a\x01b" the size plus one is 4 but only 3
    // bytes remain.
    list.remove_prefix(std::min(list.size(), one.size() + 1));
    std::size_t split = one.find('\x01');
    std::string_view name = one.substr(0, split);
    std::string_view data = split == std::string_view::npos ? std::string_view() : one.substr(split + 1);
    entries.push_back(testkit::zip_entry(std::string(name), std::string(data), testkit::kZipStored));
  }
  return testkit::build_zip(entries);
}

// The inverse, for seeds.
inline std::string entry_list(const std::vector<testkit::ZipEntrySpec>& entries) {
  std::string out = "E";
  for (const auto& e : entries) {
    if (out.size() > 1) out.push_back('\0');
    out += e.name;
    out.push_back('\x01');
    out += e.data;
  }
  return out;
}

}  // namespace torvel::fuzz
