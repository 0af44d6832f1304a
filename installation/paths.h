#pragma once
// Path equality as the installation's rules compare paths: component by component, so separators
// (repeated or trailing) do not count; a drive letter compares without regard to case, every
// other component exactly.
#include <filesystem>

namespace torvel::installation {

bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);
// Whether `inner` is `outer` or lies below it, by the same component rule.
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace torvel::installation
