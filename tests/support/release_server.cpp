/*
 * Prepares a test process to reach a local server under the release host's name, undoing its
 * environment changes at scope end.
 */
#include "tests/support/release_server.h"

#include "platform/process.h"

namespace torvel::testkit {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), previous_(platform::get_env(name_)) {
  platform::set_env(name_, value);
}

ScopedEnv::~ScopedEnv() {
  try {
    platform::set_env(name_, previous_);
  } catch (...) {
  }
}

NoProxyEnvironment::NoProxyEnvironment() {
  for (const char* name : {"NO_PROXY", "HTTPS_PROXY", "ALL_PROXY", "HTTP_PROXY"})
    cleared_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
}

ReleaseServerTest::ReleaseServerTest()
    : ca(platform.folder("tls"), {std::string(bootstrap::RELEASE_HOST), "localhost"}),
      server(ca),
      route(std::string(bootstrap::RELEASE_HOST), 443, server.port()) {
  // Trust must be in place before a test's first TLS connection.
  ca.trust_in_this_process();
}

std::size_t ReleaseServerTest::pack_requests() const {
  std::size_t n = 0;
  for (const auto& r : server.requests())
    if (r.target.starts_with("/torvel/packages/")) ++n;
  return n;
}

}  // namespace torvel::testkit
