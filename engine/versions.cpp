#include "engine/versions.h"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <vector>

#include "common/encoding.h"
#include "common/error.h"
#include "common/numbers.h"
#include "installation/probe.h"
#include "installation/roots.h"
#include "platform/fs.h"
#include "engine/files.h"

namespace torvel::engine {

using installation::probe_path;

namespace {

bool is_file_following_links(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// A version folder counts only while it holds the product executable.
bool holds_product(const fs::path& folder) { return is_file_following_links(folder / kProductExe); }

// The active name out of the file's text: every leading byte-order mark dropped, then white space
// trimmed at both ends.
std::string active_name_from(std::string_view text) {
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  while (text.starts_with(bom)) text.remove_prefix(bom.size());
  return std::string(trim_white_space(text));
}

std::string read_active_name(const fs::path& root) {
  fs::path file = root / kActiveVersionFile;
  if (!probe_path(file)) return {};
  return active_name_from(utf8_strict(installation::read_state_file(file)));
}

}  // namespace

bool is_version_name(std::string_view text) noexcept {
  int parts = 0;
  std::size_t digits = 0;
  for (char c : text) {
    if (c == '.') {
      if (digits == 0 || ++parts == 3) return false;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      ++digits;
    } else {
      return false;
    }
  }
  return parts == 2 && digits > 0;
}

std::optional<std::uint32_t> next_version_part(VersionSplit& split) {
  if (split.done) return std::nullopt;
  std::string_view part = split.rest;
  std::size_t dot = part.find('.');
  if (dot == std::string_view::npos) {
    split.done = true;
  } else {
    part = part.substr(0, dot);
    split.rest.remove_prefix(dot + 1);
  }
  // A part is digits only: no sign, even though the integer parser would take a "+".
  if (part.starts_with('+')) fail("invalid digit found in string");
  return parse_u32(part);
}

Version parse_version(std::string_view text) {
  if (!is_version_name(text)) fail("invalid version");
  VersionSplit split{text};
  Version v;
  v.major = *next_version_part(split);
  v.minor = *next_version_part(split);
  v.patch = *next_version_part(split);
  return v;
}

std::size_t junction_reparse_size(const fs::path& target) {
  std::string text = target.string();
  if (text.starts_with(R"(\\?\)")) text.erase(0, 4);
  const std::size_t p = utf8_to_utf16(text).size();
  const std::size_t s = 4 + p;  // "\??\" in front of the substitute name
  return 2 * (s + p) + 20;
}

void set_active_version(const fs::path& root, std::string_view version) {
  const fs::path folder = root / version;
  if (!is_version_name(version) || !probe_path(folder) || !holds_product(folder)) fail("missing version");
  const fs::path target = platform::canonical_path(folder);
  const fs::path current = root / kCurrentName;

  bool is_link = false;
  platform::EntryInfo info;
  try {
    info = platform::stat_no_follow(current);
    is_link = info.reparse_point;
  } catch (const Error&) {
    is_link = true;  // unreadable attributes: judged by where it resolves to
  }

  bool write = true;
  bool created = false;
  if (is_link) {
    const fs::path resolved = platform::canonical_path(current);
    const fs::path resolved_root = platform::canonical_path(root);
    const std::string last = resolved.filename().string();
    if (resolved.parent_path() != resolved_root || !is_valid_utf8(last) || !is_version_name(last))
      fail("redirected Current");
    write = resolved != target;
  } else if (info.exists && info.directory) {
    std::error_code ec;
    if (!fs::is_empty(current, ec) || ec) {
      if (ec) throw os_error(ec.value());
      fail("occupied Current");
    }
  } else if (!info.exists) {
    if (!platform::create_directory(current)) throw os_error(static_cast<int>(std::errc::file_exists));
    created = true;
  }

  // A Current made by this call goes again on any later failure, so the root is left as it was.
  try {
    if (write) {
      if (junction_reparse_size(target) > kMaxJunctionBuffer) fail("version junction path too long");
      with_context("cannot update version junction", [&] { platform::create_junction(current, target); });
      if (platform::canonical_path(current) != target) fail("activation failed");
    }
    write_file_checked(root / kActiveVersionFile, std::string(version) + "\r\n");
  } catch (const Error&) {
    if (created) {
      try {
        platform::remove_junction(current);
      } catch (const Error&) {
        try {
          platform::remove_directory(current);
        } catch (const Error&) {
        }
      }
    }
    throw;
  }
}

std::optional<std::string> find_installed_version(const fs::path& root) {
  if (!probe_path(root)) return std::nullopt;
  const std::string active = read_active_name(root);

  // The active version is judged first and alone: the answer must not hang on where it falls in
  // the listing (sorted on NTFS, hash order on most other file systems).
  if (is_version_name(active)) {
    const fs::path folder = root / active;
    if (probe_path(folder) && holds_product(folder)) return active;
  }

  struct Entry {
    std::string name;
    fs::path path;
  };
  std::vector<Entry> named;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = utf8_lenient(it->path().filename().string());
    if (is_version_name(name) && name != active) named.push_back({std::move(name), it->path()});
  }
  if (ec) throw os_error(ec.value());
  // A fixed order, so which link or unparsable name fails the call is the same everywhere.
  std::sort(named.begin(), named.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });

  std::optional<std::pair<Version, std::string>> best;
  for (const Entry& entry : named) {
    if (!probe_path(entry.path) || !holds_product(entry.path)) continue;
    std::pair<Version, std::string> candidate{parse_version(entry.name), entry.name};
    if (!best || candidate > *best) best = std::move(candidate);
  }
  if (!best) return std::nullopt;
  return best->second;
}

}  // namespace torvel::engine
