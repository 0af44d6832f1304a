#pragma once
// What the benchmark programs share.
#include <algorithm>
#include <vector>

namespace torvel::benchkit {

// The median of a figure's runs (the upper one of an even count); 0 without runs.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace torvel::benchkit
