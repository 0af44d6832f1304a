#pragma once
// Which simulated machine a process belongs to: the platform root in its environment. Tests and
// demo sessions run side by side, each with processes of its own.
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace torvel::testkit {

// Whether process `pid` carries TORVEL_PLATFORM_ROOT=`root`; false when its environment cannot be
// read (it has ended, or is not ours to inspect).
inline bool carries_platform_root(std::uint32_t pid, const std::string& root) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string env = text.str();
  const std::string marker = "TORVEL_PLATFORM_ROOT=" + root;
  for (std::size_t start = 0, end; start < env.size(); start = end + 1) {
    end = env.find('\0', start);
    if (end == std::string::npos) end = env.size();
    if (env.compare(start, end - start, marker) == 0) return true;
  }
  return false;
}

}  // namespace torvel::testkit
