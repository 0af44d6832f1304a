#include "installation/probe.h"

#include "common/error.h"

namespace torvel::installation {

std::optional<platform::EntryInfo> probe_entry(const fs::path& path) {
  // A trailing separator makes this machine resolve a link at the end of the path; the entry
  // itself is what counts, as on Windows.
  fs::path entry = path;
  while (!entry.has_filename() && entry.has_relative_path()) entry = entry.parent_path();
  if (entry != path && platform::stat_no_follow(entry).reparse_point) fail("unexpected link");
  platform::EntryInfo info = platform::stat_no_follow(path);
  if (!info.exists) return std::nullopt;
  if (info.reparse_point) fail("unexpected link");
  return info;
}

bool probe_path(const fs::path& path) { return probe_entry(path).has_value(); }

}  // namespace torvel::installation
