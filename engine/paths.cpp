/*
 * Compares paths purely by their text, split into root name, root flag and named parts; nothing is
 * read from disk and `..` stays an ordinary name.
 */
#include "engine/paths.h"

#include <string>
#include <vector>

#include "common/encoding.h"

namespace torvel::engine {

namespace {

struct Components {
  std::string root_name;
  bool rooted = false;
  std::vector<std::string> names;
};

Components components_of(const fs::path& path) {
  Components out;
  out.root_name = path.root_name().string();
  out.rooted = path.has_root_directory();
  for (const auto& part : path.relative_path()) {
    std::string name = part.string();
    if (!name.empty()) out.names.push_back(std::move(name));  // a trailing separator gives ""
  }
  return out;
}

bool same_start(const Components& a, const Components& b) {
  // `C:x` and `C:\x` share a root name but differ in `rooted`, so they never match.
  return a.rooted == b.rooted && equals_ignore_ascii_case(a.root_name, b.root_name);
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) {
  Components ca = components_of(a);
  Components cb = components_of(b);
  return same_start(ca, cb) && ca.names == cb.names;
}

bool path_within(const fs::path& inner, const fs::path& outer) {
  Components ci = components_of(inner);
  Components co = components_of(outer);
  // The length check keeps the loop below inside `ci.names`. Whole names are compared, so
  // `C:\Apps2` is not within `C:\Apps`.
  if (!same_start(ci, co) || ci.names.size() < co.names.size()) return false;
  for (std::size_t i = 0; i < co.names.size(); ++i)
    if (ci.names[i] != co.names[i]) return false;
  return true;
}

}  // namespace torvel::engine
