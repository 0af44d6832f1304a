#include "installation/probe.h"

#include "common/error.h"

namespace torvel::installation {

std::optional<platform::EntryInfo> probe_entry(const fs::path& path) {
  platform::EntryInfo info = platform::stat_no_follow(path);
  if (!info.exists) return std::nullopt;
  if (info.reparse_point) fail("unexpected link");
  return info;
}

bool probe_path(const fs::path& path) { return probe_entry(path).has_value(); }

}  // namespace torvel::installation
