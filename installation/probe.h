#pragma once
// The link-refusing existence test used before any path is touched. A path that is a reparse point
// of any kind (junction, symbolic link, anything else) is refused with "unexpected link"; a path
// that does not exist, or whose parent does not, is no error.
#include <filesystem>
#include <optional>

#include "platform/fs.h"

namespace torvel::installation {

namespace fs = std::filesystem;

// True when the path exists as a file or folder. Throws "unexpected link" for a reparse point and
// passes any other failure of the attribute read through.
bool probe_path(const fs::path& path);

// The same test, returning what was seen: nullopt when absent, otherwise the entry (never a link).
std::optional<platform::EntryInfo> probe_entry(const fs::path& path);

}  // namespace torvel::installation
