#include "installation/probe.h"

#include "common/error.h"

namespace torvel::installation {

std::optional<platform::EntryInfo> probe_entry(const fs::path& path) {
  // A trailing separator or "." makes this machine resolve a link at the end of the path; Windows
  // drops them and looks at the link itself.
  fs::path entry = path;
  while ((!entry.has_filename() || entry.filename() == ".") && entry.has_relative_path()) entry = entry.parent_path();
  if (entry != path && platform::stat_no_follow(entry).reparse_point) fail("unexpected link");
  platform::EntryInfo info = platform::stat_no_follow(path);
  if (!info.exists) return std::nullopt;
  if (info.reparse_point) fail("unexpected link");
  return info;
}

bool probe_path(const fs::path& path) { return probe_entry(path).has_value(); }

}  // namespace torvel::installation
