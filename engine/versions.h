#pragma once
// Version names and values, and the programs root's active version: the `Current` junction to a
// version folder plus `active-version.txt`.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace torvel::engine {

namespace fs = std::filesystem;

inline constexpr std::string_view kProductExe = "QEL Torvel.exe";
inline constexpr std::string_view kCurrentName = "Current";
inline constexpr std::string_view kActiveVersionFile = "active-version.txt";
// The largest mount-point reparse buffer the file system takes.
inline constexpr std::size_t kMaxJunctionBuffer = 16384;

struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  friend auto operator<=>(const Version&, const Version&) = default;
};

// Exactly three '.'-separated parts, each one or more ASCII digits; no bound on the digits.
bool is_version_name(std::string_view text) noexcept;

// The parts of a version text one by one.
struct VersionSplit {
  std::string_view rest;
  bool done = false;
};
// The next part as a number, or nullopt at the end. A part that is no 32-bit unsigned decimal
// throws the integer parser's error ("number too large to fit in target type", "invalid digit
// found in string", "cannot parse integer from empty string").
std::optional<std::uint32_t> next_version_part(VersionSplit& split);

// "invalid version" unless is_version_name; a part above 4294967295 fails with the overflow error.
Version parse_version(std::string_view text);

// The size in bytes of the mount-point reparse data that points a junction at `target` (a
// canonical path; a leading \\?\ does not count): header, "\??\" + target and the target again as
// print name, both in UTF-16 with terminators. The file system takes at most kMaxJunctionBuffer.
std::size_t junction_reparse_size(const fs::path& target);

// Points `<root>\Current` at `<root>\<version>` and writes `active-version.txt` ("{}\r\n").
// Failures: "missing version", "redirected Current", "occupied Current", "version junction path
// too long", "cannot update version junction: ...", "activation failed"; a resolution failure of a
// dangling `Current` passes through. A `Current` this call created is removed again when a later
// step fails; one that existed before is left as the failed step found or made it.
void set_active_version(const fs::path& root, std::string_view version);

// The version installed in a programs root: the one `active-version.txt` names when its folder
// holds the product executable, otherwise the highest version folder that holds it. A link among
// the version-named entries fails with "unexpected link". nullopt for a missing root or no version.
std::optional<std::string> find_installed_version(const fs::path& root);

}  // namespace torvel::engine
