// One GET of https://<release host>/probe with the given limits, for tests that need a process of
// its own (a preloaded resolver). Usage: http_probe <resolve limit ms> <whole-call limit ms>
// Prints the error text; exit code 0 on success, 3 for a time-out, 4 for any other error.
#include <chrono>
#include <cstdio>
#include <string>

#include "bootstrap/http_agent.h"
#include "common/error.h"

int main(int argc, char** argv) {
  using namespace torvel;
  using namespace torvel::bootstrap;
  if (argc != 3) return 64;
  std::chrono::milliseconds resolve(std::stol(argv[1])), whole_call(std::stol(argv[2]));
  ScopedHttpLimits limits(HttpLimits{.resolve = resolve});
  try {
    HttpAgent agent(AgentConfig{.whole_call = whole_call});
    agent.get(release_origin() + "/probe", {}, [](const HttpHead&) {}, [](std::string_view) {});
  } catch (const Error& e) {
    std::printf("%s\n", e.render().c_str());
    return e.has(ErrorKind::HttpTimeout) ? 3 : 4;
  }
  return 0;
}
