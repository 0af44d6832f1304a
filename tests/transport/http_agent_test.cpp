// The release-server agent against the real loopback server: keep-alive, statuses, redirects,
// trust, time limits and error kinds.
#include <gtest/gtest.h>

#include "bootstrap/http_agent.h"
#include "common/encoding.h"
#include "common/error.h"
#include <cstdlib>

#include "bootstrap/transport.h"
#include "platform/process.h"
#include "tests/support/connect_proxy.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/release_server.h"
#include "tests/support/socks_proxy.h"

namespace torvel::bootstrap {
namespace {

using namespace std::chrono_literals;
using testkit::Answer;

struct Fetched {
  HttpHead head;
  std::string body;
  std::size_t largest_piece = 0;
};

Fetched fetch(HttpAgent& agent, const std::string& path, std::vector<std::string> headers = {}) {
  Fetched out;
  agent.get(
      release_origin() + path, headers, [&](const HttpHead& head) { out.head = head; },
      [&](std::string_view piece) {
        out.body.append(piece);
        out.largest_piece = std::max(out.largest_piece, piece.size());
      });
  return out;
}

Error fetch_error(HttpAgent& agent, const std::string& path) {
  try {
    fetch(agent, path);
  } catch (const Error& e) {
    return e;
  }
  ADD_FAILURE() << "request succeeded";
  return Error("no error");
}

std::string bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  return s;
}

class HttpAgentTest : public testkit::ReleaseServerTest {
 protected:
  HttpAgent agent{AgentConfig{.whole_call = 10s}};
};

TEST(HttpAgentLimits, RealValues) {
  HttpLimits limits;
  EXPECT_EQ(limits.resolve, 30s);
  EXPECT_EQ(limits.connect, 30s);
  EXPECT_EQ(limits.response_head, 45s);
  EXPECT_EQ(limits.read, 45s);
  EXPECT_EQ(limits.write, 45s);
  EXPECT_EQ(DOWNLOAD_AGENT_TIMEOUT, 3600s);
  EXPECT_EQ(RELEASE_AGENT_TIMEOUT, 600s);
  EXPECT_EQ(READ_CHUNK, 65536u);
  EXPECT_EQ(http_limits().read, 45s);
  {
    ScopedHttpLimits hook(HttpLimits{.read = 5ms});
    EXPECT_EQ(http_limits().read, 5ms);
  }
  EXPECT_EQ(http_limits().read, 45s);
}

TEST_F(HttpAgentTest, OneKeptAliveConnectionServesEveryRequestInPieces) {
  std::string file = bytes(300'000);
  server.serve("/torvel/a.bin", file);
  Fetched whole = fetch(agent, "/torvel/a.bin");
  EXPECT_EQ(whole.head.status, 200);
  EXPECT_EQ(whole.body, file);
  EXPECT_LE(whole.largest_piece, READ_CHUNK);
  Fetched part = fetch(agent, "/torvel/a.bin", {"Range: bytes=10-19"});
  EXPECT_EQ(part.head.status, 206);
  EXPECT_EQ(part.head.header("content-range"), "bytes 10-19/300000");
  EXPECT_EQ(part.body, file.substr(10, 10));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].connection, requests[1].connection);
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(agent.connections_opened(), 1u);
  EXPECT_EQ(requests[0].header("host"), std::string(RELEASE_HOST));
  EXPECT_EQ(requests[0].header("user-agent"), default_user_agent());
  EXPECT_EQ(requests[1].header("range"), "bytes=10-19");
}

TEST_F(HttpAgentTest, ErrorStatusesCarryTheStatusAndRedirectsAreNotFollowed) {
  for (int status : {400, 404, 429, 500, 503, 599}) {
    server.script(Answer::with_status(status, "no"));
    Error e = fetch_error(agent, "/x");
    ASSERT_TRUE(e.has(ErrorKind::HttpStatus)) << e.render();
    EXPECT_EQ(e.find(ErrorKind::HttpStatus)->code, status);
  }
  server.serve("/elsewhere", "moved here");
  server.script(Answer::with_status(302, "", {{"Location", "/elsewhere"}}));
  Fetched moved = fetch(agent, "/x");
  EXPECT_EQ(moved.head.status, 302);
  EXPECT_EQ(moved.head.header("location"), "/elsewhere");
  auto requests = server.requests();
  EXPECT_EQ(requests.back().target, "/x");
  EXPECT_EQ(requests.size(), 7u);
}

