#pragma once
// What a test against the release server needs: a fresh platform root, a test authority trusted
// in this process, the loopback release server with the release host routed to it, and no proxy
// variables inherited from the machine.
#include <optional>
#include <string>
#include <vector>

#include "bootstrap/http_agent.h"
#include "tests/support/loopback_server.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/test_ca.h"

namespace torvel::testkit {

// Sets (or removes, for nullopt) an environment variable for the scope; names in any letter case
// are one variable, as on Windows.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// The variables the proxy choice reads (and HTTP_PROXY, which it must not), removed.
class NoProxyEnvironment {
 public:
  NoProxyEnvironment();

 private:
  std::vector<std::unique_ptr<ScopedEnv>> cleared_;
};

class ReleaseServerTest : public PlatformTest {
 protected:
  ReleaseServerTest();

  // Requests for pack archives the server has seen so far.
  std::size_t pack_requests() const;

  NoProxyEnvironment no_proxy_env;
  TestCa ca;
  LoopbackServer server;
  bootstrap::ScopedConnectTo route;
};

}  // namespace torvel::testkit
