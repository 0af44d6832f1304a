/*
 * Compares paths as lists of components taken from their text, without touching the file system,
 * so links and "." or ".." are not resolved.
 */
#include "installation/paths.h"

#include <algorithm>
#include <string>
#include <vector>

namespace torvel::installation {

namespace {

bool is_drive(const std::string& part) {
  return part.size() == 2 && part[1] == ':' &&
         ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
}

std::vector<std::string> components(const std::filesystem::path& path) {
  std::vector<std::string> parts;
  // Both separators split, whichever form the text was written in.
  std::string text = path.string();
  std::string part;
  bool rooted = !text.empty() && (text[0] == '/' || text[0] == '\\');
  // The root gets a component of its own, which keeps "/a" different from "a"; without it both
  // would give just "a".
  if (rooted) parts.emplace_back("/");
  for (char c : text) {
    if (c == '/' || c == '\\') {
      if (!part.empty()) parts.push_back(std::move(part));
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(std::move(part));
  // Upper-cases the drive letter, so "c:\x" and "C:/x/" both become "C:", "x".
  if (!parts.empty() && is_drive(parts[0]) && parts[0][0] >= 'a') parts[0][0] = static_cast<char>(parts[0][0] - 'a' + 'A');
  return parts;
}

}  // namespace

bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a) == components(b);
}

bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  std::vector<std::string> in = components(inner);
  std::vector<std::string> out = components(outer);
  // The size test must come first, since std::equal reads as many components from in as out has.
  // Whole components are compared, so "/a/bc" is not within "/a/b".
  return in.size() >= out.size() && std::equal(out.begin(), out.end(), in.begin());
}

}  // namespace torvel::installation