TEST_F(HttpAgentTest, AServerOutsideTheTrustStoreIsRefused) {
  testkit::ScopedEnv untrusted("SSL_CERT_FILE", (platform.base() / "none.pem").string());
  HttpAgent fresh{AgentConfig{.whole_call = 10s}};
  server.serve("/x", "x");
  Error e = fetch_error(fresh, "/x");
  EXPECT_TRUE(e.has(ErrorKind::HttpTls)) << e.render();
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpAgentTest, TimeLimitsEndStalledCalls) {
  std::string file = bytes(200'000);
  server.serve("/f", file);
  struct Case {
    const char* name;
    HttpLimits limits;
    Answer answer;
    std::chrono::milliseconds whole_call;
  };
  std::vector<Case> cases = {
      {"head", HttpLimits{.response_head = 150ms}, Answer{.stall_before_head = 3s}, 10s},
      {"read", HttpLimits{.read = 150ms}, Answer{.stall_mid_body = 3s}, 10s},
      {"whole call", HttpLimits{}, Answer{.stall_mid_body = 3s}, 300ms},
  };
  for (auto& c : cases) {
    ScopedHttpLimits hook(c.limits);
    HttpAgent fresh{AgentConfig{.whole_call = c.whole_call}};
    server.script(c.answer);
    auto started = std::chrono::steady_clock::now();
    Error e = fetch_error(fresh, "/f");
    EXPECT_TRUE(e.has(ErrorKind::HttpTimeout)) << c.name << ": " << e.render();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << c.name;
  }
}

// The call runs in a child with a resolver that sleeps for the release host: the limits must end
// the call while the resolver is still asleep, not once it answers.
TEST(HttpAgentResolve, LimitsHoldWhileTheNameIsBeingResolved) {
  testkit::PlatformRoot root;
  struct Case {
    const char* name;
    const char* resolve_ms;
    const char* whole_call_ms;
    std::string text;
  } cases[] = {
      {"name resolution", "300", "10000", "name resolution timed out"},
      {"whole call", "30000", "300", "request timed out"},
  };
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path marks = root.folder(std::string("resolver-") + c.resolve_ms);
    platform::SpawnOptions probe;
    probe.program = testkit::test_program("http_probe");
    probe.args = {c.resolve_ms, c.whole_call_ms};
    probe.env_changes = {{"LD_PRELOAD", testkit::test_program("testkit_slow_resolver.so").string()},
                         {"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0"},
                         {"TESTKIT_SLOW_RESOLVE_HOST", std::string(RELEASE_HOST)},
                         {"TESTKIT_SLOW_RESOLVE_DIR", marks.string()},
                         {"TESTKIT_SLOW_RESOLVE_MS", "4000"}};
    platform::CompletedProcess done = platform::run_captured(probe, 60s);
    EXPECT_EQ(done.status.code, 3u) << done.out << done.err;
    EXPECT_EQ(done.out, c.text + "\n");
    EXPECT_TRUE(fs::exists(marks / "called"));
    EXPECT_FALSE(fs::exists(marks / "returned")) << "the call waited for the resolver";
  }
}

