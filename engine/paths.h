#pragma once
// Path equality as the engine compares folders: component by component, separators and repeated
// separators not counting, a drive (root name) compared ignoring ASCII case, every other component
// exactly.
#include <filesystem>

namespace torvel::engine {

namespace fs = std::filesystem;

bool same_path(const fs::path& a, const fs::path& b);
// Whether `inner` is `outer` or lies below it, by the same component rule.
bool path_within(const fs::path& inner, const fs::path& outer);

}  // namespace torvel::engine