TEST_F(HttpAgentTest, FailuresAreToldApartByKind) {
  server.serve("/f", bytes(1000));
  server.script(Answer::drop());
  EXPECT_TRUE(fetch_error(agent, "/f").has(ErrorKind::HttpIo));
  server.script(Answer{.body_delta = -10});
  EXPECT_TRUE(fetch_error(agent, "/f").has(ErrorKind::HttpIo));

  // Nothing listens on the port of a stopped listener.
  std::uint16_t closed_port = platform::TcpListener::bind_loopback().port();
  {
    ScopedConnectTo nowhere(std::string(RELEASE_HOST), 443, closed_port);
    HttpAgent fresh{AgentConfig{.whole_call = 10s}};
    EXPECT_TRUE(fetch_error(fresh, "/f").has(ErrorKind::HttpConnect));
  }
  HttpAgent unresolvable{AgentConfig{.whole_call = 10s, .proxy = parse_proxy("http://proxy.torvel-test.invalid:3128")}};
  EXPECT_TRUE(fetch_error(unresolvable, "/f").has(ErrorKind::HttpUnresolvedHost));
}

TEST_F(HttpAgentTest, ProxyCredentialsNeverReachAnErrorText) {
  std::uint16_t closed_port = platform::TcpListener::bind_loopback().port();
  testkit::ConnectProxy refusing;  // no route: every tunnel is refused with 502
  for (std::string proxy : {"http://alice:s3cr3t-pw@127.0.0.1:" + std::to_string(closed_port),
                            std::string("http://alice:s3cr3t-pw@proxy.torvel-test.invalid:3128"),
                            "http://alice:s3cr3t-pw@127.0.0.1:" + std::to_string(refusing.port())}) {
    HttpAgent through{AgentConfig{.whole_call = 10s, .proxy = parse_proxy(proxy)}};
    std::string text = fetch_error(through, "/f").render();
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    EXPECT_EQ(text.find("alice"), std::string::npos) << text;
  }
  ASSERT_EQ(refusing.tunnels().size(), 1u);
  EXPECT_EQ(refusing.tunnels()[0].proxy_authorization, "Basic " + base64_encode("alice:s3cr3t-pw"));
}

TEST_F(HttpAgentTest, AProxyIsReachedThroughATunnelToTheReleaseHost) {
  testkit::ConnectProxy proxy;
  proxy.route(std::string(RELEASE_HOST) + ":443", server.port());
  server.serve("/f", "through the tunnel");
  HttpAgent through{AgentConfig{.whole_call = 10s,
                                .proxy = parse_proxy("http://alice:pw@127.0.0.1:" + std::to_string(proxy.port()))}};
  EXPECT_EQ(fetch(through, "/f").body, "through the tunnel");
  EXPECT_EQ(fetch(through, "/f").body, "through the tunnel");
  auto tunnels = proxy.tunnels();
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0].target, std::string(RELEASE_HOST) + ":443");
  EXPECT_EQ(tunnels[0].proxy_authorization, "Basic " + base64_encode("alice:pw"));
}

TEST_F(HttpAgentTest, ASocksProxyRelaysAndItsHandshakeFailuresAreConnectionFailures) {
  testkit::SocksProxy proxy;
  proxy.route(std::string(RELEASE_HOST) + ":443", server.port());
  server.serve("/f", "through socks");
  for (std::string scheme : {"socks5h://", "socks5h://alice:pw@"}) {
    HttpAgent through{AgentConfig{.whole_call = 10s, .proxy = parse_proxy(scheme + "127.0.0.1:" + std::to_string(proxy.port()))}};
    EXPECT_EQ(fetch(through, "/f").body, "through socks") << scheme;
  }
  EXPECT_EQ(proxy.targets(), (std::vector<std::string>(2, std::string(RELEASE_HOST) + ":443")));

  for (testkit::SocksFault fault :
       {testkit::SocksFault::DropAtOnce, testkit::SocksFault::DropAfterGreeting, testkit::SocksFault::RefuseConnect}) {
    SCOPED_TRACE(static_cast<int>(fault));
    proxy.fail(fault);
    HttpAgent through{AgentConfig{.whole_call = 10s, .proxy = parse_proxy("socks5h://127.0.0.1:" + std::to_string(proxy.port()))}};
    Error e = fetch_error(through, "/f");
    EXPECT_TRUE(e.has(ErrorKind::HttpConnect)) << e.render();
    EXPECT_TRUE(is_retryable_download_error(e)) << e.render();
  }
}

}  // namespace
}  // namespace torvel::bootstrap
